// The answers to agents' tool calls: arguments checked against the tools' schemas, the data read
// through the host's commands, notes excluded from AI context never shared, failures as tool errors.
import { describe, expect, it } from 'vitest';
import { Host } from '../../src/host/commands';
import { readEvent } from '../../src/host/events';
import { answerMcpRequest } from '../../src/mcp/answering';
import { runTool, toolNames, transcriptText, type ToolResult, type ToolSources } from '../../src/mcp/tools';
import { FakeBridge } from '../support/fake_bridge';

const meetings = [
  { id: 'local:2', title: 'Budget review', createdAt: '2026-02-02T09:00:00.000Z', durationMs: 61000, status: 'completed',
    transcriptText: 'unused when segments exist',
    segments: [
      { id: 's1', text: 'We start.', startMs: 1500, speakerName: 'Ana' },
      { id: 's2', text: '  ', startMs: 2000 },
      { id: 's3', text: 'Numbers next.', startMs: 3_725_000, speakerId: 'speaker-2' },
    ] },
  { id: 'local:1', title: 'Weekly sync', createdAt: '2026-02-01T09:00:00.000Z', status: 'recorded', transcriptText: '', segments: [] },
];
const notes = [
  { id: 'inspiration:a', text: 'Ask about the budget', tags: ['work'], createdAt: 'c1' },
  { id: 'inspiration:b', text: 'Private budget idea', aiContextEnabled: false },
  { id: 'inspiration:c', text: 'Garden', tags: ['home', 7], aiContextEnabled: true, transcript: 'water the budget plants' },
];
const todos = [
  { id: 'todo:1', title: 'Send minutes', completed: true },
  { id: 'todo:2', title: 'Book room', completed: false, dueDate: '2026-03-01' },
  { id: 'todo:3', title: 'Call Ana' },
];

const sources: ToolSources = {
  transcriptions: async () => meetings,
  transcription: async (id) => meetings.find((m) => m.id === id) ?? null,
  inspirations: async () => notes,
  todos: async () => todos,
};

const text = (result: ToolResult) => result.content[0].text;
const json = (result: ToolResult) => JSON.parse(text(result));

describe('local tools', () => {
  it('searches recordings by title, case-insensitively, within the limit', async () => {
    expect(json(await runTool(sources, 'list_local_meetings', { keyword: 'BUDGET' }))).toEqual({
      total: 1,
      meetings: [{ id: 'local:2', title: 'Budget review', createdAt: '2026-02-02T09:00:00.000Z', durationMs: 61000, status: 'completed' }],
    });
    const limited = json(await runTool(sources, 'list_local_meetings', { limit: 1 }));
    expect([limited.total, limited.meetings.map((m: { id: string }) => m.id)]).toEqual([2, ['local:2']]);
  });

  it('reads a recording as info, transcript and notes', async () => {
    expect(json(await runTool(sources, 'get_local_meeting', { id: 'local:2' }))).toMatchObject({
      id: 'local:2', segmentCount: 3, hasTranscript: true, status: 'completed',
    });
    expect(text(await runTool(sources, 'get_local_meeting', { id: 'local:2', content: 'transcript' }))).toBe(
      '[00:00:01] Ana: We start.\n[01:02:05] speaker-2: Numbers next.',
    );
    expect(text(await runTool(sources, 'get_local_meeting', { id: 'local:1', content: 'transcript' }))).toBe(
      'This recording has no transcript yet.',
    );
    expect(text(await runTool(sources, 'get_local_meeting', { id: 'local:1', content: 'notes' }))).toBe(
      'No notes are stored for this recording.',
    );
    expect(await runTool(sources, 'get_local_meeting', { id: 'local:9' })).toEqual({
      content: [{ type: 'text', text: 'No local recording has the id "local:9".' }],
      isError: true,
    });
  });

  it('falls back to the stored transcript text', () => {
    expect(transcriptText({ transcriptText: ' hello ', segments: [] })).toBe('hello');
  });

  it('never shares a note excluded from AI context, not even that it exists', async () => {
    const listed = json(await runTool(sources, 'list_local_notes', { keyword: 'budget' }));
    expect(listed.notes.map((n: { id: string }) => n.id)).toEqual(['inspiration:a', 'inspiration:c']);
    expect(listed.notes[1].tags).toEqual(['home']);
    const excluded = await runTool(sources, 'get_local_note', { id: 'inspiration:b' });
    const missing = await runTool(sources, 'get_local_note', { id: 'inspiration:x' });
    expect(excluded.isError).toBe(true);
    expect(text(excluded)).toBe(text(missing).replace('inspiration:x', 'inspiration:b'));
    expect(json(await runTool(sources, 'get_local_note', { id: 'inspiration:c' }))).toMatchObject({
      text: 'Garden', transcript: 'water the budget plants',
    });
  });

  it.each([
    ['all', ['todo:1', 'todo:2', 'todo:3']],
    ['open', ['todo:2', 'todo:3']],
    ['done', ['todo:1']],
  ])('lists %s to-dos', async (status, ids) => {
    const listed = json(await runTool(sources, 'list_local_todos', { status }));
    expect(listed.todos.map((t: { id: string }) => t.id)).toEqual(ids);
  });
});

