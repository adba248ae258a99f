// Hooks that tie host events, channels and loaded data to a component's life: whatever a
// component opens is released when it unmounts, and answers that arrive later are dropped.
import { signal, type Signal } from '@preact/signals';
import { useCallback, useEffect, useMemo, useRef } from 'preact/hooks';
import type { Unlisten } from '../host/bridge';
import { readEvent, type EventName, type EventPayload } from '../host/events';
import { bridgeStrings } from '../host/strings';
import type { Channel } from '../host/values';
import { useWindow } from './window_context';

// Calls `handler` with each payload of `event` while the component is mounted. A payload that
// does not fit the event's schema is reported to the user instead.
export function useHostEvent<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): void {
  const { host, notices } = useWindow();
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let stop: Unlisten | undefined;
    let released = false;
    const deliver = (payload: unknown) => {
      const reading = readEvent(event, payload);
      if (reading.ok) latest.current(reading.value);
      else notices.error(bridgeStrings.unreadableEvent(event, reading.detail));
    };
    host.bridge.listen(event, deliver).then(
      (unlisten) => {
        // Unmounted before the host confirmed the listener: stop it at once.
        if (released) unlisten();
        else stop = unlisten;
      },
      () => undefined,
    );
    return () => {
      released = true;
      stop?.();
    };
  }, [host, notices, event]);
}

// Opens channels for commands that stream; every channel still open is closed on unmount.
export function useChannels(): (onMessage: (message: unknown) => void) => Channel {
  const { host } = useWindow();
  const open = useRef(new Set<Channel>());
  useEffect(() => {
    const channels = open.current;
    return () => {
      for (const channel of channels) channel.close();
      channels.clear();
    };
  }, []);
  return useCallback(
    (onMessage) => {
      const channel = host.bridge.openChannel(onMessage);
      const close = channel.close.bind(channel);
      const tracked: Channel = {
        id: channel.id,
        toJSON: () => channel.toJSON(),
        close: () => {
          open.current.delete(tracked);
          close();
        },
      };
      open.current.add(tracked);
      return tracked;
    },
    [host],
  );
}

export type ResourceStatus = 'loading' | 'ready' | 'failed';

export interface Resource<T> {
  value: Signal<T | undefined>;
  status: Signal<ResourceStatus>;
  refresh(): Promise<void>;
}

// Data a view shows: loaded on mount and on refresh. A failed load keeps what was shown before;
// an older load that ends after a newer one is ignored, as is any that ends after unmount.
export function useResource<T>(load: () => Promise<T | undefined>): Resource<T> {
  const state = useMemo(
    () => ({ value: signal<T | undefined>(undefined), status: signal<ResourceStatus>('loading') }),
    [],
  );
  const latestLoad = useRef(load);
  latestLoad.current = load;
  const generation = useRef(0);
  const mounted = useRef(false);

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    const value = await latestLoad.current();
    if (!mounted.current || mine !== generation.current) return;
    if (value !== undefined) {
      state.value.value = value;
      state.status.value = 'ready';
    } else if (state.value.value === undefined) {
      state.status.value = 'failed';
    }
  }, [state]);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    return () => {
      mounted.current = false;
    };
  }, [refresh]);

  return useMemo(() => ({ ...state, refresh }), [state, refresh]);
}
