// Each window label shows its own page; the main window's title bar drives the window commands.
import { describe, expect, it } from 'vitest';
import { calls, commandsCalled, useHarness } from './harness';

const harness = useHarness();

const appInfo = { value: { version: '1.2.3', build: null, platform: 'linux', sandboxed: false } };

describe('routing on ?window=', () => {
  it.each([
    ['', 'main', 'recordings'],
    ['?window=main', 'main', 'recordings'],
    ['?window=about', 'about', 'about'],
    ['?window=feedback', 'feedback', 'feedback'],
    ['?window=recording-island', 'recording-island', 'recording-island'],
    ['?window=live-subtitles', 'live-subtitles', 'live-subtitles'],
    ['?window=unknown', 'main', 'recordings'],
  ])('%s shows the %s window', async (search, label, view) => {
    const page = await harness.open(search, { responses: { get_app_info: appInfo } });
    await page.locator(`[data-view="${view}"]`).waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.window)).toBe(label);
    expect(await page.locator('.title-bar').count()).toBe(label === 'main' ? 1 : 0);
    await page.close();
  });

  it('about shows the version from get_app_info', async () => {
    const page = await harness.open('?window=about', { responses: { get_app_info: appInfo } });
    await page.locator('[data-field="version"]', { hasText: 'Version 1.2.3' }).waitFor();
    expect(await commandsCalled(page)).toContain('get_app_info');
    await page.close();
  });

  it('the main window switches views by its navigation', async () => {
    const page = await harness.open('');
    await page.locator('[data-tab="todos"]').click();
    await page.locator('[data-view="todos"]').waitFor();
    await page.locator('[data-tab="storage"]').click();
    await page.locator('[data-view="storage"]').waitFor();
    expect(await commandsCalled(page)).toEqual(expect.arrayContaining(['todo_list', 'storage_usage']));
    await page.close();
  });
});

describe('title bar', () => {
  it('calls the window plug-in commands for the main window', async () => {
    const page = await harness.open('', { responses: {
      'plugin:window|set_title': { value: null },
      'plugin:window|minimize': { value: null },
      'plugin:window|toggle_maximize': { value: null },
      'plugin:window|close': { value: null },
      'plugin:window|start_dragging': { value: null },
    } });
    await page.locator('[data-action="minimize"]').click();
    await page.locator('[data-action="toggle_maximize"]').click();
    await page.locator('[data-action="close"]').click();
    await page.locator('[data-role="drag"]').dispatchEvent('mousedown', { button: 0, detail: 1 });
    await page.locator('[data-role="drag"]').dispatchEvent('dblclick');
    await page.waitForFunction(
      () => (window as any).__mock.calls.filter((c: any) => c.command.startsWith('plugin:window|')).length >= 6,
    );
    const windowCalls = (await calls(page)).filter((call) => call.command.startsWith('plugin:window|'));
    // The window names itself for the task switcher first.
    expect(windowCalls.shift()).toEqual({ command: 'plugin:window|set_title', args: { label: 'main', value: 'Quarn' } });
    expect(await page.title()).toBe('Quarn');
    expect(windowCalls).toEqual([
      { command: 'plugin:window|minimize', args: { label: 'main' } },
      { command: 'plugin:window|toggle_maximize', args: { label: 'main' } },
      { command: 'plugin:window|close', args: { label: 'main' } },
      { command: 'plugin:window|start_dragging', args: { label: 'main' } },
      { command: 'plugin:window|toggle_maximize', args: { label: 'main' } },
    ]);
    await page.close();
  });

  it('shows a refused window command as a message', async () => {
    const page = await harness.open('', { responses: {
      'plugin:window|minimize': { error: 'Command plugin:window|minimize not allowed by ACL' },
    } });
    await page.locator('[data-action="minimize"]').click();
    await page.locator('.notice.error', { hasText: 'Command plugin:window|minimize not allowed by ACL' }).waitFor();
    await page.close();
  });
});

describe('dialog windows', () => {
  const closes = (page: import('playwright-core').Page) =>
    calls(page).then((all) => all.filter((call) => call.command === 'plugin:window|close').map((call) => call.args));

  it.each([
    ['?window=about', '', [{ label: 'about' }]],
    ['?window=feedback', '', [{ label: 'feedback' }]],
    // A description not yet made into a report stays.
    ['?window=feedback', 'The recording stopped by itself.', []],
  ])('%s with %j typed closes on Escape as %j', async (search, typed, expected) => {
    const page = await harness.open(search, { responses: { get_app_info: appInfo, 'plugin:window|close': { value: null } } });
    await page.locator('[data-view]').first().waitFor();
    if (typed) await page.locator('textarea').fill(typed);
    await page.keyboard.press('Escape');
    if (expected.length > 0) await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'plugin:window|close'));
    expect(await closes(page)).toEqual(expected);
    await page.close();
  });
});