describe('arguments', () => {
  it.each([
    ['list_local_meetings', { limit: 0 }, 'The argument "limit" must be an integer from 1 to 100.'],
    ['list_local_meetings', { limit: 2.5 }, 'The argument "limit" must be an integer from 1 to 100.'],
    ['list_local_meetings', { keyword: 'x'.repeat(201) }, 'The argument "keyword" must be a string of at most 200 characters.'],
    ['list_local_meetings', { query: 'x' }, 'Unknown argument "query".'],
    ['list_local_meetings', [1], 'The arguments must be a JSON object.'],
    ['get_local_meeting', {}, 'The argument "id" is required.'],
    ['get_local_meeting', null, 'The argument "id" is required.'],
    ['get_local_meeting', { id: '' }, 'The argument "id" must not be empty.'],
    ['get_local_meeting', { id: 'local:1', content: 'summary' }, 'The argument "content" must be one of "info", "transcript", "notes".'],
    ['list_local_todos', { status: 'closed' }, 'The argument "status" must be one of "all", "open", "done".'],
    ['list_cloud_meetings', { page: 1001 }, 'The argument "page" must be an integer from 1 to 1000.'],
    ['get_cloud_user', { verbose: true }, 'Unknown argument "verbose".'],
    ['GET_LOCAL_NOTE', {}, 'Quarn has no tool named "GET_LOCAL_NOTE".'],
  ])('%s with %j is refused', async (name, args, refusal) => {
    expect(await runTool(sources, name, args)).toEqual({ content: [{ type: 'text', text: refusal }], isError: true });
  });

  it('reads null arguments as none where nothing is required', async () => {
    expect(json(await runTool(sources, 'list_local_todos', null)).total).toBe(3);
  });
});

describe('cloud tools', () => {
  it.each(toolNames.filter((name) => name.includes('cloud')))('%s says no account is signed in', async (name) => {
    const result = await runTool(sources, name, name === 'get_cloud_meeting' ? { id: 'm1' } : {});
    expect(result.isError).toBe(true);
    expect(text(result)).toContain('No cloud account is signed in');
  });
});

describe('answering through the host', () => {
  it('reads the data through the commands and completes the request with the result', async () => {
    const bridge = new FakeBridge({ todo_list: { value: todos }, desktop_mcp_complete: { value: null } });
    await answerMcpRequest(new Host(bridge, 'main'), { requestId: 'r-1', name: 'list_local_todos', arguments: { status: 'done' } });
    expect(bridge.calls.map((c) => c.command)).toEqual(['todo_list', 'desktop_mcp_complete']);
    const completed = bridge.calls[1].args as { requestId: string; result: ToolResult };
    expect(completed.requestId).toBe('r-1');
    expect(JSON.parse(completed.result.content[0].text).todos).toEqual([
      { id: 'todo:1', title: 'Send minutes', done: true, dueDate: null, createdAt: null },
    ]);
  });

  it("answers a command's failure as a tool error with the host's text", async () => {
    const bridge = new FakeBridge({ desktop_mcp_complete: { value: null } });
    await answerMcpRequest(new Host(bridge, 'main'), { requestId: 'r-2', name: 'get_local_note', arguments: { id: 'n' } });
    expect(bridge.calls[1].args).toEqual({
      requestId: 'r-2',
      result: {
        content: [{ type: 'text', text: 'Quarn could not read the data: inspiration_list is not available in this build yet' }],
        isError: true,
      },
    });
  });

  it('reads a request only with its id and name', () => {
    expect(readEvent('quarn-mcp-request', { requestId: 'r', name: 'get_cloud_user', arguments: null })).toEqual({
      ok: true,
      value: { requestId: 'r', name: 'get_cloud_user', arguments: null },
    });
    expect(readEvent('quarn-mcp-request', { name: 'get_cloud_user' }).ok).toBe(false);
    expect(readEvent('quarn-mcp-request', 'r').ok).toBe(false);
  });
});
