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

// One line of a stored transcript. Live sessions add the translation; engines may leave any
// display field out.
export const TranscriptSegment = v.looseObject({
  id: shown(v.string()),
  text: shown(v.string()),
  translatedText: shown(v.string()),
  startMs: shown(v.number()),
  endMs: shown(v.nullable(v.number())),
  speakerId: shown(v.string()),
  speakerName: shown(v.nullable(v.string())),
  rawSpeaker: shown(v.unknown()),
  source: shown(v.string()),
});
export type TranscriptSegment = v.InferOutput<typeof TranscriptSegment>;

export const TranscriptionRecord = v.looseObject({
  id: v.string(),
  title: shown(v.string()),
  summary: shown(v.string()),
  createdAt: shown(v.string()),
  updatedAt: shown(v.string()),
  durationMs: shown(v.number()),
  status: shown(v.string()),
  error: shown(v.nullable(v.string())),
  engine: shown(v.string()),
  modelId: shown(v.string()),
  sourcePath: shown(v.string()),
  liveSessionId: shown(v.string()),
  transcriptText: shown(v.string()),
  segments: shown(v.array(v.fallback(TranscriptSegment, {}))),
  trackStatuses: shown(v.record(v.string(), v.looseObject({ status: shown(v.string()), error: shown(v.string()) }))),
  trackManifest: shown(v.nullable(v.object({ tracks: shown(v.array(TrackEntry)) }))),
});
export type TranscriptionRecord = v.InferOutput<typeof TranscriptionRecord>;

// A live session's folder left behind without a record, offered for recovery.
export const RecoverableSession = v.object({ sessionId: v.string(), title: v.string(), startedAt: v.string() });
export type RecoverableSession = v.InferOutput<typeof RecoverableSession>;

// What a finished live session (stopped or recovered) answers; only the record's id is read.
export const LiveSessionResult = v.looseObject({ sessionId: v.string(), recordId: v.string() });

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

// The offline models and whether each is installed.
export const ModelStatus = v.looseObject({
  id: v.string(),
  label: shown(v.string()),
  provider: v.string(),
  sizeBytes: shown(v.number()),
  status: v.string(),
  modelDir: shown(v.string()),
});
export type ModelStatus = v.InferOutput<typeof ModelStatus>;
export const ModelStatusList = v.looseObject({ models: v.array(ModelStatus) });

// What offline transcription finds on this machine: each program's path, or null.
export const SetupStatus = v.looseObject({
  whisperCliPath: v.nullable(v.string()),
  ffmpegPath: v.nullable(v.string()),
  ffprobePath: shown(v.nullable(v.string())),
  runtimeDir: v.string(),
  modelsDir: v.string(),
});
export type SetupStatus = v.InferOutput<typeof SetupStatus>;

const SourceHosts = {
  modelHubHost: v.string(),
  modelMirrorHost: v.string(),
  secondHubHost: v.string(),
  runtimeServerHost: v.string(),
  githubHost: v.string(),
  whisperRepository: v.string(),
};
export const DownloadSourcesAnswer = v.looseObject({
  sources: v.looseObject({ ...SourceHosts, sha256: v.record(v.string(), v.string()) }),
  defaults: v.looseObject(SourceHosts),
  digests: v.array(v.looseObject({ name: v.string(), buildSha256: v.nullable(v.string()) })),
  caBundle: v.nullable(v.string()),
});
export type DownloadSourcesAnswer = v.InferOutput<typeof DownloadSourcesAnswer>;

// A stored hotword package: the host keeps whatever the front end saved.
export const HotwordPackage = v.looseObject({
  id: v.string(),
  name: shown(v.string()),
  enabled: shown(v.boolean()),
  terms: shown(v.array(v.looseObject({ term: shown(v.string()), replacement: shown(v.string()), enabled: shown(v.boolean()) }))),
});
export type HotwordPackage = v.InferOutput<typeof HotwordPackage>;

// A stored voiceprint; it goes back whole when renamed, embedding included.
export const Voiceprint = v.looseObject({
  id: v.string(),
  name: shown(v.string()),
  sampleText: shown(v.string()),
  sampleRecordId: shown(v.string()),
  createdAt: shown(v.string()),
});
export type Voiceprint = v.InferOutput<typeof Voiceprint>;

export const VoiceprintBackend = v.object({ backend: v.nullable(v.string()), modelInstalled: v.boolean() });

// The chat bot's configuration; the secret itself never comes back, only whether one is stored.
export const FeishuConfig = v.object({
  appId: v.string(),
  targetChatId: v.string(),
  enabled: v.boolean(),
  pushSummary: v.boolean(),
  hasSecret: v.boolean(),
});
export type FeishuConfig = v.InferOutput<typeof FeishuConfig>;

