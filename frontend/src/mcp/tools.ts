// The ten read-only tools that agent clients call through the desktop MCP endpoint: the main
// window reads the data through the host's commands and answers with an MCP tool result. The
// host checks no argument against the tools' schemas, so they are checked here.
import type { JsonObject, JsonValue } from '../host/values';
import { mcpStrings as strings } from './strings';

export interface ToolResult {
  [key: string]: JsonValue;
  content: { type: 'text'; text: string }[];
}

// Where the tools read from: the host's commands, or a fake in tests.
export interface ToolSources {
  transcriptions(): Promise<readonly object[]>;
  transcription(id: string): Promise<object | null>;
  inspirations(): Promise<unknown>;
  todos(): Promise<readonly object[]>;
}

export const toolNames = [
  'list_local_meetings',
  'get_local_meeting',
  'list_local_notes',
  'get_local_note',
  'list_local_todos',
  'list_cloud_meetings',
  'get_cloud_meeting',
  'list_cloud_todos',
  'list_cloud_folders',
  'get_cloud_user',
] as const;
export type ToolName = (typeof toolNames)[number];

export function textResult(text: string): ToolResult {
  return { content: [{ type: 'text', text }] };
}

export function errorResult(text: string): ToolResult {
  return { content: [{ type: 'text', text }], isError: true };
}

const jsonResult = (value: JsonValue): ToolResult => textResult(JSON.stringify(value, null, 2));

// A refused argument: the call answers with its text as a tool error.
class ArgumentError extends Error {}

type Schema = Record<string, (value: unknown, name: string) => unknown>;

function text(max: number, min = 0) {
  return (value: unknown, name: string) => {
    if (typeof value !== 'string' || value.length > max) throw new ArgumentError(strings.notText(name, max));
    if (value.length < min) throw new ArgumentError(strings.emptyText(name));
    return value;
  };
}

function integer(min: number, max: number) {
  return (value: unknown, name: string) => {
    if (typeof value !== 'number' || !Number.isInteger(value) || value < min || value > max)
      throw new ArgumentError(strings.notInteger(name, min, max));
    return value;
  };
}

function oneOf<T extends string>(values: readonly T[]) {
  return (value: unknown, name: string) => {
    if (typeof value !== 'string' || !(values as readonly string[]).includes(value))
      throw new ArgumentError(strings.notOneOf(name, values));
    return value as T;
  };
}

// Checks the arguments against the tool's schema; absent optional ones are left undefined.
function read<S extends Schema>(
  args: unknown,
  schema: S,
  required: readonly (keyof S & string)[] = [],
): { [K in keyof S]?: ReturnType<S[K]> } {
  if (args === null || args === undefined) args = {};
  if (typeof args !== 'object' || Array.isArray(args)) throw new ArgumentError(strings.notAnObject);
  const given = args as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const name of Object.keys(given)) {
    if (!(name in schema)) throw new ArgumentError(strings.unknownArgument(name));
    out[name] = schema[name](given[name], name);
  }
  for (const name of required) if (!(name in out)) throw new ArgumentError(strings.required(name));
  return out as { [K in keyof S]?: ReturnType<S[K]> };
}

const keyword = text(200);
const id = text(200, 1);
const limit = integer(1, 100);
const statuses = ['all', 'open', 'done'] as const;

const member = (record: object, key: string): unknown => (record as Record<string, unknown>)[key];
const textOf = (record: object, key: string): string | undefined => {
  const value = member(record, key);
  return typeof value === 'string' ? value : undefined;
};
const jsonOf = (record: object, key: string): JsonValue => (member(record, key) ?? null) as JsonValue;

function matches(haystacks: (string | undefined)[], wanted: string | undefined): boolean {
  if (!wanted || wanted.trim() === '') return true;
  const needle = wanted.trim().toLocaleLowerCase();
  return haystacks.some((hay) => hay !== undefined && hay.toLocaleLowerCase().includes(needle));
}

// The named members of a record, null where absent.
function pick(record: object, ...keys: string[]): JsonObject {
  return Object.fromEntries(keys.map((key) => [key, jsonOf(record, key)]));
}

const meetingSummary = (record: object) => pick(record, 'id', 'title', 'createdAt', 'durationMs', 'status');

function meetingInfo(record: object): JsonObject {
  const segments = member(record, 'segments');
  const segmentCount = Array.isArray(segments) ? segments.length : 0;
  return {
    ...meetingSummary(record),
    ...pick(record, 'updatedAt', 'language', 'targetLanguage', 'engine', 'modelId', 'error'),
    segmentCount,
    hasTranscript: segmentCount > 0 || (textOf(record, 'transcriptText') ?? '').trim() !== '',
  };
}

