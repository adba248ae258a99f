// What the live windows show of the session: its state, from the host's answer at first and then
// from the state events, and the segments the events carry, in order and updated in place.
import { useComputed, useSignal, type ReadonlySignal } from '@preact/signals';
import { bridgeStrings } from '../../host/strings';
import { readLiveEvent, type LiveEvent, type LiveSegment } from '../../host/events';
import { useHostEvent, useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { liveStrings as strings } from './strings';

const liveEvent = 'live-translation-event';

export function useLiveEvents(handler: (event: LiveEvent) => void): void {
  const { notices } = useWindow();
  useHostEvent(liveEvent, (payload) => {
    const reading = readLiveEvent(payload);
    if (reading.kind === 'read') handler(reading.value);
    else if (reading.kind === 'unreadable') notices.error(bridgeStrings.unreadableEvent(liveEvent, reading.detail));
  });
}

// The newest state event wins over the first answer; without either the session is idle.
export function useLiveState(): ReadonlySignal<string> {
  const { host, notices } = useWindow();
  const fromEvents = useSignal<string | null>(null);
  const status = useResource(() => notices.load(strings.reading, () => host.call('live_translation_state')));
  useLiveEvents((event) => {
    if (event.type === 'state') fromEvents.value = event.snapshot.state;
  });
  return useComputed(() => fromEvents.value ?? status.value.value?.state ?? 'idle');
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
