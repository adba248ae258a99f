// The value types that cross the bridge.

export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// Arguments of a command that takes none: only an empty object fits.
export type NoArgs = Record<string, never>;

// The body of a command that reads the raw request.
export type RawBody = Uint8Array | ArrayBuffer;

// A stream from the host to the page that a command writes to; it is passed as an argument and
// serialises as "__CHANNEL__:<id>". Closing it stops its messages.
export interface Channel {
  readonly id: number;
  close(): void;
  toJSON(): string;
}

// A record the host answered, as JSON again: checking it widened its other members to unknown,
// but they came from JSON and go back unchanged.
export function asJson(record: object): JsonObject {
  return record as JsonObject;
}