export const FeishuBotState = v.object({
  state: v.string(),
  error: v.nullable(v.string()),
  reason: v.nullable(v.string()),
  updatedAt: v.string(),
});
export type FeishuBotState = v.InferOutput<typeof FeishuBotState>;

// A chat the bot belongs to, as the platform lists it.
export const FeishuChat = v.looseObject({ chat_id: v.string(), name: shown(v.string()) });
export type FeishuChat = v.InferOutput<typeof FeishuChat>;

export const FeishuConnection = v.object({ ok: v.boolean(), botName: v.string(), openId: v.string() });

// The recording card as the host reports it; records keep members the view does not read.
export const DiscoveredCard = v.looseObject({
  id: v.string(),
  name: v.string(),
  rssi: v.nullable(v.number()),
  deviceCode: v.string(),
  protocolVersion: v.number(),
  sku: v.nullable(v.string()),
  hasStorage: v.boolean(),
  hasMeetingRecording: v.boolean(),
});
export type DiscoveredCard = v.InferOutput<typeof DiscoveredCard>;

export const CardDevice = v.looseObject({
  id: v.string(),
  name: v.string(),
  softwareVersion: v.nullable(v.string()),
  hardwareVersion: v.nullable(v.string()),
});

// A recording on the card, its download, and what the card reports while it records.
export const CardFile = v.looseObject({
  sn: v.number(),
  name: v.string(),
  size: v.number(),
  scene: v.number(),
  startTimestamp: v.nullable(v.number()),
  endTimestamp: v.nullable(v.number()),
  crc: v.nullable(v.string()),
  frameBytes: v.number(),
});
export type CardFile = v.InferOutput<typeof CardFile>;

export const CardTransfer = v.looseObject({
  sn: v.number(),
  name: v.string(),
  receivedBytes: v.number(),
  totalBytes: v.number(),
  autoDelete: v.boolean(),
  finished: v.boolean(),
  error: v.nullable(v.string()),
  wavPath: v.nullable(v.string()),
  opusPath: v.nullable(v.string()),
});
export type CardTransfer = v.InferOutput<typeof CardTransfer>;

export const CardRecording = v.looseObject({
  status: v.string(),
  mode: v.optional(v.nullable(v.string())),
  durationMs: v.optional(v.nullable(v.number())),
});
export type CardRecording = v.InferOutput<typeof CardRecording>;

export const RecordingCardState = v.looseObject({
  battery: v.optional(v.nullable(v.looseObject({ left: v.number(), right: v.number(), main: v.number() })), null),
  memory: v.optional(v.nullable(v.looseObject({ freeKb: v.number(), totalKb: v.number() })), null),
  recording: v.optional(v.nullable(CardRecording), null),
  files: v.optional(v.array(CardFile), []),
  transfer: v.optional(v.nullable(CardTransfer), null),
  bluetoothReady: v.boolean(),
  bluetoothError: v.nullable(v.string()),
  connected: v.boolean(),
  scanning: v.boolean(),
  discovered: v.array(DiscoveredCard),
  device: v.nullable(CardDevice),
  liveFeedEnabled: v.boolean(),
  manufacturerCodeSet: v.boolean(),
  savedDevice: v.nullable(v.object({ id: v.string(), name: v.string() })),
});
export type RecordingCardState = v.InferOutput<typeof RecordingCardState>;

// Whether the audio editor finds ffmpeg.
export const EditorRuntime = v.object({ ffmpegAvailable: v.boolean() });
// WorkBuddy: an event-stream connection (both null when the service refused it), an HTTP answer
// of any status, a cloud resource as text or bytes.
export const AcpOpenResult = v.object({ status: v.number(), handle: v.nullable(v.string()), connectionId: v.nullable(v.string()) });
export const WorkBuddyHttpResult = v.object({ status: v.number(), body: v.string() });
export type WorkBuddyHttpResult = v.InferOutput<typeof WorkBuddyHttpResult>;
export const CloudResource = v.object({
  status: v.number(),
  body: v.nullable(v.string()),
  bytes: v.nullable(v.array(v.number())),
  mimeType: v.nullable(v.string()),
});

