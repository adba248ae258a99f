// Typed calls: answers are checked once, records keep every member, a command this build lacks
// marks its family, and a malformed answer becomes a clear error instead of a blank view.
import { describe, expect, it } from 'vitest';
import { CommandError } from '../../src/host/bridge';
import { Host } from '../../src/host/commands';
import { FakeBridge } from '../support/fake_bridge';

describe('Host.call', () => {
  it('passes the arguments and answers the checked record with every member it had', async () => {
    const todo = { id: 'todo:1', title: 'Call Ana', completed: false, tags: ['x'], createdAt: '2026-01-01T00:00:00.000Z' };
    const bridge = new FakeBridge({ todo_save: { value: todo } });
    const saved = await new Host(bridge, 'main').call('todo_save', { todo: { title: 'Call Ana' } });
    expect(saved).toEqual(todo);
    expect(bridge.calls).toEqual([{ command: 'todo_save', args: { todo: { title: 'Call Ana' } } }]);
  });

  it('sends an empty object to a command without arguments', async () => {
    const bridge = new FakeBridge({ todo_list: { value: [] } });
    await new Host(bridge, 'main').call('todo_list');
    expect(bridge.calls[0].args).toEqual({});
  });

  it.each([
    ['a list that is not a list', 'todo_list', { id: 'x' }, 'Invalid type: Expected Array but received Object'],
    ['a record without its id', 'todo_list', [{ title: 'x' }], '0.id: Invalid key: Expected "id" but received undefined'],
    ['a size that is text', 'storage_usage', { categories: [{ id: 'logs', bytes: '12' }], freeBytes: null, totalBytes: 0 }, 'categories.0.bytes:'],
    ['nothing', 'get_app_info', null, 'Invalid type: Expected Object but received null'],
  ] as const)('turns %s into a clear error', async (_case, command, value, detail) => {
    const host = new Host(new FakeBridge({ [command]: { value } }), 'main');
    const failure = await host.call(command).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).message).toContain(`Quarn could not read the answer to ${command} (`);
    expect((failure as CommandError).message).toContain(detail);
  });

  it('keeps display fields it cannot read out of the way instead of failing', async () => {
    const record = { id: 'local:live:a', title: 42, durationMs: 'long', trackManifest: { tracks: 'none' } };
    const host = new Host(new FakeBridge({ local_transcription_list: { value: [record] } }), 'main');
    const [read] = await host.call('local_transcription_list');
    expect(read).toMatchObject({ id: 'local:live:a', title: undefined, durationMs: undefined, trackManifest: { tracks: undefined } });
  });

  it('marks the family of a command this build lacks, and only that family', async () => {
    const host = new Host(new FakeBridge({ todo_list: { value: [] } }), 'main');
    const live = host.availability.family('live_translation_');
    const todos = host.availability.family('todo_');
    expect(live.value).toBe(true);
    const failure = await host.call('live_translation_state').catch((e: unknown) => e);
    expect((failure as CommandError).unavailable).toBe(true);
    await host.call('todo_list');
    expect([live.value, todos.value]).toEqual([false, true]);
  });

  it('calls the window plug-in commands for its own window', async () => {
    const bridge = new FakeBridge({ 'plugin:window|minimize': { value: null } });
    await new Host(bridge, 'live-subtitles').window('minimize');
    expect(bridge.calls).toEqual([{ command: 'plugin:window|minimize', args: { label: 'live-subtitles' } }]);
  });
});
