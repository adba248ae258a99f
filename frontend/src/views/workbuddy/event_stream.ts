// The agent's event stream as the host forwards it: raw bytes, cut wherever the network cut them.
// The reader decodes them as UTF-8 across those cuts and splits them into server-sent events at
// blank lines, as the event-stream format defines them.

export interface StreamEvent {
  seq: number;
  event: string;
  id: string | null;
  data: string;
}

export class EventStreamReader {
  private readonly decoder = new TextDecoder('utf-8');
  private pending = '';
  private event = '';
  private id: string | null = null;
  private data: string[] = [];
  private nextSeq = 1;

  // The events completed by these bytes.
  push(bytes: Uint8Array): StreamEvent[] {
    return this.lines(this.decoder.decode(bytes, { stream: true }));
  }

  // The stream ended: an event without its blank line is dropped, as the format says.
  end(): StreamEvent[] {
    const done = this.lines(this.decoder.decode());
    this.pending = '';
    this.reset();
    return done;
  }

  private lines(text: string): StreamEvent[] {
    const done: StreamEvent[] = [];
    let rest = this.pending + text;
    for (;;) {
      const at = rest.search(/\r\n|\r|\n/);
      // A lone CR at the end may be the first half of CRLF.
      if (at < 0 || (rest[at] === '\r' && at === rest.length - 1)) break;
      const line = rest.slice(0, at);
      rest = rest.slice(at + (rest.startsWith('\r\n', at) ? 2 : 1));
      const complete = this.line(line);
      if (complete) done.push(complete);
    }
    this.pending = rest;
    return done;
  }

  private line(line: string): StreamEvent | null {
    if (line === '') {
      const complete = this.data.length > 0 ? { seq: this.nextSeq++, event: this.event || 'message', id: this.id, data: this.data.join('\n') } : null;
      this.reset();
      return complete;
    }
    if (line.startsWith(':')) return null;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') this.data.push(value);
    else if (field === 'event') this.event = value;
    else if (field === 'id') this.id = value;
    return null;
  }

  private reset(): void {
    this.event = '';
    this.data = [];
  }
}

// The newest `limit` items of a list that grows at its end.
export function keepNewest<T>(items: readonly T[], added: readonly T[], limit: number): readonly T[] {
  if (added.length === 0) return items;
  const all = [...items, ...added];
  return all.length > limit ? all.slice(all.length - limit) : all;
}
