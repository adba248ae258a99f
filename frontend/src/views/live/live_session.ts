// What the live windows show of the session and how they drive it: its status, from the host's
// answer at first and then from the state events, the elapsed time (levels events carry it), the
// segments in order and updated in place, and start, pause or resume, and stop.
import { useComputed, useSignal, type ReadonlySignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { CommandError } from '../../host/bridge';
import type { Host } from '../../host/commands';
import type { LiveEvent, LiveSegment } from '../../host/events';
import { useHostEvent, useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { checkSettings, connectionsFor, loadSettings, startRequestFor } from './provider_settings';
import { liveStrings as strings } from './strings';

export function useLiveEvents(handler: (event: LiveEvent) => void): void {
  useHostEvent('live-translation-event', handler);
}

export interface LiveView {
  state: string;
  sessionId: string | null;
  epoch: number;
  // Elapsed milliseconds as the host last reported them, and when (performance.now()).
  elapsedMs: number;
  reportedAt: number;
}

const idle: LiveView = { state: 'idle', sessionId: null, epoch: 0, elapsedMs: 0, reportedAt: 0 };

// The newest state or levels event wins over the first answer; without either the session is idle.
export function useLiveStatus(): ReadonlySignal<LiveView> {
  const { host, notices } = useWindow();
  const fromEvents = useSignal<LiveView | null>(null);
  const status = useResource(() => notices.load(strings.reading, () => host.call('live_translation_state')));
  useLiveEvents((event) => {
    const current = fromEvents.value ?? fromAnswer(status.value.value);
    if (event.type === 'state') {
      const snapshot = event.snapshot;
      fromEvents.value = {
        state: snapshot.state,
        sessionId: snapshot.sessionId ?? null,
        epoch: snapshot.epoch ?? 0,
        elapsedMs: snapshot.elapsedMs ?? current.elapsedMs,
        reportedAt: performance.now(),
      };
    } else if (event.type === 'levels') {
      if (current.state === 'idle') {
        // Levels come only from a running session whose start this window did not hear: ask.
        fromEvents.value = null;
        void status.refresh();
        return;
      }
      fromEvents.value = { ...current, elapsedMs: event.elapsedMs, reportedAt: performance.now() };
    } else if (event.type === 'completed' && event.session.sessionId === current.sessionId) {
      // Saved: the session is over. A later session's state is not undone by an earlier one's save.
      fromEvents.value = { ...idle, reportedAt: performance.now() };
    }
  });
  return useComputed(() => fromEvents.value ?? fromAnswer(status.value.value));
}

function fromAnswer(answer: { state: string; sessionId?: string | null; epoch?: number; elapsedMs?: number } | undefined): LiveView {
  if (!answer) return idle;
  return {
    state: answer.state,
    sessionId: answer.sessionId ?? null,
    epoch: answer.epoch ?? 0,
    elapsedMs: answer.elapsedMs ?? 0,
    reportedAt: performance.now(),
  };
}

export function useLiveState(): ReadonlySignal<string> {
  const status = useLiveStatus();
  return useComputed(() => status.value.state);
}

// Whole seconds recorded so far: the host's figure, counted on locally while recording.
export function useElapsedSeconds(status: ReadonlySignal<LiveView>): number {
  const now = useSignal(performance.now());
  const running = status.value.state === 'recording';
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => {
      now.value = performance.now();
    }, 250);
    return () => clearInterval(timer);
  }, [running, now]);
  const view = status.value;
  const extra = running ? Math.max(0, now.value - view.reportedAt) : 0;
  return Math.floor((view.elapsedMs + extra) / 1000);
}

// The main window tells the host what the tray shows: whether a session runs, is paused, and for
// how long. The host keeps no clock of its own for it. A failed update is not the user's concern.
export function useTrayUpdates(): void {
  const { host } = useWindow();
  const status = useLiveStatus();
  const seconds = useElapsedSeconds(status);
  const state = status.value.state;
  const recording = state === 'recording' || state === 'paused' || state === 'connecting';
  const paused = state === 'paused';
  const elapsed = recording ? seconds : 0;
  useEffect(() => {
    host
      .call('live_translation_update_tray', { payload: { recording, paused, elapsed_secs: elapsed } })
      .catch(() => undefined);
  }, [host, recording, paused, elapsed]);
}

