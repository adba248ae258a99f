// The sync view against the mock bridge: the vault with its move confirmed, WebDAV with the
// password only in the keyring command, the MCP endpoint whose token is copied but never shown,
// and meeting detection kept by the window and handed to the host at start.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { calls, emit, useHarness } from './harness';

const harness = useHarness();

const argsOf = async (page: Page, command: string) => (await calls(page)).filter((call) => call.command === command).map((call) => call.args);
const waitForCall = (page: Page, command: string, count = 1) =>
  page.waitForFunction(([name, n]) => (window as any).__mock.calls.filter((c: any) => c.command === name).length >= n, [command, count] as const);

const token = 'a'.repeat(32) + 'b'.repeat(32);
const webdav = { enabled: true, url: 'https://dav.example.com/dav/', username: 'ana', remotePath: 'Quarn', autoSync: false, allowSelfSigned: false, lastSyncAt: '2026-03-01T10:00:00.000Z', hasPassword: true };
const base = {
  vault_config_get: { value: { enabled: false, path: null } },
  vault_default_path: { value: '/home/u/Documents/Quarn知识库' },
  webdav_config_get: { value: webdav },
  desktop_mcp_get: { value: { enabled: false, port: 27125, token } },
  meeting_detector_get_state: { value: { enabled: false, phase: 'idle', app: null, meetingStartedAt: null } },
};

describe('the Markdown vault', () => {
  it('turns on with a chosen folder after confirming that the media moves', async () => {
    const page = await harness.open('#sync', {
      responses: { ...base, 'plugin:dialog|open': { value: '/home/u/Notes' }, vault_config_save: { value: { enabled: true, path: '/home/u/Notes' } } },
    });
    await page.locator('input[name="vault-enabled"]').check();
    await page.locator('input[name="vault-path"]').fill('');
    await page.locator('[data-action="save-vault"]').click();
    await page.locator('[data-part="vault"] .field-error', { hasText: 'Choose a folder first.' }).waitFor();
    await page.locator('[data-action="choose-vault"]').click();
    await page.waitForFunction(() => (document.querySelector('input[name="vault-path"]') as HTMLInputElement).value === '/home/u/Notes');
    expect((await argsOf(page, 'plugin:dialog|open'))[0]).toMatchObject({ options: { directory: true, defaultPath: '/home/u/Documents/Quarn知识库' } });
    await page.locator('[data-action="save-vault"]').click();
    const dialog = page.locator('[role="alertdialog"]');
    expect(await dialog.textContent()).toContain('move from “Quarn’s data folder” to “/home/u/Notes”');
    await dialog.locator('[data-action="confirm"]').click();
    await page.locator('.notice.info', { hasText: 'Settings saved.' }).waitFor();
    expect(await argsOf(page, 'vault_config_save')).toEqual([{ config: { enabled: true, path: '/home/u/Notes' } }]);
    await page.close();
  });
});

