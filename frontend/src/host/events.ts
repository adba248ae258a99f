// The shapes of the host's events that the views read, checked when they arrive. Members the
// views do not read may be absent.
import * as v from 'valibot';
import { issueText, LiveSegment, LiveStatus } from './answers';

export { LiveSegment };

// `live-translation-event`, the kinds the windows show; stream states are read where they are
// shown. Of a completed session only its id is read here.
export const LiveEvent = v.variant('type', [
  v.object({ type: v.literal('state'), snapshot: LiveStatus }),
  v.object({ type: v.literal('segment'), segment: LiveSegment }),
  v.object({ type: v.literal('segments'), segments: v.array(LiveSegment) }),
  v.object({ type: v.literal('levels'), elapsedMs: v.number() }),
  v.object({ type: v.literal('error'), message: v.string() }),
  v.object({ type: v.literal('completed'), session: v.looseObject({ sessionId: v.string() }) }),
]);
export type LiveEvent = v.InferOutput<typeof LiveEvent>;

const liveEventTypes: ReadonlySet<string> = new Set(['state', 'segment', 'segments', 'levels', 'error', 'completed']);

export type EventReading<T> = { kind: 'read'; value: T } | { kind: 'ignored' } | { kind: 'unreadable'; detail: string };

// A payload of `live-translation-event`: read, of a kind these windows do not show, or malformed.
export function readLiveEvent(payload: unknown): EventReading<LiveEvent> {
  const type = payload && typeof payload === 'object' ? (payload as { type?: unknown }).type : undefined;
  if (typeof type !== 'string' || !liveEventTypes.has(type)) return { kind: 'ignored' };
  const result = v.safeParse(LiveEvent, payload);
  if (result.success) return { kind: 'read', value: result.output };
  return { kind: 'unreadable', detail: issueText(result.issues) };
}
