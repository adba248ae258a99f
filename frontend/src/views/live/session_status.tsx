// The session's state in words and, while it runs, its elapsed time; each provider stream's
// state and error.
import type { ReadonlySignal } from '@preact/signals';
import { elapsedText, useElapsedSeconds, useStreamHealth, type LiveView } from './live_session';
import { liveStrings as strings } from './strings';

export function isRunning(state: string): boolean {
  return state === 'recording' || state === 'paused' || state === 'connecting';
}

export function SessionStatus({ status }: { status: ReadonlySignal<LiveView> }) {
  const seconds = useElapsedSeconds(status);
  const state = status.value.state;
  return (
    <>
      <span class="live-state" data-field="live-state" role="status">
        {strings.states[state] ?? state}
      </span>
      {isRunning(state) && (
        <span class="live-time" data-field="elapsed" aria-label={strings.elapsed}>
          {elapsedText(seconds)}
        </span>
      )}
    </>
  );
}

// Each source's provider stream and its last error: "Microphone: connection failed — <why>".
// Compact (the island, the subtitles bar): only the streams in trouble, on one line.
export function StreamHealthList({ compact = false }: { compact?: boolean }) {
  const all = useStreamHealth().value;
  const health = compact ? all.filter((entry) => entry.error || entry.state === 'failed') : all;
  if (health.length === 0) return null;
  return (
    <ul class={compact ? 'stream-health compact' : 'stream-health'} data-field="stream-health" aria-live="polite">
      {health.map((entry) => (
        <li
          key={entry.source ?? 'session'}
          data-source={entry.source ?? 'session'}
          data-state={entry.state ?? ''}
          class={entry.error ? 'stream failing' : 'stream'}
        >
          <span class="stream-name">{entry.source ? strings.sourceNames[entry.source] ?? entry.source : strings.sessionStream}</span>
          {entry.state && <span class="stream-state">{strings.streamStates[entry.state] ?? entry.state}</span>}
          {entry.error && (
            <span class="stream-error" role="alert" title={entry.error}>
              {entry.error}
            </span>
          )}
        </li>
      ))}
    </ul>
  );
}
