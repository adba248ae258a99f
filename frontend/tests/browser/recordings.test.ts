// The recordings view against the mock bridge: the list (a thousand records, search, keyboard),
// a recording's page (players per track, segments that seek, speakers renamed, retry, delete)
// and the interrupted live sessions offered for recovery.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { calls, commandsCalled, emit, useHarness } from './harness';

const harness = useHarness();

const hostileText = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

const segment = (id: string, startMs: number, speakerId: string, text: string, extra: Record<string, unknown> = {}) => ({
  id, startMs, endMs: startMs + 2000, speakerId, speakerName: speakerId, rawSpeaker: 0, text, ...extra,
});

const meeting = {
  id: 'local:live:abc',
  title: 'Weekly planning',
  createdAt: '2026-01-02T03:04:05.000Z',
  updatedAt: '2026-01-02T04:00:00.000Z',
  durationMs: 65000,
  status: 'completed',
  engine: 'funasr',
  modelId: 'funasr-paraformer',
  transcriptText: 'Budget first',
  trackManifest: {
    tracks: [
      { id: 'mic', file: 'mic.wav', role: 'mic' },
      { id: 'system', file: 'system.wav', role: 'system' },
      { id: 'mic_processed', file: 'mic_processed.wav', role: 'mic' },
    ],
  },
  segments: [
    segment('s1', 0, 'spk-1', 'Budget first.'),
    segment('s2', 4000, 'spk-2', 'Then the hiring plan.'),
    segment('s3', 9000, 'spk-1', 'Agreed, next week.'),
  ],
};

// A thousand records, newest first, with a few words to search for.
const thousand = Array.from({ length: 1000 }, (_, i) => ({
  id: `local:${String(i).padStart(4, '0')}`,
  title: `Recording ${i}`,
  createdAt: new Date(Date.UTC(2026, 0, 1) - i * 3600_000).toISOString(),
  durationMs: 60_000 + i,
  status: i % 10 === 3 ? 'failed' : 'completed',
  transcriptText: i === 777 ? 'the quarterly budget of the lighthouse' : 'nothing special',
}));

const mediaIds = (page: Page) => page.evaluate(() => (window as any).__mock.mediaIds as string[]);
const argsOf = async (page: Page, command: string) => (await calls(page)).filter((call) => call.command === command).map((call) => call.args);

