// The one place that talks to the host's injected bridge. Everything else in the front end goes
// through the `Bridge` interface, so tests can hand in a mock and the host's transport can change
// without touching the views.

export type InvokeArgs = Record<string, unknown> | Uint8Array;
export type Unlisten = () => void;

export interface Bridge {
  invoke(command: string, args?: InvokeArgs, headers?: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  // A URL that <audio> can play and seek, for a local-media id.
  playableUrl(mediaId: string): string;
}

// What the host injects into every page of its own (docs/bridge.md).
export interface InjectedBridge {
  invoke(command: string, args?: InvokeArgs, headers?: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  // For media elements: the loopback media endpoint, since WebKit's player loads no custom scheme.
  mediaUrl(mediaId: string): string;
}

declare global {
  interface Window {
    __QUARN__?: InjectedBridge;
  }
}

// A rejected call carries the host's error text; keep exactly that text for the user.
export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, text: string) {
    super(text);
    this.name = 'CommandError';
    this.command = command;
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
    playableUrl: (mediaId) => injected.mediaUrl(mediaId),
  };
}

// Without a host (the page opened in a plain browser) every call fails with a clear text.
const noHostText = 'The Quarn host is not reachable from this page';
function missingBridge(): Bridge {
  return {
    invoke: async (command) => {
      throw new CommandError(command, noHostText);
    },
    listen: async () => () => undefined,
    playableUrl: () => {
      throw new CommandError('', noHostText);
    },
  };
}

export function hostBridge(): Bridge {
  const injected = window.__QUARN__;
  return injected ? wrapInjected(injected) : missingBridge();
}
