import { describe, expect, it } from 'vitest';
import { EventStreamReader, keepNewest } from '../../src/views/workbuddy/event_stream';
import { artifactName, isHttpsUrl } from '../../src/views/workbuddy/session';

const bytes = (text: string) => new TextEncoder().encode(text);

// Feeds the text cut at every given offset (of its UTF-8 bytes).
function readCut(text: string, cuts: number[]) {
  const all = bytes(text);
  const reader = new EventStreamReader();
  const events = [];
  let from = 0;
  for (const at of [...cuts, all.length]) {
    events.push(...reader.push(all.slice(from, at)));
    from = at;
  }
  events.push(...reader.end());
  return events.map(({ event, id, data }) => ({ event, id, data }));
}

describe('EventStreamReader', () => {
  const stream = 'id: 1\nevent: update\ndata: {"text":"你好"}\n\n: a comment\ndata: line one\ndata:line two\n\ndata: last without its blank line';
  const expected = [
    { event: 'update', id: '1', data: '{"text":"你好"}' },
    { event: 'message', id: '1', data: 'line one\nline two' },
  ];

  it('reads events whatever the pieces the network cut', () => {
    expect(readCut(stream, [])).toEqual(expected);
    const length = bytes(stream).length;
    for (let at = 1; at < length; at++) expect(readCut(stream, [at])).toEqual(expected);
    expect(readCut(stream, Array.from({ length: length - 1 }, (_, i) => i + 1))).toEqual(expected);
  });

  it('takes every line ending the format allows', () => {
    expect(readCut('data: a\r\n\r\ndata: b\r\rdata: c\n\n', [8, 9, 16])).toEqual([
      { event: 'message', id: null, data: 'a' },
      { event: 'message', id: null, data: 'b' },
      { event: 'message', id: null, data: 'c' },
    ]);
  });

  it('replaces bytes that are not UTF-8 and numbers events in order', () => {
    const reader = new EventStreamReader();
    const first = reader.push(Uint8Array.from([100, 97, 116, 97, 58, 32, 0xff, 10, 10]));
    const second = reader.push(bytes('data: x\n\n'));
    expect(first.map((e) => e.data)).toEqual(['\ufffd']);
    expect([...first, ...second].map((e) => e.seq)).toEqual([1, 2]);
  });
});

describe('keepNewest', () => {
  it('keeps the newest items up to the limit', () => {
    expect(keepNewest([1, 2], [3, 4], 3)).toEqual([2, 3, 4]);
    const same = [1];
    expect(keepNewest(same, [], 3)).toBe(same);
  });
});

describe('artifact addresses', () => {
  it.each([
    ['https://box.example.com/files/report%20v2.pdf?sig=1', 'report v2.pdf'],
    ['https://box.example.com/files/', 'files'],
    ['https://box.example.com/', 'artifact'],
    ['https://box.example.com/a/..%2Fetc', 'artifact'],
    ['https://box.example.com/a%00b', 'artifact'],
    ['not a url', 'artifact'],
  ])('%s is saved as %s', (url, name) => {
    expect(artifactName(url)).toBe(name);
  });

  it('takes https addresses only', () => {
    expect(isHttpsUrl(' https://a.example/x ')).toBe(true);
    expect(isHttpsUrl('http://a.example/x')).toBe(false);
    expect(isHttpsUrl('a.example')).toBe(false);
  });
});