// m:ss, minutes not limited to two digits.
export function elapsedText(seconds: number): string {
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, '0')}`;
}

// Keeps at most `limit` segments, the newest; echoes of the system audio on the microphone are
// left out.
export function mergeSegments(current: readonly LiveSegment[], event: LiveEvent, limit: number): readonly LiveSegment[] {
  let next: LiveSegment[];
  if (event.type === 'segments') next = [...event.segments];
  else if (event.type === 'segment') {
    const at = current.findIndex((segment) => segment.id === event.segment.id);
    next = at >= 0 ? current.map((segment, i) => (i === at ? event.segment : segment)) : [...current, event.segment];
  } else return current;
  return next.filter((segment) => !segment.echoOf).slice(-limit);
}

// What each audio source's provider stream is doing, and what went wrong last: a session can
// record while no provider hears it (a refused key, an address that cannot be reached), and the
// windows must say so. `source` null: the session's own failure.
export interface StreamHealth {
  source: string | null;
  state: string | null;
  error: string | null;
}

export function nextStreamHealth(current: readonly StreamHealth[], event: LiveEvent): readonly StreamHealth[] {
  const update = (source: string | null, patch: Partial<StreamHealth>) => {
    const at = current.findIndex((entry) => entry.source === source);
    const entry = { ...(at >= 0 ? current[at] : { source, state: null, error: null }), ...patch };
    const next = at >= 0 ? current.map((old, i) => (i === at ? entry : old)) : [...current, entry];
    return next.sort((a, b) => (a.source ?? '').localeCompare(b.source ?? ''));
  };
  if (event.type === 'streamState') {
    // A connection that works again ends the last failure's story.
    return update(event.source, event.state === 'connected' ? { state: event.state, error: null } : { state: event.state });
  }
  if (event.type === 'error') return update(event.source ?? null, { error: event.message });
  if (event.type === 'completed' || (event.type === 'state' && event.snapshot.state === 'idle')) return [];
  return current;
}

// The streams of the session that runs now; a new session starts with none known.
export function useStreamHealth(): ReadonlySignal<readonly StreamHealth[]> {
  const health = useSignal<readonly StreamHealth[]>([]);
  const sessionId = useSignal<string | null>(null);
  useLiveEvents((event) => {
    if (event.type === 'state' && event.snapshot.sessionId && event.snapshot.sessionId !== sessionId.value) {
      sessionId.value = event.snapshot.sessionId;
      health.value = [];
    }
    health.value = nextStreamHealth(health.value, event);
  });
  return health;
}

const runningStates: ReadonlySet<string> = new Set(['connecting', 'recording', 'paused']);

// The newest segments: those the session had when the window opened, then as events bring them.
export function useLiveSegments(limit: number): ReadonlySignal<readonly LiveSegment[]> {
  const { host, notices } = useWindow();
  const fromEvents = useSignal<readonly LiveSegment[] | null>(null);
  const status = useResource(() => notices.load(strings.reading, () => host.call('live_translation_state')));
  const initial = (): readonly LiveSegment[] =>
    mergeSegments([], { type: 'segments', segments: status.value.value?.segments ?? [] }, limit);
  useLiveEvents((event) => {
    if (event.type === 'segment' || event.type === 'segments') {
      fromEvents.value = mergeSegments(fromEvents.value ?? initial(), event, limit);
    } else if (event.type === 'levels' && fromEvents.value === null && !runningStates.has(status.value.value?.state ?? '')) {
      // A session runs that this window did not hear start: its lines so far come with its status.
      void status.refresh();
    }
  });
  return useComputed(() => fromEvents.value ?? initial());
}

// A start that cannot work without the provider's settings is refused here, with the way to them.
export class NeedsSetup extends Error {
  constructor() {
    super(strings.needsSetup);
  }
}

// Starts a session with the saved provider settings and the key from the keyring.
export async function startSession(host: Host, now = new Date(), random = Math.random): Promise<string> {
  const settings = loadSettings();
  if (Object.keys(checkSettings(settings)).length > 0) throw new NeedsSetup();
  const connections = await connectionsFor(host, settings);
  const request = startRequestFor(settings, connections, strings.recordingTitle(now.toLocaleString()), now, random);
  await host.call('live_translation_start', { request });
  return strings.started;
}

// Pause or resume, decided by the host's state: a resume reconnects under the next epoch.
export async function togglePause(host: Host): Promise<string> {
  const status = await host.call('live_translation_state');
  if (status.state === 'paused') {
    const epoch = typeof status.epoch === 'number' ? status.epoch + 1 : 1;
    const connections = await connectionsFor(host, loadSettings());
    await host.call('live_translation_resume', { request: { sessionId: status.sessionId ?? '', epoch, connections } });
    return strings.resumed;
  }
  await host.call('live_translation_pause');
  return strings.paused;
}

export async function stopSession(host: Host): Promise<string> {
  await host.call('live_translation_stop');
  return strings.stopped;
}

// Whether a failure means this build cannot record at all.
export function unavailable(reason: unknown): boolean {
  return reason instanceof CommandError && reason.unavailable;
}
