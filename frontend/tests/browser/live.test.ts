// The tray's recording items reach the main window, which answers with the live-session commands.
import { describe, expect, it } from 'vitest';
import { calls, commandsCalled, emit, useHarness } from './harness';

const harness = useHarness();

describe('live-translation-tray-action', () => {
  it('start calls live_translation_start and shows why it cannot run yet', async () => {
    const page = await harness.open('');
    await page.locator('[data-view="home"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'start');
    await page.locator('.notice.error', { hasText: 'live_translation_start is not available in this build yet' }).waitFor();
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
    const page = await harness.open('?window=about', { responses: { get_app_info: { value: { version: '1' } } } });
    await page.locator('[data-field="version"]', { hasText: 'Version 1' }).waitFor();
    await emit(page, 'live-translation-tray-action', 'start');
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0))); // let any answer begin
    expect(await commandsCalled(page)).toEqual(['get_app_info']);
    await page.close();
  });
});

describe('live windows', () => {
  it('the subtitles window shows segment text as text', async () => {
    const page = await harness.open('?window=live-subtitles', {
      responses: { live_translation_state: { value: { state: 'recording' } } },
    });
    await page.locator('[data-field="live-state"]', { hasText: 'recording' }).waitFor();
    await emit(page, 'live-translation-event', { recognizedText: '<i>你好</i>', translatedText: 'hello' });
    expect(await page.locator('.subtitles li').textContent()).toBe('<i>你好</i> — hello');
    expect(await page.locator('.subtitles i').count()).toBe(0);
    await page.close();
  });
});
