import { describe, expect, it } from 'vitest';
import { CommandError, errorText, wrapInjected, type InjectedBridge } from '../../src/host/bridge';

const quiet: InjectedBridge = {
  invoke: async () => null,
  listen: async () => () => undefined,
  mediaUrl: (id) => `http://127.0.0.1:1/token/${encodeURIComponent(id)}`,
  Channel: class {
    readonly id = 7;
    close() {}
    toJSON() {
      return `__CHANNEL__:${this.id}`;
    }
  },
};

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

describe('wrapInjected', () => {
  it('turns a rejection into a CommandError holding the host text', async () => {
    const bridge = wrapInjected({ ...quiet, invoke: () => Promise.reject('Unknown storage category: x') });
    const failure = await bridge.invoke('storage_reveal', { category: 'x' }).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).message).toBe('Unknown storage category: x');
    expect((failure as CommandError).command).toBe('storage_reveal');
    expect((failure as CommandError).unavailable).toBe(false);
  });

  it('marks the host text of a command this build lacks', async () => {
    const bridge = wrapInjected({ ...quiet, invoke: () => Promise.reject('todo_list is not available in this build yet') });
    const failure = await bridge.invoke('todo_list').catch((e: unknown) => e);
    expect((failure as CommandError).unavailable).toBe(true);
  });

  it('passes an empty argument object when none is given', async () => {
    const seen: unknown[] = [];
    const bridge = wrapInjected({ ...quiet, invoke: async (_command, args) => seen.push(args) });
    await bridge.invoke('todo_list');
    expect(seen).toEqual([{}]);
  });

  it('hands views the payload alone and media elements the loopback URL', async () => {
    let deliver: ((payload: unknown, meta: unknown) => void) | undefined;
    const bridge = wrapInjected({
      ...quiet,
      listen: async (_event, handler) => {
        deliver = handler as typeof deliver;
        return () => undefined;
      },
    });
    const seen: unknown[][] = [];
    await bridge.listen('local-transcription-updated', (...args) => seen.push(args));
    deliver?.({ id: 'r1' }, { event: 'local-transcription-updated', id: 4 });
    expect(seen).toEqual([[{ id: 'r1' }]]);
    expect(bridge.playableUrl('local:live:a/mic.wav')).toBe('http://127.0.0.1:1/token/local%3Alive%3Aa%2Fmic.wav');
  });
});
