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
