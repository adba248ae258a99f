// A `Bridge` for component tests: answers by command, records calls, and counts the listeners
// and channels that are open, so tests see what a component leaves behind.
import type { Bridge, Unlisten } from '../../src/host/bridge';
import { CommandError } from '../../src/host/bridge';
import { bridgeStrings } from '../../src/host/strings';
import type { Channel } from '../../src/host/values';

export type Answer = { value: unknown } | { error: string } | { pending: true };

export class FakeBridge implements Bridge {
  readonly calls: { command: string; args: unknown }[] = [];
  readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  readonly channels = new Set<Channel>();
  // Listening resolves only when released, to test a component that unmounts before that.
  holdListen = false;
  private readonly heldListens: (() => void)[] = [];
  private readonly pending = new Map<string, { resolve(value: unknown): void; reject(reason: unknown): void }>();
  private nextChannel = 1;
  private readonly channelReceivers = new Map<number, (message: unknown) => void>();

  constructor(private readonly answers: Record<string, Answer> = {}) {}

  invoke(command: string, args?: unknown): Promise<unknown> {
    this.calls.push({ command, args });
    const answer = this.answers[command] ?? { error: bridgeStrings.notAvailable(command) };
    if ('pending' in answer) return new Promise((resolve, reject) => this.pending.set(command, { resolve, reject }));
    if ('error' in answer) return Promise.reject(new CommandError(command, answer.error));
    return Promise.resolve(structuredClone(answer.value));
  }

  settle(command: string, value: unknown): void {
    this.pending.get(command)?.resolve(value);
    this.pending.delete(command);
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    const register = () => {
      if (!this.listeners.has(event)) this.listeners.set(event, new Set());
      const handlers = this.listeners.get(event)!;
      const own = (payload: unknown) => handler(payload);
      handlers.add(own);
      return () => void handlers.delete(own);
    };
    if (!this.holdListen) return Promise.resolve(register());
    return new Promise((resolve) => this.heldListens.push(() => resolve(register())));
  }

  releaseListens(): void {
    for (const release of this.heldListens.splice(0)) release();
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  openChannel(onMessage?: (message: unknown) => void): Channel {
    const id = this.nextChannel++;
    const channel: Channel = {
      id,
      close: () => {
        this.channels.delete(channel);
        this.channelReceivers.delete(id);
      },
      toJSON: () => `__CHANNEL__:${id}`,
    };
    this.channels.add(channel);
    if (onMessage) this.channelReceivers.set(id, onMessage);
    return channel;
  }

  // Delivers a message as the host would, to the channel passed as `reference` ("__CHANNEL__:<id>").
  sendOnChannel(reference: unknown, message: unknown): void {
    const id = Number(String(JSON.parse(JSON.stringify(reference))).replace('__CHANNEL__:', ''));
    this.channelReceivers.get(id)?.(message);
  }

  playableUrl(mediaId: string): string {
    return `blob:media/${encodeURIComponent(mediaId)}`;
  }
}