function clock(ms: unknown): string {
  const total = typeof ms === 'number' && Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

// One line per segment, "[hh:mm:ss] Speaker: text"; the stored text where there are no segments.
export function transcriptText(record: object): string {
  const segments = member(record, 'segments');
  if (Array.isArray(segments) && segments.length > 0) {
    const lines: string[] = [];
    for (const segment of segments) {
      if (!segment || typeof segment !== 'object') continue;
      const said = textOf(segment, 'text')?.trim();
      if (!said) continue;
      const speaker = [textOf(segment, 'speakerName'), textOf(segment, 'rawSpeaker'), textOf(segment, 'speakerId')].find(
        (name) => name !== undefined && name.trim() !== '',
      );
      lines.push(`[${clock(member(segment, 'startMs'))}] ${speaker ? `${speaker}: ` : ''}${said}`);
    }
    if (lines.length > 0) return lines.join('\n');
  }
  return (textOf(record, 'transcriptText') ?? '').trim();
}

// Notes that the user excluded from AI context are never shared (absent counts as approved).
const sharedForAi = (note: object) => member(note, 'aiContextEnabled') !== false;

function notesOf(value: unknown): object[] {
  if (!Array.isArray(value)) return [];
  return value.filter((note): note is object => !!note && typeof note === 'object' && typeof member(note, 'id') === 'string');
}

function tagTexts(note: object): string[] {
  const tags = member(note, 'tags');
  return Array.isArray(tags) ? tags.filter((tag): tag is string => typeof tag === 'string') : [];
}

const isDone = (todo: object) => member(todo, 'completed') === true;

const noteSummary = (note: object): JsonObject => ({
  ...pick(note, 'id', 'text', 'createdAt', 'updatedAt'),
  tags: tagTexts(note),
});

const todoSummary = (todo: object): JsonObject => ({ ...pick(todo, 'id', 'title', 'dueDate', 'createdAt'), done: isDone(todo) });

// How many matched, and the first `limit` of them (20 unless given), newest first as listed.
function listed(key: string, found: readonly object[], limit: number | undefined, summary: (item: object) => JsonObject) {
  return jsonResult({ total: found.length, [key]: found.slice(0, limit ?? 20).map(summary) });
}

async function answer(sources: ToolSources, name: ToolName, args: unknown): Promise<ToolResult> {
  switch (name) {
    case 'list_local_meetings': {
      const given = read(args, { keyword, limit });
      const found = (await sources.transcriptions()).filter((record) =>
        matches([textOf(record, 'title')], given.keyword),
      );
      return listed('meetings', found, given.limit, meetingSummary);
    }
    case 'get_local_meeting': {
      const given = read(args, { id, content: oneOf(['info', 'transcript', 'notes'] as const) }, ['id']);
      const wanted = given.id ?? '';
      const record = await sources.transcription(wanted);
      if (!record) return errorResult(strings.noMeeting(wanted));
      switch (given.content ?? 'info') {
        case 'info':
          return jsonResult(meetingInfo(record));
        case 'transcript':
          return textResult(transcriptText(record) || strings.noTranscript);
        case 'notes':
          return textResult((textOf(record, 'notes') ?? textOf(record, 'summary') ?? '').trim() || strings.noNotes);
      }
      break;
    }
    case 'list_local_notes': {
      const given = read(args, { keyword, limit });
      const found = notesOf(await sources.inspirations())
        .filter(sharedForAi)
        .filter((note) => matches([textOf(note, 'text'), textOf(note, 'transcript'), ...tagTexts(note)], given.keyword));
      return listed('notes', found, given.limit, noteSummary);
    }
    case 'get_local_note': {
      const given = read(args, { id }, ['id']);
      const wanted = given.id ?? '';
      const note = notesOf(await sources.inspirations()).find((candidate) => member(candidate, 'id') === wanted);
      // An excluded note reads as absent, so its existence is not shared either.
      if (!note || !sharedForAi(note)) return errorResult(strings.noNote(wanted));
      return jsonResult({ ...noteSummary(note), transcript: jsonOf(note, 'transcript') });
    }
    case 'list_local_todos': {
      const given = read(args, { status: oneOf(statuses), limit });
      const status = given.status ?? 'all';
      const found = (await sources.todos()).filter(
        (todo) => status === 'all' || (status === 'done') === isDone(todo),
      );
      return listed('todos', found, given.limit, todoSummary);
    }
    case 'list_cloud_meetings':
      read(args, { page: integer(1, 1000), page_size: limit, keyword });
      return errorResult(strings.notSignedIn);
    case 'get_cloud_meeting':
      read(args, { id, content: oneOf(['info', 'summary', 'outline', 'transcript'] as const) }, ['id']);
      return errorResult(strings.notSignedIn);
    case 'list_cloud_todos':
      read(args, { page: integer(1, 1000), page_size: limit, status: oneOf(statuses) });
      return errorResult(strings.notSignedIn);
    case 'list_cloud_folders':
    case 'get_cloud_user':
      read(args, {});
      return errorResult(strings.notSignedIn);
  }
  return errorResult(strings.unknownTool(name));
}

const isToolName = (name: string): name is ToolName => (toolNames as readonly string[]).includes(name);

// Runs one tool call; every outcome, a failure included, is a tool result for the agent.
export async function runTool(sources: ToolSources, name: string, args: unknown): Promise<ToolResult> {
  if (!isToolName(name)) return errorResult(strings.unknownTool(name));
  try {
    return await answer(sources, name, args);
  } catch (reason) {
    if (reason instanceof ArgumentError) return errorResult(reason.message);
    return errorResult(strings.failed(reason instanceof Error ? reason.message : String(reason)));
  }
}
