// @vitest-environment jsdom
// The views against a fake host: validation beside the field, lists updated item by item,
// confirmation before anything is deleted, and never a blank view.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from '../../src/app';
import type { WindowLabel } from '../../src/route';
import { FakeBridge, type Answer } from '../support/fake_bridge';

afterEach(() => {
  cleanup();
  window.location.hash = '';
});

function open(label: WindowLabel, answers: Record<string, Answer>, hash = '') {
  window.location.hash = hash;
  const bridge = new FakeBridge(answers);
  render(<App label={label} bridge={bridge} />);
  return bridge;
}

// The calls of the view itself: the main window's frame also reads the live session for the tray
// and names the window.
const frameCommands = new Set(['live_translation_state', 'live_translation_update_tray', 'plugin:window|set_title']);
const viewCalls = (bridge: FakeBridge) => bridge.calls.filter((call) => !frameCommands.has(call.command));

const todo = (id: string, title: string, extra: Record<string, unknown> = {}) => ({
  id, title, completed: false, createdAt: '2026-01-01T00:00:00.000Z', ...extra,
});

describe('to-dos', () => {
  it('explains a blank title beside the field and calls nothing', async () => {
    const bridge = open('main', { todo_list: { value: [] } }, '#todos');
    await screen.findByText('Nothing to do.');
    fireEvent.submit(screen.getByLabelText('To-do title').closest('form')!);
    const title = screen.getByLabelText('To-do title');
    expect(title.getAttribute('aria-invalid')).toBe('true');
    expect(screen.getByRole('alert').textContent).toBe('Write a title for the to-do first.');
    expect(viewCalls(bridge).map((call) => call.command)).toEqual(['todo_list']);
  });

  it('updates the one item a save changed and keeps the others', async () => {
    const bridge = open('main', {
      todo_list: { value: [todo('todo:a', 'First'), todo('todo:b', 'Second')] },
      todo_save: { value: todo('todo:a', 'First', { completed: true }) },
    }, '#todos');
    await screen.findByText('Second');
    const second = screen.getByText('Second').closest('li');
    fireEvent.click(screen.getByLabelText('Done: First'));
    await waitFor(() => expect(screen.getByText('First').closest('li')?.className).toBe('todo done'));
    expect(screen.getByText('Second').closest('li')).toBe(second);
    expect(viewCalls(bridge).map((call) => call.command)).toEqual(['todo_list', 'todo_save']);
  });

  it('deletes only after the confirmation', async () => {
    const bridge = open('main', { todo_list: { value: [todo('todo:a', 'First')] }, todo_delete: { value: null } }, '#todos');
    fireEvent.click(await screen.findByLabelText('Delete First'));
    expect(viewCalls(bridge).map((call) => call.command)).toEqual(['todo_list']);
    await act(async () => void fireEvent.click(screen.getByText('Delete', { selector: '[role="alertdialog"] button' })));
    await waitFor(() => expect(screen.queryByText('First')).toBeNull());
    expect(viewCalls(bridge)[1]).toEqual({ command: 'todo_delete', args: { id: 'todo:a' } });
    await screen.findByText('Nothing to do.');
  });

  it('shows why the list is missing when the answer cannot be read', async () => {
    open('main', { todo_list: { value: 'nope' } }, '#todos');
    await screen.findByText('The to-dos could not be loaded.');
    expect(screen.getByRole('alert').textContent).toContain('could not read the answer to todo_list');
    expect(screen.getByLabelText('To-do title')).toBeTruthy();
  });
});

describe('recordings', () => {
  it('shows the empty state and no error while this build cannot list recordings', async () => {
    open('main', {});
    await screen.findByText('No recordings yet.');
    await waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(screen.queryByText('Refresh')).toBeNull();
  });
});

