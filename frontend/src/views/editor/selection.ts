// Times as the editor's fields read and write them: seconds ("75", "75.5") or minutes and
// seconds ("1:15", "1:15.5", "1:02:03"), and the kept part of a recording.

// Seconds from a field's text; none for text that is not a time.
export function parseTime(text: string): number | undefined {
  const trimmed = text.trim();
  if (!/^\d+(:\d{1,2})*(\.\d*)?$/.test(trimmed) && !/^\d*\.\d+$/.test(trimmed)) return undefined;
  const parts = trimmed.split(':');
  if (parts.length > 3) return undefined;
  let seconds = 0;
  for (const [index, part] of parts.entries()) {
    const value = Number(part);
    if (!Number.isFinite(value)) return undefined;
    if (index > 0 && value >= 60) return undefined;
    seconds = seconds * 60 + value;
  }
  return seconds;
}

// "m:ss.t", or "h:mm:ss.t"; tenths only when the time has them.
export function formatTime(seconds: number): string {
  const tenths = Math.round(Math.max(0, seconds) * 10);
  const whole = Math.floor(tenths / 10);
  const fraction = tenths % 10 === 0 ? '' : `.${tenths % 10}`;
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const secs = String(whole % 60).padStart(2, '0');
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${secs}${fraction}` : `${minutes}:${secs}${fraction}`;
}

export type SelectionProblem = 'badStart' | 'badEnd' | 'empty' | 'beyondEnd';

// Why the two fields do not make a part to keep, or none when they do. `length` is the
// recording's length in seconds when it is known.
export function selectionProblem(start: number | undefined, end: number | undefined, length: number | undefined): SelectionProblem | undefined {
  if (start === undefined) return 'badStart';
  if (end === undefined) return 'badEnd';
  if (end <= start) return 'empty';
  if (length !== undefined && start >= length) return 'beyondEnd';
  return undefined;
}