// An inspiration note as stored; synced or older notes may lack any display field.
const InspirationImage = v.looseObject({ file: v.string(), width: shown(v.number()), height: shown(v.number()) });
export const Inspiration = v.looseObject({
  id: v.string(),
  text: shown(v.string()),
  tags: shown(v.unknown()),
  createdAt: shown(v.string()),
  updatedAt: shown(v.string()),
  transcriptStatus: shown(v.string()),
  transcriptError: shown(v.nullable(v.string())),
  transcript: shown(v.string()),
  audio: shown(v.looseObject({ file: v.string(), durationMs: shown(v.number()) })),
  images: shown(v.array(v.fallback(InspirationImage, { file: '' }))),
});
export type Inspiration = v.InferOutput<typeof Inspiration>;
export const StagedImage = v.object({ path: v.string(), url: v.string() });
export type StagedImage = v.InferOutput<typeof StagedImage>;
export const VoiceState = v.object({
  state: v.string(),
  captureId: v.nullable(v.string()),
  elapsedMs: v.number(),
  level: v.number(),
});
export const VoiceMemo = v.object({ audioPath: v.string(), durationMs: v.number() });
export type VoiceMemo = v.InferOutput<typeof VoiceMemo>;

// The inspiration cloud account as the host reports it; only `bound` and `paused` while unbound.
export const CloudStatus = v.looseObject({
  bound: v.boolean(),
  paused: shown(v.unknown()),
  userId: shown(v.string()),
  apiBase: shown(v.string()),
  pendingOps: shown(v.number()),
  conflicts: shown(v.number()),
  lastSyncAt: shown(v.nullable(v.string())),
  lastError: shown(v.nullable(v.string())),
});
export type CloudStatus = v.InferOutput<typeof CloudStatus>;
export const CloudSyncResult = v.looseObject({
  skipped: shown(v.string()),
  submitted: shown(v.number()),
  deletedChanges: shown(v.number()),
  conflicts: shown(v.number()),
  pendingOps: shown(v.number()),
  paused: shown(v.nullable(v.string())),
  error: shown(v.nullable(v.string())),
});

export const answerSchemas = {
  inspiration_cloud_status: CloudStatus,
  inspiration_cloud_bind: CloudStatus,
  inspiration_cloud_sync: CloudSyncResult,
  inspiration_list: v.array(Inspiration),
  inspiration_save: Inspiration,
  inspiration_transcribe: Inspiration,
  inspiration_stage_image: StagedImage,
  inspiration_stage_image_from_path: StagedImage,
  inspiration_voice_start: VoiceState,
  inspiration_voice_state: VoiceState,
  inspiration_voice_stop: VoiceMemo,
  get_app_info: AppInfo,
  todo_list: v.array(Todo),
  todo_save: Todo,
  storage_usage: StorageUsage,
  local_transcription_list: v.array(TranscriptionRecord),
  local_transcription_get: v.nullable(TranscriptionRecord),
  local_transcription_retry: TranscriptionRecord,
  local_transcription_start: TranscriptionRecord,
  audio_editor_status: EditorRuntime,
  audio_editor_ensure_runtime: EditorRuntime,
  audio_editor_trim: TranscriptionRecord,
  audio_editor_merge: TranscriptionRecord,
  audio_editor_remove_silence: TranscriptionRecord,
  audio_editor_enhance_voice: TranscriptionRecord,
  local_stt_model_status: ModelStatusList,
  local_stt_download_model: ModelStatusList,
  local_stt_delete_model: ModelStatusList,
  local_stt_setup_status: SetupStatus,
  local_stt_download_sources_get: DownloadSourcesAnswer,
  local_stt_download_sources_save: DownloadSourcesAnswer,
  local_transcription_list_hotword_packages: v.array(HotwordPackage),
  local_transcription_save_hotword_package: HotwordPackage,
  local_transcription_list_voiceprints: v.array(Voiceprint),
  local_transcription_update_voiceprint: Voiceprint,
  local_transcription_create_voiceprint: Voiceprint,
  local_voiceprint_backend_status: VoiceprintBackend,
  live_translation_recoveries: v.array(RecoverableSession),
  live_translation_recover: LiveSessionResult,
  diagnostics_prepare_report: ReportResult,
  diagnostics_read_logs: LogTail,
  live_translation_state: LiveStatus,
  live_translation_audio_devices: AudioDeviceList,
  live_translation_permissions: PermissionStatus,
  secure_get_secret: v.nullable(v.string()),
  feishu_config_get: FeishuConfig,
  feishu_config_save: FeishuConfig,
  feishu_config_reset: FeishuConfig,
  feishu_state: FeishuBotState,
  feishu_bot_stop: FeishuBotState,
  feishu_list_chats: v.array(FeishuChat),
  feishu_test_connection: FeishuConnection,

  recording_card_state: RecordingCardState,
  recording_card_connect: RecordingCardState,
  recording_card_list_files: v.array(CardFile),
  recording_card_transcribe_source: v.string(),
  workbuddy_acp_open: AcpOpenResult,
  workbuddy_acp_post: WorkBuddyHttpResult,
  workbuddy_cloud_resource: CloudResource,
  workbuddy_openapi: WorkBuddyHttpResult,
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
