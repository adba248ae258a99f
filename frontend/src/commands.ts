// Typed calls of the host commands the front end uses. Argument keys are the host's own.
import type { Bridge } from './bridge';

export interface AppInfo {
  version: string;
  build: string | null;
  platform: string;
  sandboxed: boolean;
}

export interface Todo {
  id?: string;
  title: string;
  completed?: boolean;
  createdAt?: string | null;
  updatedAt?: string;
  dueDate?: string;
  [field: string]: unknown;
}

export interface StorageCategoryUsage {
  id: string;
  bytes: number;
}

export interface StorageUsage {
  categories: StorageCategoryUsage[];
  freeBytes: number | null;
  totalBytes: number;
}

export interface TrackEntry {
  id: string;
  file: string;
  role: string;
}

export interface TranscriptionRecord {
  id: string;
  title?: string;
  createdAt?: string;
  durationMs?: number;
  status?: string;
  sourcePath?: string;
  transcriptText?: string;
  trackManifest?: { tracks?: TrackEntry[] } | null;
  [field: string]: unknown;
}

export interface ReportResult {
  dir: string;
}

export interface LiveStatus {
  state: string;
  sessionId?: string | null;
  epoch?: number;
  [field: string]: unknown;
}

export type WindowAction = 'minimize' | 'toggle_maximize' | 'close' | 'start_dragging';

export class Commands {
  constructor(
    readonly bridge: Bridge,
    readonly windowLabel: string,
  ) {}

  private call<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    return this.bridge.invoke(command, args) as Promise<T>;
  }

  window(action: WindowAction): Promise<void> {
    return this.call(`plugin:window|${action}`, { label: this.windowLabel });
  }

  appInfo = () => this.call<AppInfo>('get_app_info');
  openAbout = () => this.call<null>('open_about_window', {});
  openFeedback = () => this.call<null>('open_feedback_window', {});

  todoList = () => this.call<Todo[]>('todo_list');
  todoSave = (todo: Todo) => this.call<Todo>('todo_save', { todo });
  todoDelete = (id: string) => this.call<null>('todo_delete', { id });

  storageUsage = () => this.call<StorageUsage>('storage_usage');
  storageClear = (category: string) => this.call<null>('storage_clear', { category });
  storageReveal = (category: string) => this.call<null>('storage_reveal', { category });

  transcriptions = () => this.call<TranscriptionRecord[]>('local_transcription_list');

  prepareReport = (markdown: string, includeLogs: boolean) =>
    this.call<ReportResult>('diagnostics_prepare_report', { markdown, attachments: [], includeLogs });

  liveState = () => this.call<LiveStatus>('live_translation_state');
  liveStart = (request: Record<string, unknown>) => this.call<LiveStatus>('live_translation_start', { request });
  livePause = () => this.call<unknown>('live_translation_pause');
  liveResume = (request: Record<string, unknown>) => this.call<unknown>('live_translation_resume', { request });
  liveStop = () => this.call<unknown>('live_translation_stop');
  showMain = () => this.call<null>('live_translation_show_main');
  showSubtitles = (show: boolean) => this.call<null>('live_translation_show_subtitles', { show });
}
