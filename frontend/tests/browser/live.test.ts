// The tray's recording items reach the main window, which answers with the live-session commands.
import { describe, expect, it } from 'vitest';
import { calls, commandsCalled, emit, useHarness } from './harness';

const harness = useHarness();

const settings = {
  'quarn.live.provider': JSON.stringify({
    provider: 'direct', endpoint: 'wss://speech.example/v1', sourceLanguage: 'zh', targetLanguage: 'en',
    audioSources: ['mic', 'system'], micDeviceId: null, systemDeviceId: null,
  }),
};

describe('live-translation-tray-action', () => {
  it('start builds the request from the saved settings and the key in the keyring', async () => {
    const page = await harness.open('', {
      storage: settings,
      secrets: { quarn_live_provider_key: 'sk-123' },
      responses: { live_translation_start: { value: { state: 'connecting' } } },
    });
    await page.locator('[data-view="recordings"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'start');
    await page.locator('.notice.info', { hasText: 'Recording started.' }).waitFor();
    const start = (await calls(page)).find((call) => call.command === 'live_translation_start');
    const request = start?.args?.request as Record<string, unknown>;
    expect(request).toMatchObject({
      epoch: 1, sourceLanguage: 'zh', targetLanguage: 'en', audioSources: ['mic', 'system'],
      connections: [
        { source: 'mic', url: 'wss://speech.example/v1', provider: 'direct', apiKey: 'sk-123' },
        { source: 'system', url: 'wss://speech.example/v1', provider: 'direct', apiKey: 'sk-123' },
      ],
    });
    expect(String(request.sessionId)).toMatch(/^[A-Za-z0-9._-]{1,128}$/);
    // The key never lands in the page's storage.
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toContain('sk-123');
    await page.close();
  });

  it('start without settings shows the way to them instead of calling the host', async () => {
    const page = await harness.open('', { responses: { live_translation_show_main: { value: null } } });
    await page.locator('[data-view="recordings"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'start');
    await page.locator('.notice.error', { hasText: 'Set up the speech provider' }).waitFor();
    await page.locator('[data-view="live"]').waitFor();
    expect(await commandsCalled(page)).toContain('live_translation_show_main');
    expect(await commandsCalled(page)).not.toContain('live_translation_start');
    await page.close();
  });

  it('says quietly when this build cannot record', async () => {
    const page = await harness.open('', { storage: settings });
    await page.locator('[data-view="recordings"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'start');
    await page.locator('.notice.info', { hasText: 'Recording is not part of this build of Quarn yet.' }).waitFor();
    expect(await page.locator('.notice.error').count()).toBe(0);
    await page.close();
  });

  it.each([
    ['recording', 'live_translation_pause', 'Recording paused.'],
    ['paused', 'live_translation_resume', 'Recording resumed.'],
  ])('pause while %s calls %s', async (state, command, message) => {
    const page = await harness.open('', {
      storage: settings,
      responses: {
        live_translation_state: { value: { state, sessionId: 's1', epoch: 2 } },
        live_translation_pause: { value: null },
        live_translation_resume: { value: null },
      },
    });
    await page.locator('[data-view="recordings"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'pause');
    await page.locator('.notice.info', { hasText: message }).waitFor();
    expect(await commandsCalled(page)).toContain(command);
    if (command === 'live_translation_resume') {
      const resume = (await calls(page)).find((call) => call.command === command);
      expect(resume?.args).toMatchObject({ request: { sessionId: 's1', epoch: 3 } });
      expect((resume?.args?.request as { connections: unknown[] }).connections).toHaveLength(2);
    }
    await page.close();
  });

  it('stop calls live_translation_stop', async () => {
    const page = await harness.open('', { responses: { live_translation_stop: { value: null } } });
    await page.locator('[data-view="recordings"]').waitFor();
    await emit(page, 'live-translation-tray-action', 'stop');
    await page.locator('.notice.info', { hasText: 'Recording stopped' }).waitFor();
    await page.close();
  });

  it('the main window keeps the tray told of the recording state and time', async () => {
    const page = await harness.open('', {
      responses: {
        live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1, elapsedMs: 125_000 } },
        live_translation_update_tray: { value: null },
      },
    });
    await page.waitForFunction(() =>
      (window as any).__mock.calls.some((c: any) => c.command === 'live_translation_update_tray' && c.args.payload.recording),
    );
    const first = (await calls(page)).find((c) => c.command === 'live_translation_update_tray' && (c.args?.payload as any).recording);
    expect(first?.args?.payload).toMatchObject({ recording: true, paused: false });
    expect((first?.args?.payload as { elapsed_secs: number }).elapsed_secs).toBeGreaterThanOrEqual(125);
    await emit(page, 'live-translation-event', { type: 'state', snapshot: { state: 'paused', sessionId: 's1', epoch: 1, elapsedMs: 130_000 } });
    await page.waitForFunction(() =>
      (window as any).__mock.calls.some((c: any) => c.command === 'live_translation_update_tray' && c.args.payload.paused),
    );
    const paused = (await calls(page)).filter((c) => c.command === 'live_translation_update_tray').at(-1);
    expect(paused?.args?.payload).toEqual({ recording: true, paused: true, elapsed_secs: 130 });
    await emit(page, 'live-translation-event', { type: 'state', snapshot: { state: 'idle', sessionId: null, epoch: 0 } });
    await page.waitForFunction(() => {
      const updates = (window as any).__mock.calls.filter((c: any) => c.command === 'live_translation_update_tray');
      return !updates.at(-1).args.payload.recording;
    });
    const idle = (await calls(page)).filter((c) => c.command === 'live_translation_update_tray').at(-1);
    expect(idle?.args?.payload).toEqual({ recording: false, paused: false, elapsed_secs: 0 });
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

  // A session can record while no provider hears it: every live window says which stream failed
  // and why, and a stream that connects again clears its error.
  it.each([
    ['#live', false],
    ['?window=recording-island', true],
    ['?window=live-subtitles', true],
  ])('%s shows each stream\'s state and error', async (address, compact) => {
    const page = await harness.open(address, {
      responses: { live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1 } } },
    });
    await page.locator('[data-field="live-state"]', { hasText: 'Recording' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'streamState', source: 'mic', state: 'connecting', epoch: 1 });
    await emit(page, 'live-translation-event', { type: 'streamState', source: 'system', state: 'connected', epoch: 1 });
    await emit(page, 'live-translation-event', {
      type: 'error', source: 'mic', message: '实时翻译连接失败（第 1 次）：cannot connect to speech.example:443: Connection refused',
    });
    const mic = page.locator('[data-field="stream-health"] li[data-source="mic"]');
    await mic.locator('.stream-error', { hasText: 'Connection refused' }).waitFor();
    expect(await mic.locator('.stream-name').textContent()).toBe('Microphone');
    const system = page.locator('[data-field="stream-health"] li[data-source="system"]');
    if (compact) {
      expect(await system.count()).toBe(0);
    } else {
      expect(await mic.locator('.stream-state').textContent()).toBe('connecting…');
      expect(await system.locator('.stream-state').textContent()).toBe('connected');
    }
    await emit(page, 'live-translation-event', { type: 'error', source: null, message: '磁盘空间不足，录音已停止' });
    await page.locator('li[data-source="session"] .stream-error', { hasText: '磁盘空间不足' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'streamState', source: 'mic', state: 'connected', epoch: 1 });
    await page.locator('li[data-source="mic"] .stream-error').waitFor({ state: 'detached' });
    // A new session starts with nothing known of its streams.
    await emit(page, 'live-translation-event', { type: 'state', snapshot: { state: 'connecting', sessionId: 's2', epoch: 1 } });
    await page.locator('[data-field="stream-health"]').waitFor({ state: 'detached' });
    await page.close();
  });

  it('subtitles opened during a session show the lines it already has', async () => {
    const page = await harness.open('?window=live-subtitles', {
      responses: {
        live_translation_state: {
          value: { state: 'recording', sessionId: 's1', epoch: 1, segments: [segment('a', 'good morning', '早上好', { isFinal: true })] },
        },
      },
    });
    await page.locator('.subtitles li[data-id="a"] .translated', { hasText: '早上好' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'segment', segment: segment('b', 'next', '') });
    await page.locator('.subtitles li[data-id="b"]').waitFor();
    expect(await page.locator('.subtitles li').count()).toBe(2);
    await page.close();
  });

  it('a window that missed the start of a session catches up when its levels arrive', async () => {
    const page = await harness.open('?window=live-subtitles', {
      responses: { live_translation_state: { value: { state: 'idle', sessionId: null, epoch: 0 } } },
    });
    const state = page.locator('[data-field="live-state"]');
    await state.filter({ hasText: 'Not recording' }).waitFor();
    await page.evaluate((line) => {
      (window as any).__mockConfig.responses.live_translation_state = {
        value: { state: 'recording', sessionId: 's1', epoch: 1, elapsedMs: 3000, segments: [line] },
      };
    }, segment('a', 'good morning', '早上好', { isFinal: true }));
    await emit(page, 'live-translation-event', { type: 'levels', mic: 0.1, system: 0, elapsedMs: 3200 });
    await state.filter({ hasText: 'Recording' }).waitFor();
    await page.locator('.subtitles li[data-id="a"] .translated', { hasText: '早上好' }).waitFor();
    await page.close();
  });

  it('a saved session ends the Saving state; the save of an earlier session leaves a new one alone', async () => {
    const page = await harness.open('?window=live-subtitles', {
      responses: { live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1 } } },
    });
    const state = page.locator('[data-field="live-state"]');
    await state.filter({ hasText: 'Recording' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'state', snapshot: { state: 'stopping', sessionId: 's1', epoch: 1 } });
    await state.filter({ hasText: 'Saving…' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'completed', session: { sessionId: 's1', durationMs: 900 } });
    await state.filter({ hasText: 'Not recording' }).waitFor();

    await emit(page, 'live-translation-event', { type: 'state', snapshot: { state: 'recording', sessionId: 's2', epoch: 1 } });
    await state.filter({ hasText: 'Recording' }).waitFor();
    await emit(page, 'live-translation-event', { type: 'completed', session: { sessionId: 's1', durationMs: 900 } });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    expect(await state.textContent()).toBe('Recording');
    expect(await page.locator('.notice').count()).toBe(0);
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

  it('the island shows the elapsed time and pauses, stops, expands and opens Quarn', async () => {
    const page = await harness.open('?window=recording-island', {
      storage: settings,
      responses: {
        live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1, elapsedMs: 65_000 } },
        live_translation_pause: { value: null },
        live_translation_stop: { value: null },
        live_translation_expand_island: { value: null },
        live_translation_show_main: { value: null },
      },
    });
    await page.locator('[data-field="elapsed"]', { hasText: /^1:0[5-9]$/ }).waitFor();
    await emit(page, 'live-translation-event', { type: 'levels', mic: 0.1, system: 0, elapsedMs: 125_000 });
    await page.locator('[data-field="elapsed"]', { hasText: /^2:0[5-9]$/ }).waitFor();
    await page.locator('[data-action="pause"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'live_translation_pause'));
    await emit(page, 'live-translation-event', { type: 'state', snapshot: { state: 'paused', sessionId: 's1', epoch: 1, elapsedMs: 126_000 } });
    await page.locator('[data-action="pause"][aria-label="Resume"]').waitFor();
    const frozen = await page.locator('[data-field="elapsed"]').textContent();
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1200)));
    expect(await page.locator('[data-field="elapsed"]').textContent()).toBe(frozen);

    await page.locator('[data-action="expand"]').click();
    await page.locator('[data-action="expand"][aria-expanded="true"]').waitFor();
    await page.locator('[data-action="open-main"]').click();
    await page.locator('[data-action="stop"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'live_translation_stop'));
    const made = await calls(page);
    expect(made.find((c) => c.command === 'live_translation_expand_island')?.args).toEqual({ expand: true });
    expect(made.map((c) => c.command)).toContain('live_translation_show_main');
    await page.close();
  });
});

