// The session's state in words and, while it runs, its elapsed time.
import type { ReadonlySignal } from '@preact/signals';
import { elapsedText, useElapsedSeconds, type LiveView } from './live_session';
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
