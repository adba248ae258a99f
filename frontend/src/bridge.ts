// The one place that talks to the host's injected bridge. Everything else in the front end goes
// through the `Bridge` interface, so tests can hand in a mock and the host's transport can change
// without touching the views.

export type InvokeArgs = Record<string, unknown> | Uint8Array;
export type Unlisten = () => void;

export interface Bridge {
  invoke(command: string, args?: InvokeArgs, headers?: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  // A URL that <audio> and <img> can load for a local-media id.
  playableUrl(mediaId: string): Promise<string>;
}

// What the host injects into every page of its own (see docs/bridge.md).
interface InjectedBridge {
  invoke(command: string, args?: InvokeArgs, headers?: Record<string, string>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<unknown>;
  unlisten?(event: string, id: unknown): Promise<void> | void;
  emit(event: string, payload?: unknown): Promise<void>;
  mediaUrl?(mediaId: string): string | Promise<string>;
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

export function localMediaUrl(mediaId: string): string {
  return `local-media://localhost/${encodeMediaId(mediaId)}`;
}

// The id and an optional asset name are separated by the one "/" that stays unencoded.
export function encodeMediaId(mediaId: string): string {
  const slash = mediaId.indexOf('/');
  if (slash < 0) return encodeURIComponent(mediaId);
  return `${encodeURIComponent(mediaId.slice(0, slash))}/${encodeURIComponent(mediaId.slice(slash + 1))}`;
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
    async listen(event, handler) {
      const id = await injected.listen(event, handler);
      if (typeof id === 'function') return id as Unlisten;
      return () => void injected.unlisten?.(event, id);
    },
    emit: (event, payload) => injected.emit(event, payload),
    async playableUrl(mediaId) {
      return injected.mediaUrl ? await injected.mediaUrl(mediaId) : localMediaUrl(mediaId);
    },
  };
}

// Without a host (the page opened in a plain browser) every call fails with a clear text.
function missingBridge(): Bridge {
  const fail = async () => {
    throw new CommandError('', 'The Quarn host is not reachable from this page');
  };
  return {
    invoke: fail,
    listen: async () => () => undefined,
    emit: fail,
    playableUrl: async (mediaId) => localMediaUrl(mediaId),
  };
}

export function hostBridge(): Bridge {
  const injected = window.__QUARN__;
  return injected ? wrapInjected(injected) : missingBridge();
}