describe('the list', () => {
  it('shows each record with its status and length, outside text as text, and opens its page with a player per track', async () => {
    const page = await harness.open('', { transcriptions: [{ ...meeting, title: hostileText }] });
    const row = page.locator('.record-row[data-id="local:live:abc"]');
    await row.waitFor();
    expect(await row.locator('.record-title').textContent()).toBe(hostileText);
    expect(await row.locator('.record-details').textContent()).toContain('1:05');
    expect(await row.locator('.status').textContent()).toBe('Transcribed');
    expect(await page.locator('.records img, .records b').count()).toBe(0);
    expect(await mediaIds(page)).toEqual([]);

    await row.click();
    await page.locator('.recording[data-id="local:live:abc"]').waitFor();
    expect(await page.locator('.recording-title').textContent()).toBe(hostileText);
    expect(await page.evaluate(() => location.hash)).toBe('#recordings/local%3Alive%3Aabc');
    expect(await page.locator('.player-row .player-label').allTextContents()).toEqual(['Whole recording', 'Microphone', 'System audio', 'Microphone, cleaned']);
    expect(await mediaIds(page)).toEqual(['local:live:abc', 'local:live:abc/mic.wav', 'local:live:abc/system.wav', 'local:live:abc/mic_processed.wav']);
    expect(await page.locator('audio[data-media="local:live:abc/mic.wav"]').getAttribute('src')).toBe('blob:media/local%3Alive%3Aabc%2Fmic.wav');
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    await page.locator('[data-action="back"]').click();
    await page.locator('.record-row').waitFor();
    await page.close();
  });

  it('hides what needs a command the host does not bind yet, without an error', async () => {
    const page = await harness.open('');
    await page.locator('[data-view="recordings"] .empty-state', { hasText: 'No recordings yet.' }).waitFor();
    expect(await commandsCalled(page)).toContain('local_transcription_list');
    expect(await page.locator('.notice').count()).toBe(0);
    expect(await page.locator('[data-view="recordings"] [data-action="refresh"]').count()).toBe(0);
    await page.close();
  });

  it('says what to do next when there is nothing yet', async () => {
    const page = await harness.open('', { transcriptions: [] });
    const empty = page.locator('[data-view="recordings"] .empty-state', { hasText: 'No recordings yet.' });
    await empty.waitFor();
    expect(await empty.locator('a').evaluateAll((links) => links.map((a) => a.getAttribute('href')))).toEqual(['#transcribe', '#live']);
    await page.close();
  });

  it('turns a malformed answer into a notice and keeps the view', async () => {
    const page = await harness.open('', {
      responses: { local_transcription_list: { value: [{ id: 7, title: 'no id' }] } },
    });
    const notice = page.locator('.notice.error');
    await notice.waitFor();
    expect(await notice.textContent()).toContain('could not read the answer to local_transcription_list (0.id:');
    await page.locator('[data-view="recordings"] .empty-state', { hasText: 'could not be loaded' }).waitFor();
    await page.close();
  });

  it('loads the list again when the host reports a change', async () => {
    const page = await harness.open('', { responses: { local_transcription_list: { value: [] } } });
    await page.locator('[data-view="recordings"] .empty-state').waitFor();
    await emit(page, 'local-transcription-updated', { id: 'x', title: 'x', status: 'completed', error: null });
    await page.waitForFunction(
      () => (window as any).__mock.calls.filter((c: any) => c.command === 'local_transcription_list').length === 2,
    );
    await page.close();
  });

  it('renders only the rows in view of a thousand, and reaches every one by scrolling, searching and the keyboard', async () => {
    const page = await harness.open('', { transcriptions: thousand });
    await page.locator('.record-row[data-id="local:0000"]').waitFor();
    expect(await page.locator('.list-count').textContent()).toBe('1000 recordings');
    const rendered = await page.locator('.records li').count();
    expect(rendered).toBeGreaterThan(5);
    expect(rendered).toBeLessThan(40);
    expect(await page.locator('.records li').first().getAttribute('aria-setsize')).toBe('1000');

    await page.locator('.virtual-list').evaluate((box) => (box.scrollTop = box.scrollHeight));
    await page.locator('.record-row[data-id="local:0999"]').waitFor();
    expect(await page.locator('.records li').count()).toBeLessThan(40);

    await page.locator('.virtual-list').evaluate((box) => (box.scrollTop = 0));
    await page.locator('.record-row[data-id="local:0000"]').focus();
    await page.keyboard.press('End');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-id') === 'local:0999');
    await page.keyboard.press('ArrowUp');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-id') === 'local:0998');
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-id') === 'local:0000');

    const search = page.locator('input[name="search"]');
    await search.fill('LIGHTHOUSE budget');
    await page.locator('.list-count', { hasText: '1 of 1000 recordings' }).waitFor();
    expect(await page.locator('.record-row').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-id')))).toEqual(['local:0777']);
    await search.fill('recording 999');
    await page.locator('.record-row[data-id="local:0999"]').waitFor();
    expect(await page.locator('.record-row').count()).toBe(1);
    await search.fill('nowhere to be found');
    await page.locator('.empty-state', { hasText: 'No recording matches “nowhere to be found”.' }).waitFor();
    await search.press('Escape');
    await page.locator('.list-count', { hasText: '1000 recordings' }).waitFor();
    await page.close();
  });
});

describe("a recording's page", () => {
  it('lists the segments with speakers and times; a segment seeks the player it names', async () => {
    const page = await harness.open('#recordings/local%3Alive%3Aabc', { transcriptions: [meeting], playableMedia: true });
    const segments = page.locator('.segments li');
    await segments.first().waitFor();
    expect(await segments.locator('.segment-time').allTextContents()).toEqual(['0:00', '0:04', '0:09']);
    expect(await segments.locator('.segment-speaker').allTextContents()).toEqual(['spk-1', 'spk-2', 'spk-1']);
    await page.waitForFunction(() => [...document.querySelectorAll('audio')].every((audio) => audio.readyState >= 1));

    await segments.nth(2).locator('.segment-text').click();
    await page.waitForFunction(() => {
      const audio = document.querySelector<HTMLAudioElement>('audio[data-media="local:live:abc"]');
      return audio && Math.abs(audio.currentTime - 9) < 0.5;
    });
    await page.locator('.segments li.current[data-segment="s3"]').waitFor();

    // After the microphone track was played, segments seek that one.
    await page.locator('audio[data-media="local:live:abc/mic.wav"]').evaluate((audio: HTMLAudioElement) => audio.play());
    await segments.nth(1).locator('.segment-time').click();
    await page.waitForFunction(() => {
      const audio = document.querySelector<HTMLAudioElement>('audio[data-media="local:live:abc/mic.wav"]');
      return audio && Math.abs(audio.currentTime - 4) < 0.5;
    });
    await page.close();
  });

  it('renames a speaker everywhere it spoke, from the keyboard, and keeps the name', async () => {
    const page = await harness.open('#recordings/local%3Alive%3Aabc', { transcriptions: [meeting] });
    const speaker = page.locator('.speakers li[data-speaker="spk-1"]');
    await speaker.locator('[data-action="rename-speaker"]').click();
    const input = speaker.locator('input[name="speaker-name"]');
    await input.fill('   ');
    await input.press('Enter');
    await speaker.locator('.field-error', { hasText: 'Write a name first.' }).waitFor();
    await input.fill('Ana');
    await input.press('Enter');
    await page.locator('.notice.info', { hasText: 'Speaker renamed to Ana.' }).waitFor();
    expect(await page.locator('.segments .segment-speaker').allTextContents()).toEqual(['Ana', 'spk-2', 'Ana']);
    expect(await page.evaluate(() => localStorage.getItem('quarn.speakerNames.local:live:abc'))).toBe('{"spk-1":"Ana"}');

    // Escape leaves the name as it was.
    await page.locator('.speakers li[data-speaker="spk-2"] [data-action="rename-speaker"]').click();
    await page.locator('.speakers li[data-speaker="spk-2"] input').fill('Bo');
    await page.keyboard.press('Escape');
    expect(await page.locator('.speakers li[data-speaker="spk-2"] .speaker-name').textContent()).toBe('spk-2');
    await page.close();
  });

  it("saves a speaker's voice as a voiceprint, and shows the host's refusal", async () => {
    const page = await harness.open('#recordings/local%3Alive%3Aabc', {
      transcriptions: [meeting],
      responses: { local_transcription_create_voiceprint: { error: '本地声纹模型未安装，请先在设置中下载声纹模型' } },
    });
    await page.locator('.speakers li[data-speaker="spk-1"] [data-action="save-voiceprint"]').click();
    await page.locator('.notice.error', { hasText: '本地声纹模型未安装' }).waitFor();
    expect(await argsOf(page, 'local_transcription_create_voiceprint')).toEqual([
      { input: { sampleRecordId: 'local:live:abc', name: 'spk-1', sampleSegmentIds: ['s1', 's3'] } },
    ]);
    await page.close();
  });

  it('transcribes again, the whole after a confirmation or one track, with the arguments the host takes', async () => {
    const tracks = [...meeting.trackManifest.tracks, { id: 'system_processed', file: 'system_processed.wav', role: 'system' }];
    const page = await harness.open('#recordings/local%3Alive%3Aabc', {
      transcriptions: [{ ...meeting, trackManifest: { tracks } }],
      storage: { 'quarn.speakerNames.local:live:abc': '{"spk-1":"Ana"}' },
    });
    await page.locator('[data-action="retry"]').click();
    await page.locator('[role="alertdialog"] [data-action="cancel"]').click();
    expect(await argsOf(page, 'local_transcription_retry')).toEqual([]);
    await page.locator('[data-action="retry"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('.notice.info', { hasText: 'The transcription is finished.' }).waitFor();
    // The new transcript's speakers are not the old ones: their names go.
    expect(await page.evaluate(() => localStorage.getItem('quarn.speakerNames.local:live:abc'))).toBeNull();
    await page.locator('[data-action="retry-system"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.filter((c: any) => c.command === 'local_transcription_retry').length === 2);
    expect(await argsOf(page, 'local_transcription_retry')).toEqual([{ id: 'local:live:abc' }, { id: 'local:live:abc', options: { track: 'system' } }]);
    await page.close();
  });

  it("shows the host's error when a retry fails, and offers no track retry for a single file", async () => {
    const single = { ...meeting, id: 'local:f', trackManifest: null, status: 'failed', error: '转写被中断，请重试' };
    const page = await harness.open('#recordings/local%3Af', {
      transcriptions: [single],
      responses: { local_transcription_retry: { error: 'whisper-cli exited with status 1' } },
    });
    await page.locator('.recording-error', { hasText: 'The last transcription failed: 转写被中断，请重试' }).waitFor();
    // Without both cleaned tracks the host cannot transcribe one track alone.
    expect(await page.locator('[data-action^="retry-"]').count()).toBe(0);
    expect(await page.locator('.player-row').count()).toBe(1);
    await page.locator('[data-action="retry"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('.notice.error', { hasText: 'whisper-cli exited with status 1' }).waitFor();
    await page.close();
  });

  it('deletes only after a confirmation, then goes back to the list', async () => {
    const other = { ...meeting, id: 'local:other', title: 'Other' };
    const page = await harness.open('#recordings/local%3Alive%3Aabc', { transcriptions: [meeting, other] });
    await page.locator('[data-action="delete"]').click();
    const dialog = page.locator('[role="alertdialog"]');
    expect(await dialog.textContent()).toContain('“Weekly planning”, its transcript and its audio');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await commandsCalled(page)).not.toContain('local_transcription_delete');
    await page.locator('[data-action="delete"]').click();
    await dialog.locator('[data-action="confirm"]').click();
    await page.locator('.record-row[data-id="local:other"]').waitFor();
    expect(await page.locator('.record-row[data-id="local:live:abc"]').count()).toBe(0);
    expect(await argsOf(page, 'local_transcription_delete')).toEqual([{ id: 'local:live:abc' }]);
    await page.close();
  });

  it('says so when the recording no longer exists', async () => {
    const page = await harness.open('#recordings/local%3Agone', { transcriptions: [meeting] });
    await page.locator('.empty-state', { hasText: 'This recording no longer exists.' }).waitFor();
    await page.close();
  });
});

describe('interrupted live recordings', () => {
  const recoveries = [
    { sessionId: 'sess-2', title: 'Call with Ana', startedAt: '2026-03-02T09:00:00.000Z' },
    { sessionId: 'sess-1', title: hostileText, startedAt: '2026-03-01T09:00:00.000Z' },
  ];

  it('are offered for saving, which opens the saved recording, or for discarding after a confirmation', async () => {
    const page = await harness.open('', { transcriptions: [], recoveries });
    const offers = page.locator('[data-part="recoveries"] li');
    await offers.first().waitFor();
    expect(await offers.locator('.recovery-title').allTextContents()).toEqual(['Call with Ana', hostileText]);

    await offers.nth(1).locator('[data-action="discard"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-part="recoveries"] li').length === 1);
    expect(await argsOf(page, 'live_translation_discard_recovery')).toEqual([{ sessionId: 'sess-1' }]);

    await offers.first().locator('[data-action="recover"]').click();
    await page.locator('.recording[data-id="local:live:sess-2"]').waitFor();
    expect(await argsOf(page, 'live_translation_recover')).toEqual([{ sessionId: 'sess-2' }]);
    await page.locator('[data-action="back"]').click();
    await page.locator('.record-row[data-id="local:live:sess-2"]').waitFor();
    expect(await page.locator('[data-part="recoveries"]').count()).toBe(0);
    await page.close();
  });

  it("keep the offer and show the host's text when saving fails", async () => {
    const page = await harness.open('', {
      transcriptions: [],
      recoveries,
      responses: { live_translation_recover: { error: 'finish the active live translation before recovering another session' } },
    });
    await page.locator('[data-part="recoveries"] [data-action="recover"]').first().click();
    await page.locator('.notice.error', { hasText: 'finish the active live translation before recovering another session' }).waitFor();
    expect(await page.locator('[data-part="recoveries"] li').count()).toBe(2);
    await page.close();
  });
});