describe('WebDAV', () => {
  it('saves the settings with every stored member, the password only into the keyring, and tests what is typed', async () => {
    const page = await harness.open('#sync', {
      responses: { ...base, webdav_config_save: { value: webdav }, webdav_set_password: { value: null }, webdav_test_connection: { error: 'Authentication failed: check the username and app password' } },
    });
    const url = page.locator('input[name="webdav-url"]');
    await url.fill('ftp://nas');
    await page.locator('[data-action="save-webdav"]').click();
    await page.locator('[data-part="webdav"] .field-error', { hasText: 'Enter an address that starts with https:// or http://.' }).waitFor();
    await url.fill(' https://nas.local/dav ');
    await page.locator('input[name="webdav-password"]').fill('s3cret');
    expect(await page.locator('[data-action="sync-webdav"]').isDisabled()).toBe(true);
    await page.locator('[data-action="test-webdav"]').click();
    await page.locator('.notice.error', { hasText: 'Authentication failed: check the username and app password' }).waitFor();
    const expected = { ...webdav, url: 'https://nas.local/dav' };
    expect(await argsOf(page, 'webdav_test_connection')).toEqual([{ config: expected, password: 's3cret' }]);
    await page.locator('[data-action="save-webdav"]').click();
    await page.locator('.notice.info', { hasText: 'Settings saved.' }).waitFor();
    expect(await argsOf(page, 'webdav_config_save')).toEqual([{ config: expected }]);
    expect(await argsOf(page, 'webdav_set_password')).toEqual([{ password: 's3cret' }]);
    expect(await page.locator('input[name="webdav-password"]').inputValue()).toBe('');
    await page.close();
  });

  it('syncs with progress, applies settings the server won with, and shows the last sync', async () => {
    const page = await harness.open('#sync', {
      storage: { 'quarn.live.provider': JSON.stringify({ provider: 'direct', endpoint: 'wss://here', micDeviceId: 'mic-1' }) },
      responses: {
        ...base,
        webdav_sync_now: {
          hold: true,
          value: { pushed: 2, pulled: 1, deletions: 0, conflicts: 1, settingsApplied: true, settingsToApply: { exportedAt: 'x', live: { endpoint: 'wss://there', micDeviceId: 'other' } }, syncedAt: '2026-03-02T10:00:00.000Z' },
        },
      },
    });
    await page.locator('[data-field="last-sync"]', { hasText: 'Last sync' }).waitFor();
    await page.locator('[data-action="sync-webdav"]').click();
    await waitForCall(page, 'webdav_sync_now');
    await emit(page, 'webdav-sync-progress', { type: 'records', done: 1, total: 1, store: 'todos' });
    await page.locator('[data-field="last-sync"]', { hasText: 'Synced todos…' }).waitFor();
    const [args] = await argsOf(page, 'webdav_sync_now');
    expect(args).toMatchObject({ settingsBundle: { live: { provider: 'direct', endpoint: 'wss://here' } } });
    expect(JSON.stringify(args)).not.toContain('mic-1');
    await page.evaluate(() => (window as any).__mock.release('webdav_sync_now'));
    await page.locator('.notice.info', { hasText: 'Synced: 2 sent, 1 received, 1 changed on both sides (the newer kept).' }).waitFor();
    await page.locator('.notice.info', { hasText: 'Settings from the server were applied.' }).waitFor();
    const live = JSON.parse((await page.evaluate(() => localStorage.getItem('quarn.live.provider'))) ?? '{}');
    expect(live).toMatchObject({ endpoint: 'wss://there', micDeviceId: 'mic-1' });
    await page.close();
  });
});

describe('agent access (MCP)', () => {
  it('never shows the token, copies it and a ready client configuration, and turns the endpoint on', async () => {
    const page = await harness.open('#sync', {
      responses: { ...base, desktop_mcp_configure: { value: { enabled: true, port: 27125, token } } },
    });
    await page.locator('[data-part="mcp"]').waitFor();
    await page.evaluate(() =>
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text: string) => ((window as any).__copied = text) } }),
    );
    expect(await page.locator('body').textContent()).not.toContain(token);
    expect(await page.locator('input[name="mcp-port"]').inputValue()).toBe('27125');
    await page.locator('[data-action="copy-token"]').click();
    await page.waitForFunction((t) => (window as any).__copied === t, token);
    await page.locator('[data-action="copy-config"]').click();
    await page.waitForFunction(() => (window as any).__copied?.startsWith('{'));
    expect(JSON.parse(await page.evaluate(() => (window as any).__copied))).toEqual({
      mcpServers: { quarn: { type: 'http', url: 'http://127.0.0.1:27125/mcp', headers: { Authorization: `Bearer ${token}` } } },
    });
    await page.locator('input[name="mcp-enabled"]').check();
    await page.locator('[data-field="mcp-endpoint"]', { hasText: 'Endpoint: http://127.0.0.1:27125/mcp' }).waitFor();
    expect(await argsOf(page, 'desktop_mcp_configure')).toEqual([{ enabled: true, port: 27125, rotate: false }]);
    await page.close();
  });

  it("checks the port, shows the host's refusal, and makes a new token only after a confirmation", async () => {
    const page = await harness.open('#sync', { responses: { ...base, desktop_mcp_configure: { error: 'MCP port is already in use' } } });
    const port = page.locator('input[name="mcp-port"]');
    await port.fill('80');
    await port.press('Enter');
    await page.locator('[data-part="mcp"] .field-error', { hasText: 'Enter a port from 1024 to 65535.' }).waitFor();
    await port.fill('27126');
    await port.press('Enter');
    await page.locator('.notice.error', { hasText: 'MCP port is already in use' }).waitFor();
    await page.locator('[data-action="rotate-token"]').click();
    await page.locator('[role="alertdialog"] [data-action="cancel"]').click();
    expect(await argsOf(page, 'desktop_mcp_configure')).toEqual([{ enabled: false, port: 27126, rotate: false }]);
    await page.locator('[data-action="rotate-token"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await waitForCall(page, 'desktop_mcp_configure', 2);
    expect((await argsOf(page, 'desktop_mcp_configure'))[1]).toEqual({ enabled: false, port: 27126, rotate: true });
    await page.close();
  });
});

