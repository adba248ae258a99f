// What the recordings view reads from a stored transcription record: its title, status, search
// text and speakers. Speaker names that the user gives live in this window's storage, by record.
import type { TranscriptionRecord, TranscriptSegment } from '../../host/answers';
import { recordingsStrings as strings } from './strings';

export function recordTitle(record: Pick<TranscriptionRecord, 'title' | 'id'>): string {
  return record.title && record.title.trim() !== '' ? record.title : strings.untitled;
}

export function statusText(status: string | undefined): string {
  return status ? (strings.statuses[status] ?? status) : '';
}

// Case-insensitive match of every word of the query in the title or the transcript.
export function matchesQuery(record: TranscriptionRecord, query: string): boolean {
  const words = query.toLocaleLowerCase().split(/\s+/).filter((word) => word !== '');
  if (words.length === 0) return true;
  const text = `${record.title ?? ''}\n${record.transcriptText ?? ''}`.toLocaleLowerCase();
  return words.every((word) => text.includes(word));
}

// Who spoke a segment, as the host keys speakers for voiceprints: the engine's raw label, else
// the speaker id, else the name.
export function speakerKey(segment: TranscriptSegment): string | undefined {
  for (const value of [segment.rawSpeaker, segment.speakerId, segment.speakerName]) {
    if (typeof value === 'string') return value;
  }
  return undefined;
}

export interface Speaker {
  key: string;
  // The name the transcript gives, before the user's own.
  storedName: string;
  segmentIds: string[];
}

// The record's speakers in order of first appearance.
export function speakersOf(segments: readonly TranscriptSegment[]): Speaker[] {
  const speakers = new Map<string, Speaker>();
  for (const segment of segments) {
    const key = speakerKey(segment);
    if (key === undefined) continue;
    let speaker = speakers.get(key);
    if (!speaker) {
      speaker = { key, storedName: segment.speakerName ?? key, segmentIds: [] };
      speakers.set(key, speaker);
    }
    if (segment.id) speaker.segmentIds.push(segment.id);
  }
  return [...speakers.values()];
}

const storageKey = (recordId: string) => `quarn.speakerNames.${recordId}`;

export type SpeakerNames = Readonly<Record<string, string>>;

export function loadSpeakerNames(recordId: string, storage: Pick<Storage, 'getItem'> = localStorage): SpeakerNames {
  try {
    const value: unknown = JSON.parse(storage.getItem(storageKey(recordId)) ?? '{}');
    if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
    return Object.fromEntries(Object.entries(value).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
  } catch {
    return {};
  }
}

export function saveSpeakerNames(recordId: string, names: SpeakerNames, storage: Pick<Storage, 'setItem' | 'removeItem'> = localStorage): void {
  if (Object.keys(names).length === 0) storage.removeItem(storageKey(recordId));
  else storage.setItem(storageKey(recordId), JSON.stringify(names));
}

// A deleted record takes its speaker names with it.
export function forgetSpeakerNames(recordId: string, storage: Pick<Storage, 'removeItem'> = localStorage): void {
  storage.removeItem(storageKey(recordId));
}
