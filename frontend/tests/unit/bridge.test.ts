import { describe, expect, it } from 'vitest';
import { CommandError, encodeMediaId, errorText, localMediaUrl, wrapInjected } from '../../src/bridge';

describe('errorText', () => {
  it.each([
    ['Todo title is required', 'Todo title is required'],
    [new Error('boom'), 'boom'],
    [{ message: 'from object' }, 'from object'],
    [{ code: 3 }, '{"code":3}'],
    [undefined, 'undefined'],
  ])('%j -> %s', (reason, text) => {
    expect(errorText(reason)).toBe(text);
  });
});

describe('local-media ids', () => {
  it.each([
    ['local:live:abc', 'local%3Alive%3Aabc'],
    ['local:live:abc/mic.wav', 'local%3Alive%3Aabc/mic.wav'],
    ['staging:a b.png', 'staging%3Aa%20b.png'],
    ['id/with/slash', 'id/with%2Fslash'],
  ])('%s -> %s', (id, path) => {
    expect(encodeMediaId(id)).toBe(path);
    expect(localMediaUrl(id)).toBe(`local-media://localhost/${path}`);
  });
});

describe('wrapInjected', () => {
  it('turns a rejection into a CommandError holding the host text', async () => {
    const bridge = wrapInjected({
      invoke: () => Promise.reject('Unknown storage category: x'),
      listen: async () => 1,
      emit: async () => undefined,
    });
    const failure = await bridge.invoke('storage_reveal', { category: 'x' }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).message).toBe('Unknown storage category: x');
    expect((failure as CommandError).command).toBe('storage_reveal');
  });

  it('passes an empty argument object when none is given', async () => {
    const seen: unknown[] = [];
    const bridge = wrapInjected({
      invoke: async (_command, args) => seen.push(args),
      listen: async () => 1,
      emit: async () => undefined,
    });
    await bridge.invoke('todo_list');
    expect(seen).toEqual([{}]);
  });

  it('unlistens with the id the host gave, and falls back to local-media URLs', async () => {
    const removed: unknown[] = [];
    const bridge = wrapInjected({
      invoke: async () => null,
      listen: async () => 7,
      unlisten: (event, id) => void removed.push([event, id]),
      emit: async () => undefined,
    });
    const stop = await bridge.listen('e', () => undefined);
    stop();
    expect(removed).toEqual([['e', 7]]);
    expect(await bridge.playableUrl('a/b.wav')).toBe('local-media://localhost/a/b.wav');
  });
});