// A token the keyring lost (a new keyring, a moved data folder) is no dead end.
describe('agent access (MCP) whose settings cannot be used', () => {
  it('says so and makes a new token after a confirmation', async () => {
    const missing = 'The MCP token is missing from the keyring; make a new token to use MCP again';
    const page = await harness.open('#sync', {
      responses: {
        ...base,
        desktop_mcp_get: { error: missing },
        desktop_mcp_configure: { value: { enabled: false, port: 27125, token } },
      },
    });
    await page.locator('.notice.error', { hasText: missing }).waitFor();
    await page.locator('[data-field="mcp-unreadable"]').waitFor();
    await page.locator('[data-action="rotate-token"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('input[name="mcp-port"]').waitFor();
    expect(await argsOf(page, 'desktop_mcp_configure')).toEqual([{ enabled: false, port: 27125, rotate: true }]);
    await page.locator('.notice.info', { hasText: 'A new token is in force.' }).waitFor();
    await page.close();
  });
});

describe('meeting detection', () => {
  it('hands the applications and thresholds to the host, keeps them, and hands them over again at start', async () => {
    const page = await harness.open('#sync', { responses: { ...base, meeting_detector_set_config: { value: { enabled: true, phase: 'idle', app: null, meetingStartedAt: null } } } });
    const apps = page.locator('textarea[name="meeting-apps"]');
    expect(await apps.inputValue()).toContain('Zoom: zoom, ZoomWebinar');
    await apps.fill('Zoom: zoom\nnot an app');
    await page.locator('input[name="meetings-enabled"]').check();
    await page.locator('input[name="meeting-start"]').fill('0');
    await page.locator('[data-action="save-meetings"]').click();
    await page.locator('[data-part="meetings"] .field-error', { hasText: '“not an app” needs a name, a colon and at least one process name.' }).waitFor();
    await page.locator('[data-part="meetings"] .field-error', { hasText: 'Enter whole seconds from 1 to 3600.' }).waitFor();
    await apps.fill('Zoom: zoom\nJitsi: jitsi-meet, Jitsi Meet');
    await page.locator('input[name="meeting-start"]').fill('20');
    await page.locator('[data-action="save-meetings"]').click();
    await page.locator('.notice.info', { hasText: 'Settings saved.' }).waitFor();
    const config = {
      enabled: true,
      startDebounceSecs: 20,
      endGraceSecs: 90,
      apps: [
        { id: 'zoom', name: 'Zoom', processNames: ['zoom'] },
        { id: 'jitsi', name: 'Jitsi', processNames: ['jitsi-meet', 'Jitsi Meet'] },
      ],
    };
    expect(await argsOf(page, 'meeting_detector_set_config')).toEqual([{ config }]);
    const saved = await page.evaluate(() => localStorage.getItem('quarn.meetingDetector'));
    await page.close();

    const restarted = await harness.open('', { storage: { 'quarn.meetingDetector': saved ?? '' }, responses: { meeting_detector_set_config: { value: null } } });
    await waitForCall(restarted, 'meeting_detector_set_config');
    expect(await argsOf(restarted, 'meeting_detector_set_config')).toEqual([{ config }]);
    await restarted.close();
  });
});
