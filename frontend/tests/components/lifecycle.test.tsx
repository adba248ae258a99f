// @vitest-environment jsdom
// What a component opens (host events, channels, window listeners) is released when it unmounts,
// also when it unmounts before the host confirmed a listener.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import type { ComponentChildren } from 'preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from '../../src/app';
import { Host } from '../../src/host/commands';
import { useChannels, useHostEvent, useResource } from '../../src/ui/hooks';
import { WindowFrame } from '../../src/ui/window_frame';
import { FakeBridge } from '../support/fake_bridge';

afterEach(() => {
  cleanup();
  window.location.hash = '';
});

function Listening({ onPayload }: { onPayload: (payload: unknown) => void }) {
  useHostEvent('local-transcription-updated', onPayload);
  return <p>listening</p>;
}

function inWindow(bridge: FakeBridge, children: ComponentChildren) {
  return <WindowFrame host={new Host(bridge, 'main')} class="test">{children}</WindowFrame>;
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('host events', () => {
  it('deliver while mounted and are released on unmount', async () => {
    const bridge = new FakeBridge();
    const seen: unknown[] = [];
    const view = render(inWindow(bridge, <Listening onPayload={(payload) => seen.push(payload)} />));
    await settle();
    expect(bridge.listenerCount('local-transcription-updated')).toBe(1);
    const update = (id: string) => ({ id, title: `${id}.wav`, status: 'completed', error: null });
    bridge.emit('local-transcription-updated', update('r1'));
    act(() => view.unmount());
    bridge.emit('local-transcription-updated', update('r2'));
    expect(seen).toEqual([update('r1')]);
    expect(bridge.listenerCount('local-transcription-updated')).toBe(0);
  });

  it('report a payload that does not fit the event instead of delivering it', async () => {
    const bridge = new FakeBridge();
    const seen: unknown[] = [];
    render(inWindow(bridge, <Listening onPayload={(payload) => seen.push(payload)} />));
    await settle();
    act(() => bridge.emit('local-transcription-updated', { id: 'r1', status: 'completed', error: null }));
    expect(seen).toEqual([]);
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toContain('could not read a local-transcription-updated message (title: ');
  });

  it('are stopped at once when the host confirms them after the unmount', async () => {
    const bridge = new FakeBridge();
    bridge.holdListen = true;
    const view = render(inWindow(bridge, <Listening onPayload={() => undefined} />));
    act(() => view.unmount());
    bridge.releaseListens();
    await settle();
    expect(bridge.listenerCount('local-transcription-updated')).toBe(0);
  });
});

describe('channels', () => {
  it('still open are closed on unmount', async () => {
    const bridge = new FakeBridge();
    let open: ReturnType<typeof useChannels> | undefined;
    function Streaming() {
      open = useChannels();
      return null;
    }
    const view = render(inWindow(bridge, <Streaming />));
    const first = open!(() => undefined);
    open!(() => undefined);
    expect(JSON.stringify({ onEvent: first })).toBe(`{"onEvent":"__CHANNEL__:${first.id}"}`);
    first.close();
    expect(bridge.channels.size).toBe(1);
    act(() => view.unmount());
    expect(bridge.channels.size).toBe(0);
  });
});

describe('loaded data', () => {
  it('that arrives after the unmount is dropped', async () => {
    const bridge = new FakeBridge({ todo_list: { pending: true } });
    const shown = vi.fn();
    function Loading() {
      const host = new Host(bridge, 'main');
      const todos = useResource(() => host.call('todo_list'));
      shown(todos.value.value);
      return null;
    }
    const view = render(inWindow(bridge, <Loading />));
    act(() => view.unmount());
    bridge.settle('todo_list', [{ id: 't', title: 'late' }]);
    await settle();
    expect(shown).not.toHaveBeenCalledWith(expect.arrayContaining([expect.anything()]));
  });
});

describe('the main window', () => {
  it('releases the listeners of a view it leaves, and all of its own when it goes', async () => {
    const bridge = new FakeBridge({ local_transcription_list: { value: [] }, todo_list: { value: [] } });
    const removed = vi.spyOn(window, 'removeEventListener');
    const view = render(<App label="main" bridge={bridge} />);
    await settle();
    expect(bridge.listenerCount('local-transcription-updated')).toBe(1);
    expect(bridge.listenerCount('live-translation-tray-action')).toBe(1);

    fireEvent.click(screen.getByText('To-dos'));
    window.location.hash = '#todos';
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    await screen.findByText('Nothing to do.');
    expect(bridge.listenerCount('local-transcription-updated')).toBe(0);
    expect(bridge.listenerCount('live-translation-tray-action')).toBe(1);

    act(() => view.unmount());
    expect(bridge.listenerCount('live-translation-tray-action')).toBe(0);
    expect(removed).toHaveBeenCalledWith('hashchange', expect.any(Function));
    removed.mockRestore();
  });
});
