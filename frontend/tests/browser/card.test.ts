// The recording card view against the mock bridge's card: a machine without an adapter, a scan
// with its progress and the cards in the host's order, connecting and disconnecting, the
// manufacturer code that is sent but never shown, the live-feed switch, the card's errors, the
// battery and storage, the recorder, and the card's recordings with their downloads.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { calls, emit, useHarness } from './harness';

const harness = useHarness();

const argsOf = async (page: Page, command: string) => (await calls(page)).filter((call) => call.command === command).map((call) => call.args);

const discovered = (id: string, name: string, rssi: number | null) => ({
  id, name, rssi, deviceCode: 'QRC', protocolVersion: 24, sku: 'A1', hasStorage: true, hasMeetingRecording: true,
});
const cards = [
  discovered('C4:00:00:00:00:01', 'Card one', -40),
  discovered('C4:00:00:00:00:02', 'Card without signal', null),
  discovered('C4:00:00:00:00:03', 'Card far away', -70),
  discovered('C4:00:00:00:00:04', 'Card four', -40),
];

describe('the recording card view', () => {
  it('on a machine without an adapter says so at once and stays usable', async () => {
    const page = await harness.open('#card', { card: { adapter: false } });
    await page.locator('[data-view="card"] h2', { hasText: 'Recording card' }).waitFor();
    await page.locator('[data-field="bluetooth"]', { hasText: 'Quarn looks for a Bluetooth adapter when you scan.' }).waitFor();
    await page.locator('[data-action="scan"]').click();
    await page.locator('.notice.error', { hasText: '没有可用的蓝牙适配器 / No Bluetooth adapter available' }).waitFor();
    expect(await page.locator('[data-action="scan"]').isEnabled()).toBe(true);
    await page.locator('.empty-state', { hasText: 'Scan to find your card.' }).waitFor();
    await page.close();
  });

  it('scans with progress, lists the cards strongest first, and stops', async () => {
    const page = await harness.open('#card', { card: { cards } });
    await page.locator('[data-action="scan"]').click();
    await page.locator('.progress', { hasText: 'Scanning: keep the card near this computer' }).waitFor();
    await page.locator('[data-card]').nth(3).waitFor();
    const names = await page.locator('[data-card] .card-name').allTextContents();
    expect(names).toEqual(['Card one', 'Card four', 'Card far away', 'Card without signal']);
    expect(await page.locator('[data-card="C4:00:00:00:00:03"] .card-detail').textContent()).toBe('code QRC · -70 dBm');
    expect(await page.locator('[data-card="C4:00:00:00:00:02"] .card-detail').textContent()).toBe('code QRC · signal unknown');
    await page.locator('[data-action="stop-scan"]').click();
    await page.locator('[data-action="scan"]').waitFor();
    expect(await page.locator('.progress', { hasText: 'Scanning' }).count()).toBe(0);
    expect(await argsOf(page, 'recording_card_scan_stop')).toEqual([{}]);
    await page.close();
  });

  it('connects to a card as the scan listed it, shows it once paired, and disconnects', async () => {
    const page = await harness.open('#card', { card: { cards, device: { softwareVersion: '1.4.2', hardwareVersion: '2.1' } } });
    await page.locator('[data-action="scan"]').click();
    await page.locator('[data-card="C4:00:00:00:00:03"] [data-action="connect"]').click();
    await page.locator('.notice.info', { hasText: 'Connected to Card far away.' }).waitFor();
    expect(await argsOf(page, 'recording_card_connect')).toEqual([{ device: cards[2] }]);
    await page.locator('[data-field="card-firmware"]', { hasText: '1.4.2' }).waitFor();
    expect(await page.locator('[data-field="card-name"]').textContent()).toBe('Card far away');
    expect(await page.locator('[data-field="card-id"]').textContent()).toBe('C4:00:00:00:00:03');
    expect(await page.locator('[data-field="card-hardware"]').textContent()).toBe('2.1');
    await page.locator('[data-action="disconnect"]').click();
    await page.locator('.notice.info', { hasText: 'The card is disconnected.' }).waitFor();
    await page.locator('[data-field="saved-card"]', { hasText: 'Last card: Card far away' }).waitFor();
    await page.close();
  });

  it('shows the host’s refusal of a connect and the card’s own errors', async () => {
    const page = await harness.open('#card', {
      card: { cards },
      responses: { recording_card_connect: { error: '连接失败 / connect failed: timed out after 20 s' } },
    });
    await page.locator('[data-action="scan"]').click();
    await page.locator('[data-card="C4:00:00:00:00:01"] [data-action="connect"]').click();
    await page.locator('.notice.error', { hasText: '连接失败 / connect failed: timed out after 20 s' }).waitFor();
    expect(await page.locator('[data-card="C4:00:00:00:00:01"] [data-action="connect"]').isEnabled()).toBe(true);
    await emit(page, 'recording-card-event', { type: 'connection', connected: false, reason: '厂商码未设置，请先输入厂商码 / manufacturer code not set' });
    await emit(page, 'recording-card-event', { type: 'error', message: '厂商码未设置，请先输入厂商码 / manufacturer code not set' });
    await page.locator('.notice.error', { hasText: '厂商码未设置，请先输入厂商码 / manufacturer code not set' }).waitFor();
    await page.close();
  });

  it('sends the manufacturer code to the host and never shows it again', async () => {
    const page = await harness.open('#card', { card: {} });
    const input = page.locator('input[name="card-code"]');
    expect(await input.getAttribute('type')).toBe('password');
    await page.locator('[data-part="card-settings"] .field-hint', { hasText: 'No code is stored yet' }).waitFor();
    await page.locator('[data-action="save-code"]').click();
    await page.locator('[data-part="card-settings"] .field-error', { hasText: 'Type the code first.' }).waitFor();
    await input.fill(' 428617 ');
    await page.locator('[data-action="save-code"]').click();
    await page.locator('.notice.info', { hasText: 'The code is stored.' }).waitFor();
    expect(await argsOf(page, 'recording_card_set_manufacturer_code')).toEqual([{ code: ' 428617 ' }]);
    expect(await input.inputValue()).toBe('');
    await page.locator('[data-part="card-settings"] .field-hint', { hasText: 'A code is stored' }).waitFor();
    expect(await page.content()).not.toContain('428617');

    await page.locator('[data-action="remove-code"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('.notice.info', { hasText: 'The code is removed.' }).waitFor();
    expect((await argsOf(page, 'recording_card_set_manufacturer_code'))[1]).toEqual({ code: '' });
    await page.locator('[data-part="card-settings"] .field-hint', { hasText: 'No code is stored yet' }).waitFor();
    await page.close();
  });

  it('turns the live feed off and on', async () => {
    const page = await harness.open('#card', { card: { liveFeedEnabled: true } });
    const feed = page.locator('input[name="card-live-feed"]');
    await feed.waitFor();
    expect(await feed.isChecked()).toBe(true);
    await feed.uncheck();
    await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'recording_card_set_live_feed'));
    expect(await argsOf(page, 'recording_card_set_live_feed')).toEqual([{ enabled: false }]);
    await page.waitForFunction(() => !(document.querySelector('input[name="card-live-feed"]') as HTMLInputElement).checked);
    await page.close();
  });

  const files = [
    { sn: 1, name: '1765700000', size: 200000, scene: 1, startTimestamp: 1765700000, endTimestamp: 1765700020, crc: 'c001', frameBytes: 80 },
    { sn: 2, name: '1765703600', size: 450000, scene: 1, startTimestamp: 1765703600, endTimestamp: 1765703645, crc: 'c002', frameBytes: 80 },
  ];
  const connected = async (config: Record<string, unknown>) => {
    const page = await harness.open('#card', { card: { cards, ...config } });
    await page.locator('[data-action="scan"]').click();
    await page.locator('[data-card="C4:00:00:00:00:01"] [data-action="connect"]').click();
    await page.locator('.notice.info', { hasText: 'Connected to Card one.' }).waitFor();
    return page;
  };

  it('shows battery and storage and drives the recorder through its states', async () => {
    const page = await connected({ battery: { left: 80, right: 75, main: 100 }, memory: { freeKb: 3145728, totalKb: 4194304 } });
    await page.locator('[data-field="card-battery"]', { hasText: 'left 80% · right 75% · case 100%' }).waitFor();
    expect(await page.locator('[data-field="card-memory"]').textContent()).toBe('3.0 GB free of 4.0 GB');
    await page.locator('[data-field="record-status"]', { hasText: 'Not recording' }).waitFor();
    await page.locator('select[name="card-mode"]').selectOption('media');
    await page.locator('[data-action="record-start"]').click();
    await page.locator('[data-field="record-status"]', { hasText: 'Recording (Media)' }).waitFor();
    await emit(page, 'recording-card-event', { type: 'level', level: 0.42, elapsedMs: 200 });
    await page.waitForFunction(() => (document.querySelector('[data-field="card-level"]') as HTMLMeterElement | null)?.value === 0.42);
    await page.locator('[data-action="record-pause"]').click();
    await page.locator('[data-field="record-status"]', { hasText: 'Paused (Media)' }).waitFor();
    expect(await page.locator('[data-field="card-level"]').count()).toBe(0);
    await page.locator('[data-action="record-resume"]').click();
    await page.locator('[data-action="record-mark"]').click();
    await page.locator('.notice.info', { hasText: 'The card marked this moment.' }).waitFor();
    await page.locator('[data-action="record-stop"]').click();
    await page.locator('[data-field="record-status"]', { hasText: 'Not recording' }).waitFor();
    const actions = (await argsOf(page, 'recording_card_record')).map((args) => (args as { action: string }).action);
    expect(actions).toEqual(['start', 'pause', 'resume', 'mark', 'stop']);
    expect((await argsOf(page, 'recording_card_record'))[0]).toEqual({ action: 'start', mode: 'media' });
    await page.close();
  });

  it('lists the recordings, downloads one with progress and opens it for transcription', async () => {
    const page = await connected({ files });
    await page.locator('.empty-state', { hasText: 'The card’s recordings are not read yet.' }).waitFor();
    await page.locator('[data-action="list-files"]').click();
    await page.locator('[data-file="1765703600"]').waitFor();
    expect(await page.locator('[data-file="1765700000"] .card-detail').textContent()).toBe('195 KB · 0:20');
    await page.locator('[data-file="1765703600"] [data-action="download"]').click();
    await page.locator('[data-field="downloaded"]', { hasText: '1765703600 is saved as' }).waitFor();
    const started = await argsOf(page, 'recording_card_download');
    expect(started).toEqual([{ sn: 2, name: '1765703600', size: 450000, frameBytes: 80, autoDelete: false }]);
    await page.locator('[data-action="transcribe"]').click();
    await page.locator('[data-view="transcribe"]').waitFor();
    expect(await page.locator('input[name="audio-path"]').inputValue()).toMatch(/recordings\/card\/C40000000001\/1765703600-2\.wav$/);
    expect(await argsOf(page, 'recording_card_transcribe_source')).toEqual([{ name: '1765703600', sn: 2, frameBytes: 80 }]);
    await page.close();
  });

  it('cancels a download and deletes a recording only once confirmed', async () => {
    const page = await connected({ files, stallDownload: true });
    await page.locator('[data-action="list-files"]').click();
    await page.locator('[data-file="1765700000"] [data-action="download"]').click();
    await page.locator('[data-part="transfer"] .progress', { hasText: 'Downloading 1765700000' }).waitFor();
    expect(await page.locator('[data-file="1765700000"] [data-action="delete"]').isDisabled()).toBe(true);
    await page.locator('[data-action="cancel-download"]').click();
    await page.locator('[data-part="transfer"]', { hasText: 'The download of 1765700000 was canceled.' }).waitFor();

    await page.locator('[data-file="1765700000"] [data-action="delete"]').click();
    await page.locator('[role="alertdialog"]', { hasText: 'Delete 1765700000 from the card?' }).waitFor();
    await page.locator('[role="alertdialog"] [data-action="cancel"]').click();
    expect(await argsOf(page, 'recording_card_delete_file')).toEqual([]);
    await page.locator('[data-file="1765700000"] [data-action="delete"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('.notice.info', { hasText: '1765700000 is deleted from the card.' }).waitFor();
    await page.locator('[data-file="1765700000"]').waitFor({ state: 'detached' });
    expect(await argsOf(page, 'recording_card_delete_file')).toEqual([{ sn: 1, name: '1765700000' }]);
    await page.close();
  });
});
