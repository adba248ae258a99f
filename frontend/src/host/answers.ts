// The shapes of the host's answers that the views read, checked once when the answer arrives.
// Records that go back to the host keep every member they came with (loose objects, no
// transforms), so a save never drops a field the front end does not know.
import * as v from 'valibot';
import type { CommandName } from '../generated/commands';

// A display field that may be missing or of another type in old or synced records.
const shown = <T extends v.GenericSchema>(schema: T) => v.fallback(v.optional(schema), undefined);

export const AppInfo = v.object({
  version: v.string(),
  build: v.nullable(v.string()),
  platform: v.string(),
  sandboxed: v.boolean(),
});

export const Todo = v.looseObject({
  id: v.string(),
  title: v.string(),
  completed: v.optional(v.unknown()),
  createdAt: v.optional(v.unknown()),
  updatedAt: v.optional(v.unknown()),
  dueDate: v.optional(v.unknown()),
});
export type Todo = v.InferOutput<typeof Todo>;

export const StorageUsage = v.object({
  categories: v.array(v.object({ id: v.string(), bytes: v.number() })),
  freeBytes: v.nullable(v.number()),
  totalBytes: v.number(),
});
export type StorageUsage = v.InferOutput<typeof StorageUsage>;

const TrackEntry = v.object({ id: shown(v.string()), file: v.string(), role: shown(v.string()) });

export const TranscriptionRecord = v.looseObject({
  id: v.string(),
  title: shown(v.string()),
  createdAt: shown(v.string()),
  durationMs: shown(v.number()),
  status: shown(v.string()),
  trackManifest: shown(v.nullable(v.object({ tracks: shown(v.array(TrackEntry)) }))),
});
export type TranscriptionRecord = v.InferOutput<typeof TranscriptionRecord>;

export const ReportResult = v.object({ dir: v.string() });

export const LogTail = v.object({
  dir: v.string(),
  tail: v.string(),
  truncated: v.boolean(),
  files: v.number(),
});

// One line of a live session: recognised text, its translation, and whether the provider may
// still refine it.
export const LiveSegment = v.looseObject({
  id: v.string(),
  source: v.fallback(v.optional(v.string()), undefined),
  recognizedText: v.fallback(v.string(), ''),
  translatedText: v.fallback(v.string(), ''),
  startMs: v.fallback(v.number(), 0),
  isFinal: v.fallback(v.boolean(), false),
  echoOf: v.fallback(v.nullish(v.string()), null),
});
export type LiveSegment = v.InferOutput<typeof LiveSegment>;

export const LiveStatus = v.looseObject({
  state: v.string(),
  sessionId: shown(v.nullable(v.string())),
  epoch: shown(v.number()),
  elapsedMs: shown(v.number()),
  segments: shown(v.array(LiveSegment)),
});
export type LiveStatus = v.InferOutput<typeof LiveStatus>;

const AudioDevice = v.object({ id: v.string(), name: v.string(), isDefault: shown(v.boolean()) });
export const AudioDeviceList = v.object({
  inputs: v.array(AudioDevice),
  outputs: v.array(AudioDevice),
  defaultInput: shown(v.nullable(v.string())),
  defaultOutput: shown(v.nullable(v.string())),
});
export type AudioDeviceList = v.InferOutput<typeof AudioDeviceList>;

export const PermissionStatus = v.looseObject({ microphone: v.string() });

export const answerSchemas = {
  get_app_info: AppInfo,
  todo_list: v.array(Todo),
  todo_save: Todo,
  storage_usage: StorageUsage,
  local_transcription_list: v.array(TranscriptionRecord),
  local_transcription_get: v.nullable(TranscriptionRecord),
  diagnostics_prepare_report: ReportResult,
  diagnostics_read_logs: LogTail,
  live_translation_state: LiveStatus,
  live_translation_audio_devices: AudioDeviceList,
  live_translation_permissions: PermissionStatus,
  secure_get_secret: v.nullable(v.string()),
} satisfies Partial<Record<CommandName, v.GenericSchema>>;

type Checked = typeof answerSchemas;
// What a command answers: the checked shape for the commands above, unknown for the others.
export type Answer<N extends CommandName> = N extends keyof Checked ? v.InferOutput<Checked[N]> : unknown;

// The answer as its schema reads it, or a short text of where it does not fit.
export function checkAnswer<N extends CommandName>(
  command: N,
  value: unknown,
): { ok: true; value: Answer<N> } | { ok: false; detail: string } {
  const schema = (answerSchemas as Partial<Record<CommandName, v.GenericSchema>>)[command];
  if (!schema) return { ok: true, value: value as Answer<N> };
  const result = v.safeParse(schema, value);
  if (result.success) return { ok: true, value: result.output as Answer<N> };
  return { ok: false, detail: issueText(result.issues) };
}

// Where a value does not fit its schema, in a few words.
export function issueText(issues: readonly v.BaseIssue<unknown>[]): string {
  const issue = issues[0];
  const path = v.getDotPath(issue);
  return path ? `${path}: ${issue.message}` : issue.message;
}
