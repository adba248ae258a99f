// The shapes of the host's events that the views read, checked when they arrive. Members the
// views do not read may be absent.
import * as v from 'valibot';
import { issueText, LiveStatus } from './answers';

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

// `live-translation-event`, the kinds the windows show; the others (stream states, completion)
// are read where they are shown.
export const LiveEvent = v.variant('type', [
  v.object({ type: v.literal('state'), snapshot: LiveStatus }),
  v.object({ type: v.literal('segment'), segment: LiveSegment }),
  v.object({ type: v.literal('segments'), segments: v.array(LiveSegment) }),
  v.object({ type: v.literal('levels'), elapsedMs: v.number() }),
  v.object({ type: v.literal('error'), message: v.string() }),
]);
export type LiveEvent = v.InferOutput<typeof LiveEvent>;

const liveEventTypes: ReadonlySet<string> = new Set(['state', 'segment', 'segments', 'levels', 'error']);

export type EventReading<T> = { kind: 'read'; value: T } | { kind: 'ignored' } | { kind: 'unreadable'; detail: string };

// A payload of `live-translation-event`: read, of a kind these windows do not show, or malformed.
export function readLiveEvent(payload: unknown): EventReading<LiveEvent> {
  const type = payload && typeof payload === 'object' ? (payload as { type?: unknown }).type : undefined;
  if (typeof type !== 'string' || !liveEventTypes.has(type)) return { kind: 'ignored' };
  const result = v.safeParse(LiveEvent, payload);
  if (result.success) return { kind: 'read', value: result.output };
  return { kind: 'unreadable', detail: issueText(result.issues) };
}
