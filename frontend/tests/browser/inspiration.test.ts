// The inspirations view against the mock bridge: the empty state, a new note with a picked image,
// tags and a recorded memo (with its level meter), the memo's transcription with progress, the
// host's refusals in plain words, and a delete that asks first.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { calls, emit, useHarness } from './harness';

const harness = useHarness();

const argsOf = async (page: Page, command: string) => (await calls(page)).filter((call) => call.command === command).map((call) => call.args);

const stored = {
  id: 'inspiration:11111111-2222-4333-8444-555555555555',
  text: 'An older idea',
  tags: ['work', 'later'],
  createdAt: '2026-01-02T03:04:05.000Z',
  updatedAt: '2026-01-02T03:04:05.000Z',
  transcriptStatus: 'none',
  audio: { file: 'audio.wav', durationMs: 4000 },
  images: [{ file: 'img-1.png', width: 10, height: 20 }],
};

describe('the inspirations view', () => {
  it('says what to do while there are no notes', async () => {
    const page = await harness.open('#inspiration', { inspirations: [] });
    await page.locator('[data-view="inspiration"] h2', { hasText: 'Inspirations' }).waitFor();
    await page.locator('.empty-state', { hasText: 'No inspirations yet.' }).waitFor();
    await page.locator('[data-action="save"]').click();
    await page.locator('.field-error', { hasText: 'Write a text, add an image or record a memo first.' }).first().waitFor();
    expect(await argsOf(page, 'inspiration_save')).toEqual([]);
    await page.close();
  });

  it('saves a note with tags, a picked image and a recorded memo', async () => {
    const page = await harness.open('#inspiration', {
      inspirations: [],
      responses: { 'plugin:dialog|open': { value: '/home/u/Pictures/Sketch.PNG' } },
    });
    await page.locator('textarea[name="text"]').fill('  A new idea  ');
    await page.locator('input[name="tags"]').fill('work, idea, work');
    await page.locator('[data-action="pick-image"]').click();
    await page.locator('[data-staged="/data/inspirations/staging/pick-1.png"]').waitFor();
    expect(await argsOf(page, 'inspiration_stage_image_from_path')).toEqual([{ path: '/home/u/Pictures/Sketch.PNG' }]);

    await page.locator('[data-action="record-memo"]').click();
    await page.locator('[data-action="stop-memo"]').waitFor();
    await emit(page, 'inspiration-voice-event', { type: 'levels', level: 0.5, elapsedMs: 1500 });
    await page.locator('meter.level').waitFor();
    await page.waitForFunction(() => (document.querySelector('meter.level') as HTMLMeterElement).value === 0.5);
    await page.locator('[data-field="memo-elapsed"]', { hasText: 'Recording' }).waitFor();
    await page.locator('[data-action="stop-memo"]').click();
    await page.locator('[data-field="memo-ready"]', { hasText: 'Voice memo' }).waitFor();

    await page.locator('[data-action="save"]').click();
    await page.locator('.notice.info', { hasText: 'Inspiration saved.' }).waitFor();
    expect(await argsOf(page, 'inspiration_save')).toEqual([
      {
        inspiration: {
          text: '  A new idea  ',
          tags: ['work', 'idea'],
          pendingImages: [{ sourcePath: '/data/inspirations/staging/pick-1.png' }],
          pendingAudioPath: '/data/inspirations/capture-1/audio.wav',
          pendingAudioDurationMs: 2500,
        },
      },
    ]);
    const item = page.locator('li.inspiration').first();
    await item.locator('.inspiration-text', { hasText: 'A new idea' }).waitFor();
    expect(await item.locator('.tag').allTextContents()).toEqual(['work', 'idea']);
    await item.locator('audio[data-media]').waitFor({ state: 'attached' });
    await item.locator('img[data-file="img-1.png"]').waitFor({ state: 'attached' });
    expect(await page.locator('textarea[name="text"]').inputValue()).toBe('');
    await page.close();
  });

  it('shows a stored note and transcribes its memo with progress', async () => {
    const page = await harness.open('#inspiration', { inspirations: [stored], responses: { inspiration_transcribe: { hold: true } } });
    const item = page.locator(`li[data-id="${stored.id}"]`);
    await item.locator('.inspiration-text', { hasText: 'An older idea' }).waitFor();
    expect(await item.locator('audio').getAttribute('data-media')).toBe(stored.id);
    await item.locator('[data-action="transcribe"]').click();
    await item.locator('.progress', { hasText: 'Transcribing the memo' }).waitFor();
    await page.evaluate(() => (window as any).__mock.release('inspiration_transcribe'));
    await page.locator('.progress', { hasText: 'Transcribing' }).waitFor({ state: 'detached' });
    expect(await argsOf(page, 'inspiration_transcribe')).toEqual([{ id: stored.id }]);
    await page.close();
  });

  it('shows the host’s refusals in plain words', async () => {
    const page = await harness.open('#inspiration', {
      inspirations: [{ ...stored, transcriptStatus: 'unavailable', transcriptError: '本地 ASR 模型未安装，请先在设置中下载语音识别模型' }],
      responses: { inspiration_voice_start: { error: '未找到默认麦克风输入设备' } },
    });
    await page.locator('.transcript-status', { hasText: 'Not transcribed: 本地 ASR 模型未安装' }).waitFor();
    await page.locator('[data-action="record-memo"]').click();
    await page.locator('.notice.error', { hasText: '未找到默认麦克风输入设备' }).waitFor();
    expect(await page.locator('[data-action="record-memo"]').isEnabled()).toBe(true);
    await page.close();
  });

  it('ends a memo whose microphone failed', async () => {
    const page = await harness.open('#inspiration', { inspirations: [] });
    await page.locator('[data-action="record-memo"]').click();
    await page.locator('[data-action="stop-memo"]').waitFor();
    await emit(page, 'inspiration-voice-event', { type: 'error', message: '创建麦克风输入流失败：busy' });
    await page.locator('.notice.error', { hasText: '创建麦克风输入流失败：busy' }).waitFor();
    await page.locator('[data-action="record-memo"]').waitFor();
    await page.waitForFunction(() => (window as any).__mock.calls.some((call: { command: string }) => call.command === 'inspiration_voice_cancel'));
    await page.close();
  });

  it('deletes a note only after asking', async () => {
    const page = await harness.open('#inspiration', { inspirations: [stored] });
    const item = page.locator(`li[data-id="${stored.id}"]`);
    await item.locator('[data-action="delete"]').click();
    await page.locator('[role="alertdialog"]', { hasText: 'Delete this inspiration?' }).waitFor();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await item.waitFor({ state: 'detached' });
    expect(await argsOf(page, 'inspiration_delete')).toEqual([{ id: stored.id }]);
    await page.locator('.empty-state', { hasText: 'No inspirations yet.' }).waitFor();
    await page.close();
  });
});

