// The one place that talks to the host's injected bridge (docs/bridge.md). Everything else goes
// through the `Bridge` interface, so tests hand in a mock and the transport can change without
// touching the views.
import { bridgeStrings } from './strings';
import type { Channel, RawBody } from './values';

export type InvokeArgs = Record<string, unknown> | RawBody;
export type Unlisten = () => void;

export interface Bridge {
  invoke(command: string, args?: InvokeArgs, headers?: Record<string, string>): Promise<unknown>;
  // Resolves once the host registered the handler; the function it gives stops it.
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  openChannel(onMessage: (message: unknown) => void): Channel;
  // A URL that <audio> can play and seek, for a local-media id.
  playableUrl(mediaId: string): string;
}

// What the host injects into every page of its own.
export interface InjectedBridge {
  invoke(command: string, args?: InvokeArgs, headers?: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown, meta: unknown) => void): Promise<Unlisten>;
  Channel: new (onMessage: (message: unknown) => void) => Channel;
  // For media elements: the loopback media endpoint, since WebKit's player loads no custom scheme.
  mediaUrl(mediaId: string): string;
}

declare global {
  interface Window {
    __QUARN__?: InjectedBridge;
  }
}

// A rejected call carries the host's error text, kept exactly for the user. `unavailable` marks
// a command that this build of the host does not bind yet.
export class CommandError extends Error {
  readonly command: string;
  readonly unavailable: boolean;
  constructor(command: string, text: string) {
    super(text);
    this.name = 'CommandError';
    this.command = command;
    this.unavailable = text === bridgeStrings.notAvailable(command);
  }
}

export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function wrapInjected(injected: InjectedBridge): Bridge {
  return {
    async invoke(command, args, headers) {
      try {
        return await injected.invoke(command, args ?? {}, headers);
      } catch (reason) {
        throw new CommandError(command, errorText(reason));
      }
    },
    // The host passes (payload, {event, id}); views want the payload alone.
    listen: (event, handler) => injected.listen(event, (payload) => handler(payload)),
    openChannel: (onMessage) => new injected.Channel(onMessage),
    playableUrl: (mediaId) => injected.mediaUrl(mediaId),
  };
}

// Without a host (the page opened in a plain browser) every call fails with a clear text.
function missingBridge(): Bridge {
  let nextChannel = 1;
  return {
    invoke: async (command) => {
      throw new CommandError(command, bridgeStrings.noHost);
    },
    listen: async () => () => undefined,
    openChannel: () => {
      const id = nextChannel++;
      return { id, close: () => undefined, toJSON: () => `__CHANNEL__:${id}` };
    },
    playableUrl: () => {
      throw new CommandError('', bridgeStrings.noHost);
    },
  };
}

export function hostBridge(): Bridge {
  const injected = window.__QUARN__;
  return injected ? wrapInjected(injected) : missingBridge();
}
