import { describe, expect, it } from 'vitest';
import { formatBytes, formatDuration, formatTimestamp } from '../../src/format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1073741824, '1.0 GB'],
    [150 * 1024 * 1024, '150 MB'],
    [null, '—'],
    [-1, '—'],
    [Number.NaN, '—'],
  ])('%s -> %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '0:00'],
    [65000, '1:05'],
    [3723000, '1:02:03'],
    [undefined, ''],
    [-5, ''],
  ])('%s -> %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });
});

describe('formatTimestamp', () => {
  it('keeps text that is not a time stamp', () => {
    expect(formatTimestamp('yesterday')).toBe('yesterday');
    expect(formatTimestamp(42)).toBe('');
  });
  it('formats an RFC 3339 time stamp', () => {
    expect(formatTimestamp('2026-01-02T03:04:05.000Z')).toBe(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)).toLocaleString());
  });
});

describe('newId', () => {
  it('makes a version-4 UUID after the prefix, also where randomUUID is missing', async () => {
    const { newId } = await import('../../src/ui/new_id');
    const uuid = /^p:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(newId('p:')).toMatch(uuid);
    const randomUUID = crypto.randomUUID;
    Object.defineProperty(crypto, 'randomUUID', { value: undefined, configurable: true });
    try {
      const ids = new Set(Array.from({ length: 50 }, () => newId('p:')));
      expect(ids.size).toBe(50);
      for (const id of ids) expect(id).toMatch(uuid);
    } finally {
      Object.defineProperty(crypto, 'randomUUID', { value: randomUUID, configurable: true });
    }
  });
});