describe('the inspirations cloud account', () => {
  it('binds with a token kept in the keyring, syncs with progress and unbinds', async () => {
    const page = await harness.open('#inspiration', { inspirations: [], responses: { inspiration_cloud_sync: { hold: true } } });
    await page.locator('[data-field="cloud"] summary').click();
    await page.locator('input[name="userId"]').fill('me');
    await page.locator('input[name="apiBase"]').fill('https://notes.example');
    await page.locator('input[name="token"]').fill('secret');
    await page.locator('[data-action="cloud-bind"]').click();
    await page.locator('[data-field="cloud-account"]', { hasText: 'Synced with me at https://notes.example' }).waitFor();
    expect(await page.evaluate(() => (window as any).__mock.secrets())).toEqual({ 'inspiration-cloud-token': 'secret' });
    await page.locator('[data-action="cloud-sync"]').click();
    await page.locator('.progress', { hasText: 'Syncing inspirations' }).first().waitFor();
    await page.evaluate(() => (window as any).__mock.release('inspiration_cloud_sync'));
    await page.locator('.progress', { hasText: 'Syncing' }).first().waitFor({ state: 'detached' });
    expect(await argsOf(page, 'inspiration_cloud_sync')).toEqual([{ token: 'secret' }]);
    await page.locator('[data-action="cloud-unbind"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('[data-field="cloud"] summary', { hasText: 'Cloud sync' }).waitFor();
    await page.close();
  });

  it('says when the service refused the token', async () => {
    const page = await harness.open('#inspiration', {
      inspirations: [],
      secrets: { 'inspiration-cloud-token': 'old' },
      responses: {
        inspiration_cloud_status: { value: { bound: true, userId: 'me', apiBase: 'https://n.example', pendingOps: 2, conflicts: 1, lastSyncAt: null, lastError: null, paused: true } },
        inspiration_cloud_sync: { value: { paused: 'auth', error: null, submitted: 0, deletedChanges: 0, conflicts: 0, pendingOps: 2 } },
      },
    });
    await page.locator('[data-field="cloud-state"]', { hasText: '2 waiting to be sent · 1 in conflict' }).waitFor();
    await page.locator('[data-field="cloud-paused"]', { hasText: 'Sync is paused' }).waitFor();
    await page.locator('[data-action="cloud-sync"]').click();
    await page.locator('.notice.error', { hasText: 'Sync is paused: the service refused the token.' }).waitFor();
    await page.close();
  });
});
