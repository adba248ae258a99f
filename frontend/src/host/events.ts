// Reading the host's events: names and payload schemas are generated from the host's event table
// (src/generated/events.ts); each payload is checked once, here, when it arrives.
import * as v from 'valibot';
import { eventSchemas, type EventName, type EventPayload } from '../generated/events';
import { issueText } from './answers';

export type { EventName, EventPayload };
export type { LiveSegment } from './answers';

export type LiveEvent = EventPayload<'live-translation-event'>;

export type EventReading<T> = { ok: true; value: T } | { ok: false; detail: string };

// A payload of `event` as its schema reads it, or a short text of where it does not fit.
export function readEvent<E extends EventName>(event: E, payload: unknown): EventReading<EventPayload<E>> {
  const result = v.safeParse(eventSchemas[event] as v.GenericSchema, payload);
  if (result.success) return { ok: true, value: result.output as EventPayload<E> };
  return { ok: false, detail: issueText(result.issues) };
}
