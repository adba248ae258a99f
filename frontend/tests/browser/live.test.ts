// The tray's recording items reach the main window, which answers with the live-session commands.
import { describe, expect, it } from 'vitest';
import { calls, commandsCalled, emit, useHarness } from './harness';

const harness = useHarness();

describe('live-translation-tray-action', () => {
  it('start calls live_translation_start and says quietly when this build cannot record', async () => {
    const page = await harness.open('');
    await page.locator('[data-view="home"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'start');
    await page.locator('.notice.info', { hasText: 'Recording is not part of this build of Quarn yet.' }).waitFor();
    expect(await page.locator('.notice.error').count()).toBe(0);
    const start = (await calls(page)).find((call) => call.command === 'live_translation_start');
    expect(start?.args?.request).toMatchObject({ epoch: 1, connections: [], audioSources: ['mic', 'system'] });
    expect(String((start?.args?.request as Record<string, unknown>).sessionId)).toMatch(/^[A-Za-z0-9._-]{1,128}$/);
    await page.close();
  });

  it.each([
    ['recording', 'live_translation_pause', 'Recording paused.'],
    ['paused', 'live_translation_resume', 'Recording resumed.'],
  ])('pause while %s calls %s', async (state, command, message) => {
    const page = await harness.open('', {
      responses: {
        live_translation_state: { value: { state, sessionId: 's1', epoch: 2 } },
        live_translation_pause: { value: null },
        live_translation_resume: { value: null },
      },
    });
    await page.locator('[data-view="home"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'pause');
    await page.locator('.notice.info', { hasText: message }).waitFor();
    expect(await commandsCalled(page)).toContain(command);
    if (command === 'live_translation_resume') {
      const resume = (await calls(page)).find((call) => call.command === command);
      expect(resume?.args).toEqual({ request: { sessionId: 's1', epoch: 3, connections: [] } });
    }
    await page.close();
  });

  it('stop calls live_translation_stop', async () => {
    const page = await harness.open('', { responses: { live_translation_stop: { value: null } } });
    await page.locator('[data-view="home"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'stop');
    await page.locator('.notice.info', { hasText: 'Recording stopped' }).waitFor();
    await page.close();
  });

  it('only the main window answers', async () => {
    const page = await harness.open('?window=about', {
      responses: { get_app_info: { value: { version: '1', build: null, platform: 'linux', sandboxed: false } } },
    });
    await page.locator('[data-field="version"]', { hasText: 'Version 1' }).waitFor();
    await emit(page, 'live-translation-tray-action', 'start');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))); // let any answer begin
    expect(await commandsCalled(page)).toEqual(['get_app_info']);
    await page.close();
  });
});

describe('live windows', () => {
  const segment = (id: string, recognizedText: string, translatedText: string, extra: Record<string, unknown> = {}) => ({
    id, sessionId: 's1', epoch: 1, source: 'mic', recognizedText, translatedText, startMs: 0, endMs: null,
    isFinal: false, providerStreamId: null, taskId: null, echoOf: null, speaker: null, ...extra,
  });

  it('the subtitles window shows segment text as text and refines a line in place', async () => {
    const page = await harness.open('?window=live-subtitles', {
      responses: { live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1 } } },
    });
    await page.locator('[data-field="live-state"]', { hasText: 'Recording' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'segment', segment: segment('a', '<i>你好</i>', '') });
    const line = page.locator('.subtitles li[data-id="a"]');
    await line.waitFor();
    await page.evaluate(() => ((window as any).__line = document.querySelector('.subtitles li[data-id="a"]')));
    await emit(page, 'live-translation-event', { type: 'segment', segment: segment('a', '<i>你好</i>', 'hello', { isFinal: true }) });
    await page.locator('.subtitles li.final .translated', { hasText: 'hello' }).waitFor();
    expect(await line.locator('.recognized').textContent()).toBe('<i>你好</i>');
    expect(await page.locator('.subtitles i').count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__line === document.querySelector('.subtitles li[data-id="a"]'))).toBe(true);

    // An echo of the system audio on the microphone is left out; a state event updates the line.
    await emit(page, 'live-translation-event', { type: 'segment', segment: segment('b', 'echo', '', { echoOf: 'x' }) });
    await emit(page, 'live-translation-event', { type: 'state', snapshot: { state: 'paused', sessionId: 's1', epoch: 1 } });
    await page.locator('[data-field="live-state"]', { hasText: 'Paused' }).waitFor();
    expect(await page.locator('.subtitles li').count()).toBe(1);
    await page.close();
  });

  it('reports a malformed live event and ignores kinds it does not show', async () => {
    const page = await harness.open('?window=recording-island');
    await page.locator('[data-field="live-state"]', { hasText: 'Not recording' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'levels', mic: 0.1, system: 0, elapsedMs: 200 });
    await emit(page, 'live-translation-event', { type: 'state', snapshot: { sessionId: 's1' } });
    await page.locator('.notice.error', { hasText: 'could not read a live-translation-event message (snapshot.state:' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'state', snapshot: { state: 'recording' } });
    await page.locator('.island[data-state="recording"] [data-field="live-state"]', { hasText: 'Recording' }).waitFor();
    expect(await page.locator('.notice').count()).toBe(1);
    await page.close();
  });
});