describe('live view of the main window', () => {
  const devices = {
    inputs: [{ id: 'mic-1', name: 'USB Mic', isDefault: true, isDefaultCommunications: false }],
    outputs: [{ id: 'spk-1', name: 'Speakers', isDefault: true, isDefaultCommunications: true }],
    defaultInput: 'mic-1',
    defaultOutput: 'spk-1',
  };
  const permissions = { microphone: 'granted', systemAudio: 'granted', calendar: 'unsupported', systemAudioRequired: true, restartRequired: false };

  it('saves the settings in the page and the key only in the keyring, then starts with them', async () => {
    const page = await harness.open('#live', {
      responses: {
        live_translation_audio_devices: { value: devices },
        live_translation_permissions: { value: permissions },
        live_translation_start: { value: { state: 'connecting' } },
      },
    });
    await page.locator('[data-view="live"]').waitFor();
    await page.locator('[data-field="permission"]', { hasText: 'Microphone access: granted' }).waitFor();
    await page.locator('input[name="endpoint"]').fill('http://speech.example');
    await page.locator('[data-action="save-settings"]').click();
    await page.locator('.field-error', { hasText: 'Enter a wss:// address' }).waitFor();

    await page.locator('input[name="endpoint"]').fill('wss://speech.example/v1');
    await page.locator('input[name="targetLanguage"]').fill('ja');
    await page.locator('input[name="source-system"]').uncheck();
    await page.locator('select[name="mic-device"]').selectOption('mic-1');
    await page.locator('input[name="key"]').fill('sk-secret');
    await page.locator('[data-action="save-key"]').click();
    await page.locator('.notice.info', { hasText: 'The key is kept in the system keyring.' }).waitFor();
    expect(await page.locator('input[name="key"]').inputValue()).toBe('');
    await page.locator('[data-action="save-settings"]').click();
    await page.locator('.notice.info', { hasText: 'Settings saved.' }).waitFor();
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(stored).toContain('wss://speech.example/v1');
    expect(stored).not.toContain('sk-secret');
    expect(await page.evaluate(() => (window as any).__mock.secrets())).toEqual({ quarn_live_provider_key: 'sk-secret' });

    await page.locator('[data-action="start"]').click();
    await page.locator('.notice.info', { hasText: 'Recording started.' }).waitFor();
    const start = (await calls(page)).find((c) => c.command === 'live_translation_start');
    expect(start?.args?.request).toMatchObject({
      targetLanguage: 'ja', audioSources: ['mic'], micDeviceId: 'mic-1',
      connections: [{ source: 'mic', url: 'wss://speech.example/v1', provider: 'direct', apiKey: 'sk-secret' }],
    });
    await page.close();
  });

  // Tencent signs its address with a SecretId and a SecretKey and takes the AppId in its path.
  it('sets up Tencent with its AppId, SecretId and SecretKey and starts with them', async () => {
    const page = await harness.open('#live', {
      responses: {
        live_translation_audio_devices: { value: devices },
        live_translation_permissions: { value: permissions },
        live_translation_start: { value: { state: 'connecting' } },
      },
    });
    await page.locator('[data-view="live"]').waitFor();
    await page.locator('select[name="provider"]').selectOption('tencent');
    await page.locator('input[name="endpoint"]').fill('wss://asr.example/asr/v2');
    await page.locator('input[name="source-system"]').uncheck();
    await page.locator('[data-action="save-settings"]').click();
    await page.locator('.field-error', { hasText: 'Enter the AppId' }).waitFor();
    await page.locator('input[name="appId"]').fill('1250000000');
    await page.locator('input[name="secret-id"]').fill('AKID-1');
    await page.locator('[data-action="save-secret-id"]').click();
    await page.locator('input[name="secret-key"]').fill('key-2');
    await page.locator('[data-action="save-secret-key"]').click();
    await page.waitForFunction(() => Object.keys((window as any).__mock.secrets()).length === 2);
    await page.locator('[data-action="save-settings"]').click();
    await page.locator('.notice.info', { hasText: 'Settings saved.' }).waitFor();
    expect(await page.evaluate(() => JSON.stringify({ ...localStorage }))).not.toMatch(/AKID-1|key-2/);

    await page.locator('[data-action="start"]').click();
    await page.locator('.notice.info', { hasText: 'Recording started.' }).waitFor();
    const start = (await calls(page)).find((c) => c.command === 'live_translation_start');
    expect((start?.args?.request as any).connections).toEqual([
      { source: 'mic', url: 'wss://asr.example/asr/v2/1250000000', provider: 'tencent', apiKey: null,
        extra: { secretId: 'AKID-1', secretKey: 'key-2' } },
    ]);
    await page.close();
  });

  it('drives a running session: time, pause, subtitles, the island and stop', async () => {
    const page = await harness.open('#live', {
      storage: { 'quarn.live.provider': JSON.stringify({ endpoint: 'wss://x.example' }) },
      responses: {
        live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1, elapsedMs: 3_000 } },
        live_translation_audio_devices: { value: devices },
        live_translation_permissions: { value: { ...permissions, microphone: 'denied' } },
        live_translation_open_privacy_pane: { value: null },
        live_translation_show_subtitles: { value: null },
        live_translation_hide_main: { value: null },
        live_translation_pause: { value: null },
        live_translation_stop: { value: null },
      },
    });
    await page.locator('.live-controls [data-field="elapsed"]', { hasText: /^0:0[3-9]$/ }).waitFor();
    await page.locator('[data-action="sound-settings"]').click();
    await page.locator('.live-controls [data-action="subtitles"]').click();
    await page.locator('.live-controls [data-action="subtitles"][aria-pressed="true"]').waitFor();
    await page.locator('[data-action="to-island"]').click();
    await page.locator('.live-controls [data-action="pause"]').click();
    await page.locator('.notice.info', { hasText: 'Recording paused.' }).waitFor();
    await page.locator('.live-controls [data-action="stop"]').click();
    await page.locator('.notice.info', { hasText: 'Recording stopped' }).waitFor();
    const made = await calls(page);
    expect(made.find((c) => c.command === 'live_translation_open_privacy_pane')?.args).toEqual({ kind: 'microphone' });
    expect(made.find((c) => c.command === 'live_translation_show_subtitles')?.args).toEqual({ show: true });
    expect(made.map((c) => c.command)).toEqual(expect.arrayContaining(['live_translation_hide_main', 'live_translation_pause', 'live_translation_stop']));
    await page.close();
  });
});
