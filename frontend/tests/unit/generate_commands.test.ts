// The generated command bindings and event schemas: how each kind of the host's tables becomes
// TypeScript, and the committed modules hold the whole tables.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
// @ts-expect-error: the generator is plain JavaScript run by node, without declarations
import { renderEvents, renderModule } from '../../tools/generate_commands.mjs';
import { commandKinds, pluginKeys } from '../../src/generated/commands';
import { eventSchemas } from '../../src/generated/events';

const generator = join(__dirname, '..', '..', 'tools', 'generate_commands.mjs');

const member = (key: string, type: string, more: Record<string, unknown> = {}) => ({ key, type, nullable: false, optional: false, ...more });
const host = (key: string, type: string, typeName?: string) => ({ key, type, optional: false, from: 'host', typeName });
const arg = (key: string, type: string, optional = false, typeName?: string) => ({ key, type, optional, from: 'frontend', typeName });

const table = {
  version: 1,
  commands: [
    { name: 'b_record', kind: 'async', params: [host('app', 'app'), arg('request', 'record', false, 'StartRequest')] },
    { name: 'a_plain', kind: 'sync', params: [host('state', 'state', 'AppState')] },
    {
      name: 'c_mixed',
      kind: 'sync',
      params: [
        arg('id', 'text'),
        arg('title', 'text', true),
        arg('maxBytes', 'count', true),
        arg('names', 'text_list'),
        arg('bytes', 'bytes'),
        arg('onEvent', 'channel'),
        arg('notes', 'record_list', false, 'VaultNote'),
        arg('options', 'json', true),
      ],
    },
    { name: 'd_body', kind: 'sync', params: [host('app', 'app'), host('request', 'request')] },
  ],
  pluginKeys: ['plugin:window|close', 'plugin:app|version'],
  events: [
    {
      name: 'z-progress',
      target: 'all',
      payload: {
        kind: 'object',
        members: [
          member('done', 'integer'),
          member('phase', 'text', { values: ['running', 'done'] }),
          member('error', 'text', { nullable: true }),
          member('session', 'record', { typeName: 'LiveSessionResult', optional: true }),
        ],
      },
    },
    { name: 'a-action', target: 'main', payload: { kind: 'text', values: ['start', 'stop'] } },
    {
      name: 'm-kinds',
      target: 'all',
      payload: {
        kind: 'variant',
        variants: [
          { type: 'segments', members: [member('segments', 'record_list', { typeName: 'LiveSegment' })] },
          { type: 'mark', members: [] },
        ],
      },
    },
  ],
};

describe('renderModule', () => {
  const module: string = renderModule(table);

  it.each([
    ['a command of host-supplied values alone takes no arguments', '  a_plain: NoArgs;'],
    ['a record argument names its record type', '  b_record: { request: CommandRecords["StartRequest"] };'],
    [
      'optional arguments may be absent or null, lists and channels keep their shape',
      '  c_mixed: { id: string; title?: string | null; maxBytes?: number | null; names: string[]; bytes: number[]; onEvent: Channel; notes: CommandRecords["VaultNote"][]; options?: JsonValue | null };',
    ],
    ['the raw request makes the body bytes', '  d_body: RawBody;'],
    ['kinds are kept', '  b_record: "async",'],
  ])('%s', (_case, line) => {
    expect(module.split('\n')).toContain(line);
  });

  it('sorts commands and plug-in keys by name, so the output only changes with the table', () => {
    expect(module.indexOf('  a_plain:')).toBeLessThan(module.indexOf('  b_record:'));
    expect(module.indexOf('"plugin:app|version"')).toBeLessThan(module.indexOf('"plugin:window|close"'));
    expect(renderModule({ ...table, commands: [...table.commands].reverse() })).toBe(module);
  });
});

describe('renderEvents', () => {
  const module: string = renderEvents(table);

  it.each([
    ['a payload of one text lists its values', '  "a-action": v.picklist(["start", "stop"]),'],
    [
      'members check their type, listed values, null and absence; records come by their name',
      '  "z-progress": v.object({ done: v.pipe(v.number(), v.integer()), phase: v.picklist(["running", "done"]), error: v.nullable(v.string()), session: v.optional(eventRecords["LiveSessionResult"]) }),',
    ],
    ['kinds are told apart by their type', '  "m-kinds": v.variant("type", ['],
    ['a list of records', '    v.object({ type: v.literal("segments"), segments: v.array(eventRecords["LiveSegment"]) }),'],
    ['a kind without members', '    v.object({ type: v.literal("mark") }),'],
  ])('%s', (_case, line) => {
    expect(module.split('\n')).toContain(line);
  });

  it('sorts events by name', () => {
    expect(module.indexOf('"a-action"')).toBeLessThan(module.indexOf('"m-kinds"'));
    expect(renderEvents({ ...table, events: [...table.events].reverse() })).toBe(module);
  });
});

describe('the committed bindings', () => {
  // That they hold the whole table is checked against the built host (scripts/frontend check-bindings).
  it('keep the kinds of the commands and the window commands the title bar uses', () => {
    expect(commandKinds).toMatchObject({ todo_list: 'sync', live_translation_start: 'async' });
    expect(pluginKeys).toEqual(expect.arrayContaining(['plugin:window|minimize', 'plugin:window|start_dragging']));
  });

  it('check the events the views listen to', () => {
    expect(Object.keys(eventSchemas)).toEqual(expect.arrayContaining(['live-translation-event', 'quarn-mcp-request']));
  });
});

describe('the generator program', () => {
  const run = (input: unknown, ...options: string[]) =>
    spawnSync(process.execPath, [generator, '-', ...options], { input: JSON.stringify(input), encoding: 'utf8' });

  it.each([
    ['another listing version', { ...table, version: 2 }, 'not a command listing of version 1'],
    ['an unknown argument type', { version: 1, commands: [{ name: 'x', kind: 'sync', params: [arg('a', 'blob')] }] }, 'x: a has the unknown type blob'],
    ['a record without its name', { version: 1, commands: [{ name: 'x', kind: 'sync', params: [arg('r', 'record')] }] }, 'record parameter r names no type'],
    ['a strange plug-in key', { ...table, pluginKeys: ['window|close'] }, 'not a plug-in key'],
    [
      'an unknown member type',
      { version: 1, commands: [], events: [{ name: 'e', target: 'all', payload: { kind: 'object', members: [member('a', 'blob')] } }] },
      'e: a has the unknown type blob',
    ],
    [
      'an unknown target',
      { version: 1, commands: [], events: [{ name: 'e', target: 'some', payload: { kind: 'text', values: ['x'] } }] },
      'e: unknown target some',
    ],
  ])('refuses %s', (_case, input, message) => {
    const result = run(input);
    expect(result.status).toBe(2);
    expect(result.stderr).toContain(message);
  });

  it.each([
    ['commands.ts', 'a_plain'],
    ['events.ts', 'a-action'],
  ])('checks %s against the listing', (name, text) => {
    const dir = mkdtempSync(join(tmpdir(), 'quarn-bindings-'));
    const file = join(dir, name);
    try {
      expect(run(table, '--out', dir).status).toBe(0);
      expect(run(table, '--check', dir).status).toBe(0);
      writeFileSync(file, readFileSync(file, 'utf8').replace(text, 'renamed'));
      const stale = run(table, '--check', dir);
      expect(stale.status).toBe(1);
      expect(stale.stderr).toContain("does not follow the host's command table");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
