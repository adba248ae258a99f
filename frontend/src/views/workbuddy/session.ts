// One WorkBuddy connection of this window: opened through the host, its events read from the
// channel the host streams into, messages posted on it, closed. It outlives the view, so an agent
// keeps working while the user looks elsewhere; the host ends it when the window goes.
import { signal } from '@preact/signals';
import * as v from 'valibot';
import type { WorkBuddyHttpResult } from '../../host/answers';
import type { Host } from '../../host/commands';
import type { Channel } from '../../host/values';
import { EventStreamReader, keepNewest, type StreamEvent } from './event_stream';

const StreamMessage = v.variant('kind', [
  v.object({ kind: v.literal('chunk'), bytes: v.array(v.number()) }),
  v.object({ kind: v.literal('error'), message: v.string() }),
  v.object({ kind: v.literal('closed') }),
]);

export type ConnectionState =
  | { kind: 'idle' }
  | { kind: 'connecting' }
  | { kind: 'open'; handle: string; connectionId: string }
  | { kind: 'refused'; status: number }
  | { kind: 'ended'; interrupted: boolean };

// One message posted and what the service answered.
export interface Exchange {
  seq: number;
  message: string;
  status: number | null;
  answer: string;
}

// What the window keeps: a few hundred events, the last exchanges.
export const eventLimit = 300;
export const exchangeLimit = 20;

export class WorkBuddySession {
  readonly state = signal<ConnectionState>({ kind: 'idle' });
  readonly events = signal<readonly StreamEvent[]>([]);
  readonly exchanges = signal<readonly Exchange[]>([]);
  // The text of the last "error" the stream reported.
  readonly streamError = signal<string | null>(null);
  private channel: Channel | null = null;
  private reader = new EventStreamReader();
  private nextExchange = 1;
  private nextRequestId = 1;

  constructor(private readonly host: Host) {}

  get handle(): string | null {
    const state = this.state.value;
    return state.kind === 'open' ? state.handle : null;
  }

  // Opens the agent's event stream; rejects with the host's error text.
  async connect(url: string, token: string): Promise<void> {
    if (this.handle) await this.disconnect();
    this.state.value = { kind: 'connecting' };
    this.reader = new EventStreamReader();
    this.streamError.value = null;
    const channel = this.host.bridge.openChannel((message) => this.receive(channel, message));
    this.channel = channel;
    try {
      const opened = await this.host.call('workbuddy_acp_open', { url, token, onEvent: channel });
      if (opened.handle === null || opened.connectionId === null) {
        this.dropChannel(channel);
        this.state.value = { kind: 'refused', status: opened.status };
        return;
      }
      // The stream may have ended before its answer came.
      if (this.channel === channel) this.state.value = { kind: 'open', handle: opened.handle, connectionId: opened.connectionId };
    } catch (reason) {
      this.dropChannel(channel);
      this.state.value = { kind: 'idle' };
      throw reason;
    }
  }

  async disconnect(): Promise<void> {
    const handle = this.handle;
    if (this.channel) this.dropChannel(this.channel);
    this.state.value = { kind: 'idle' };
    if (handle) await this.host.call('workbuddy_acp_close', { handle });
  }

  // A prompt as the agent protocol's request.
  promptMessage(text: string): string {
    return JSON.stringify({ jsonrpc: '2.0', id: this.nextRequestId++, method: 'session/prompt', params: { prompt: [{ type: 'text', text }] } });
  }

  // Posts one JSON-RPC message; the service's answer is kept with it, whatever its status.
  async send(message: string): Promise<WorkBuddyHttpResult> {
    const handle = this.handle;
    if (!handle) throw new Error('not connected');
    const seq = this.nextExchange++;
    this.exchanges.value = keepNewest(this.exchanges.value, [{ seq, message, status: null, answer: '' }], exchangeLimit);
    try {
      const answer = await this.host.call('workbuddy_acp_post', { handle, body: message });
      this.settle(seq, answer.status, answer.body);
      return answer;
    } catch (reason) {
      this.settle(seq, null, reason instanceof Error ? reason.message : String(reason));
      throw reason;
    }
  }

  clearEvents(): void {
    this.events.value = [];
  }

  private settle(seq: number, status: number | null, answer: string) {
    this.exchanges.value = this.exchanges.value.map((exchange) => (exchange.seq === seq ? { ...exchange, status, answer } : exchange));
  }

  private receive(channel: Channel, raw: unknown): void {
    if (channel !== this.channel) return;
    const message = v.safeParse(StreamMessage, raw);
    if (!message.success) return;
    const read = message.output;
    if (read.kind === 'chunk') {
      this.events.value = keepNewest(this.events.value, this.reader.push(Uint8Array.from(read.bytes)), eventLimit);
    } else if (read.kind === 'error') {
      this.streamError.value = read.message;
    } else {
      this.events.value = keepNewest(this.events.value, this.reader.end(), eventLimit);
      this.dropChannel(channel);
      this.state.value = { kind: 'ended', interrupted: this.streamError.value !== null };
    }
  }

  private dropChannel(channel: Channel): void {
    channel.close();
    if (this.channel === channel) this.channel = null;
  }
}

// One session per window's host, kept while the page lives.
const sessions = new WeakMap<Host, WorkBuddySession>();
export function sessionOf(host: Host): WorkBuddySession {
  let session = sessions.get(host);
  if (!session) {
    session = new WorkBuddySession(host);
    sessions.set(host, session);
  }
  return session;
}

// The file name an artifact's address suggests.
export function artifactName(url: string): string {
  try {
    const last = new URL(url).pathname.split('/').filter((part) => part !== '').pop();
    const name = last ? decodeURIComponent(last) : '';
    return /^[^\\/:*?"<>|\0]+$/.test(name) && name !== '.' && name !== '..' ? name : 'artifact';
  } catch {
    return 'artifact';
  }
}

// Addresses the host may reach: https only (it checks the service's hosts itself).
export function isHttpsUrl(text: string): boolean {
  try {
    return new URL(text.trim()).protocol === 'https:';
  } catch {
    return false;
  }
}