describe('chat bot', () => {
  const botState = (state: string) => ({ state, error: null, reason: null, updatedAt: '2026-12-01T00:00:00Z' });

  it('starts the bot, follows its live state and stops it', async () => {
    const bridge = open('main', {
      feishu_config_get: { value: { appId: 'cli_1', targetChatId: '', enabled: true, pushSummary: false, hasSecret: true } },
      feishu_state: { value: botState('disabled') },
      feishu_bot_start: { value: null },
      feishu_bot_stop: { value: botState('disabled') },
    }, '#bot');
    fireEvent.click(await screen.findByText('Start the bot'));
    await waitFor(() => expect(bridge.calls.map((call) => call.command)).toContain('feishu_bot_start'));
    await act(async () => bridge.emit('feishu-state', botState('online')));
    expect(screen.getByText('Status: Online')).toBeTruthy();
    fireEvent.click(screen.getByText('Stop the bot'));
    await screen.findByText('Start the bot');
    expect(screen.getByText('Status: Stopped')).toBeTruthy();
  });
});

describe('about', () => {
  it('shows the version and platform the host reports', async () => {
    open('about', { get_app_info: { value: { version: '2.0.1', build: 'abc123', platform: 'linux', sandboxed: false } } });
    await screen.findByText('Version 2.0.1');
    expect(screen.getByText('Linux')).toBeTruthy();
    expect(screen.getByText('abc123')).toBeTruthy();
    expect(screen.getByRole('img').getAttribute('alt')).toBe('Quarn logo');
  });

  const appInfo = { get_app_info: { value: { version: '2.0.1', build: null, platform: 'linux', sandboxed: false } } };
  const found = { rid: 3, version: '2.1.0', currentVersion: '2.0.1', date: '2026-12-01T00:00:00Z', body: 'Faster and kinder.' };

  it('finds an update, shows its notes and progress, installs it and restarts', async () => {
    const bridge = open('about', {
      ...appInfo,
      'plugin:updater|check': { value: found },
      'plugin:updater|download_and_install': { pending: true },
      'plugin:process|restart': { value: null },
    });
    fireEvent.click(await screen.findByText('Check for updates'));
    await screen.findByText('Version 2.1.0 is available (you have 2.0.1).');
    expect(screen.getByText('Faster and kinder.')).toBeTruthy();
    fireEvent.click(screen.getByText('Install and restart'));
    const install = bridge.calls.find((call) => call.command === 'plugin:updater|download_and_install')!;
    const args = install.args as { rid: number; onEvent: unknown };
    expect(args.rid).toBe(3);
    await act(async () => {
      bridge.sendOnChannel(args.onEvent, { event: 'Started', data: { contentLength: 4 * 1024 * 1024 } });
      bridge.sendOnChannel(args.onEvent, { event: 'Progress', data: { chunkLength: 1024 * 1024 } });
    });
    expect(screen.getByText('Downloading… 25% of 4.0 MB')).toBeTruthy();
    expect(screen.getByLabelText('Downloading the update').getAttribute('value')).toBe(String(1024 * 1024));
    expect((screen.getByText('Install and restart') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => bridge.settle('plugin:updater|download_and_install', null));
    await waitFor(() => expect(bridge.calls.map((call) => call.command)).toContain('plugin:process|restart'));
    expect(screen.getByText('Installed. Restarting Quarn…')).toBeTruthy();
    expect(bridge.channels.size).toBe(0);
  });

  it('says so when there is no update, and explains a refused one in plain words', async () => {
    open('about', { ...appInfo, 'plugin:updater|check': { value: null } });
    fireEvent.click(await screen.findByText('Check for updates'));
    await screen.findByText('Quarn is up to date.');
    cleanup();
    open('about', {
      ...appInfo,
      'plugin:updater|check': { value: found },
      'plugin:updater|download_and_install': { error: 'the update was refused: the package does not match its signature' },
    });
    fireEvent.click(await screen.findByText('Check for updates'));
    fireEvent.click(await screen.findByText('Install and restart'));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The update did not work: the update was refused: the package does not match its signature',
    );
    expect(screen.getByText('Install and restart')).toBeTruthy();
  });
});
