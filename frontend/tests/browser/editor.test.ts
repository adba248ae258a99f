// The audio editor against the mock bridge: opened from a recording, the trim with its timeline
// and checked times, silence removal and voice enhancement, a replace after a confirmation, the
// merge of chosen recordings in order, the running edit with its cancel, ffmpeg's installation,
// and the host's refusals.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { calls, emit, useHarness } from './harness';

const harness = useHarness();

const interview = {
  id: 'local:interview',
  title: 'Interview <b>raw</b>',
  createdAt: '2026-01-03T10:00:00.000Z',
  durationMs: 90_000,
  status: 'completed',
  sourcePath: '/recordings/interview.wav',
  transcriptText: 'hello',
  segments: [],
};
const standup = { id: 'local:standup', title: 'Standup', createdAt: '2026-01-02T10:00:00.000Z', durationMs: 30_000, status: 'completed', sourcePath: '/r/standup.wav' };
const call = { id: 'local:call', title: 'Call', createdAt: '2026-01-01T10:00:00.000Z', durationMs: 45_000, status: 'completed', sourcePath: '/r/call.wav' };
const noAudio = { id: 'local:empty', title: 'No audio', createdAt: '2026-01-01T09:00:00.000Z', status: 'failed' };

const records = () => [interview, standup, call, noAudio].map((record) => ({ ...record }));
const editorHash = '#recordings/local%3Ainterview/edit';

const argsOf = async (page: Page, command: string) => (await calls(page)).filter((each) => each.command === command).map((each) => each.args);

async function openEditor(config: Record<string, unknown> = {}): Promise<Page> {
  const page = await harness.open(editorHash, { transcriptions: records(), playableMedia: true, ...config });
  await page.locator('.editor [data-action="trim"]').waitFor();
  return page;
}

describe('the editor', () => {
  it('opens from a recording that has audio, and not from one without', async () => {
    const page = await harness.open('#recordings/local%3Ainterview', { transcriptions: records() });
    const edit = page.locator('[data-action="edit-audio"]');
    await edit.waitFor();
    expect(await edit.getAttribute('aria-label')).toBe('Edit the audio of Interview <b>raw</b>');
    await edit.click();
    await page.locator('.editor[data-id="local:interview"]').waitFor();
    expect(await page.evaluate(() => location.hash)).toBe(editorHash);
    expect(await page.locator('.editor .recording-title').textContent()).toBe('Edit “Interview <b>raw</b>”');
    expect(await page.locator('.editor b').count()).toBe(0);
    await page.locator('.editor [data-action="back"]').click();
    await page.locator('.recording[data-id="local:interview"]').waitFor();

    await page.evaluate(() => (location.hash = '#recordings/local%3Aempty'));
    await page.locator('.recording[data-id="local:empty"]').waitFor();
    expect(await page.locator('[data-action="edit-audio"]').count()).toBe(0);
    await page.close();
  });

  it('trims the part between the checked times and opens the new recording', async () => {
    const page = await openEditor();
    // The recording's stored length sets the end and the sliders.
    expect(await page.locator('input[name="end"]').inputValue()).toBe('1:30');
    expect(await page.locator('input[name="end-slider"]').getAttribute('max')).toBe('90');
    await page.locator('input[name="start"]').fill('5');
    await page.locator('input[name="end"]').fill('1:15.5');
    expect(await page.locator('.selection-length').textContent()).toBe('Kept: 1:10.5');
    expect(await page.locator('input[name="start-slider"]').inputValue()).toBe('5');
    await page.locator('[data-action="trim"]').click();
    await page.locator('.recording[data-id="local:edit-2"]').waitFor();
    expect(await argsOf(page, 'audio_editor_trim')).toEqual([{ source: 'local:interview', startSec: 5, endSec: 75.5, outName: null, overwrite: false }]);
    expect(await page.locator('.notice').last().textContent()).toContain('Saved as the new recording “audio-edit-clip-');
    await page.close();
  });

  it('refuses times that do not make a part, without asking the host', async () => {
    const page = await openEditor();
    const cases: [string, string, string][] = [
      ['10', '10', 'The end must come after the start.'],
      ['20', '0:10', 'The end must come after the start.'],
      ['1:75', '1:20', 'Write a time like 75, 1:15 or 1:15.5.'],
      ['abc', '1:20', 'Write a time like 75, 1:15 or 1:15.5.'],
      ['2:00', '3:00', 'The recording is only 1:30 long.'],
      ['0', '', 'Write a time like 75, 1:15 or 1:15.5.'],
    ];
    for (const [start, end, message] of cases) {
      await page.locator('input[name="start"]').fill(start);
      await page.locator('input[name="end"]').fill(end);
      await page.locator('[data-action="trim"]').click();
      expect(await page.locator('.editor-part.trim .field-error').allTextContents()).toEqual([message]);
    }
    expect(await argsOf(page, 'audio_editor_trim')).toEqual([]);
    await page.close();
  });

  it('sets the selection from the sliders and the player, and plays only the selection', async () => {
    const page = await openEditor();
    await page.locator('input[name="start-slider"]').fill('12.5');
    expect(await page.locator('input[name="start"]').inputValue()).toBe('0:12.5');
    await page.locator('input[name="end-slider"]').fill('14');
    expect(await page.locator('input[name="end"]').inputValue()).toBe('0:14');
    await page.locator('audio.player').evaluate((audio: HTMLAudioElement) => (audio.currentTime = 3));
    await page.locator('[data-action="start-at-playhead"]').click();
    expect(await page.locator('input[name="start"]').inputValue()).toBe('0:03');
    await page.locator('[data-action="play-selection"]').click();
    expect(await page.locator('audio.player').evaluate((audio: HTMLAudioElement) => audio.currentTime)).toBeGreaterThanOrEqual(3);
    await page.close();
  });

  it('removes silences with the chosen values, or the host defaults for empty fields', async () => {
    const page = await openEditor();
    await page.locator('input[name="threshold"]').fill('-42.5');
    await page.locator('input[name="min-silence"]').fill('');
    await page.locator('input[name="padding"]').fill('x');
    await page.locator('[data-action="remove-silence"]').click();
    expect(await page.locator('.clean-up .field-error').allTextContents()).toEqual(['Write a number.']);
    await page.locator('input[name="padding"]').fill('0.1');
    await page.locator('input[name="out-name"]').fill('  quiet  ');
    await page.locator('[data-action="remove-silence"]').click();
    await page.locator('.recording[data-id="local:edit-2"]').waitFor();
    expect(await argsOf(page, 'audio_editor_remove_silence')).toEqual([
      { source: 'local:interview', thresholdDb: -42.5, minSilenceSec: null, paddingSec: 0.1, outName: 'quiet', overwrite: false },
    ]);
    await page.close();
  });

  it('replaces the recording’s audio only after a confirmation', async () => {
    const page = await openEditor();
    await page.locator('input[name="replace"]').check();
    await page.locator('[data-action="enhance"]').click();
    const dialog = page.locator('[role="alertdialog"]');
    expect(await dialog.textContent()).toContain('takes the place of the audio of “Interview <b>raw</b>”');
    await dialog.locator('[data-action="cancel"]').click();
    await dialog.waitFor({ state: 'detached' });
    expect(await argsOf(page, 'audio_editor_enhance_voice')).toEqual([]);

    await page.locator('[data-action="enhance"]').click();
    await dialog.locator('[data-action="confirm"]').click();
    await page.locator('.recording[data-id="local:interview"]').waitFor();
    expect(await argsOf(page, 'audio_editor_enhance_voice')).toEqual([{ source: 'local:interview', outName: null, overwrite: true }]);
    expect(await page.locator('.notice').last().textContent()).toContain('The audio of the recording was replaced.');
    await page.close();
  });

  it('merges this recording with the chosen ones in the chosen order, into a new recording', async () => {
    const page = await openEditor();
    const pick = page.locator('select[name="merge-pick"]');
    // Only recordings with audio are offered.
    expect(await pick.locator('option').allTextContents()).toEqual(['Choose a recording…', 'Interview <b>raw</b> (1:30)', 'Standup (0:30)', 'Call (0:45)']);
    await page.locator('[data-action="merge"]').click();
    expect(await page.locator('.merge .field-error').textContent()).toBe('Add at least one more recording.');
    await pick.selectOption('local:call');
    await page.locator('[data-action="add-to-merge"]').click();
    await pick.selectOption('local:standup');
    await page.locator('[data-action="add-to-merge"]').click();
    await page.locator('.merge-list li[data-id="local:standup"] [data-action="move-up"]').click();
    await page.locator('.merge-list li[data-id="local:interview"] [data-action="move-down"]').click();
    expect(await page.locator('.merge-list li').evaluateAll((items) => items.map((item) => item.getAttribute('data-id')))).toEqual([
      'local:standup', 'local:interview', 'local:call',
    ]);
    await page.locator('.merge-list li[data-id="local:call"] [data-action="remove"]').click();
    await page.locator('[data-action="merge"]').click();
    await page.locator('.recording[data-id="local:edit-2"]').waitFor();
    expect(await argsOf(page, 'audio_editor_merge')).toEqual([{ sources: ['local:standup', 'local:interview'], outName: null }]);
    await page.close();
  });

  it('shows the running edit with its time and cancels it', async () => {
    const page = await openEditor({ responses: { audio_editor_trim: { hold: true, error: '已取消' } } });
    await page.locator('[data-action="trim"]').click();
    const job = page.locator('.editor-job');
    await job.waitFor();
    expect(await page.locator('.editor [data-action="trim"]').isDisabled()).toBe(true);
    // A minute later the host's beat moves the time.
    await page.evaluate(() => {
      const real = Date.now;
      Date.now = () => real() + 61_000;
    });
    await emit(page, 'audio-editor-progress', { jobId: 7, phase: 'processing', detail: null });
    expect(await job.locator('.job-time').textContent()).toBe('Trimming… 1:01');
    await job.locator('[data-action="cancel-edit"]').click();
    expect(await job.locator('[data-action="cancel-edit"]').textContent()).toBe('Cancelling…');
    expect(await argsOf(page, 'audio_editor_cancel')).toEqual([{}]);
    await page.evaluate(() => (window as any).__mock.release('audio_editor_trim'));
    await job.waitFor({ state: 'detached' });
    expect(await page.locator('.notice').last().textContent()).toContain('The edit was cancelled.');
    expect(await page.locator('.notice.error').count()).toBe(0);
    expect(await page.evaluate(() => location.hash)).toBe(editorHash);
    await page.close();
  });

  it('shows the host’s refusal and stays in the editor', async () => {
    const refusal = 'FFmpeg 处理音频失败：file:/r/interview.wav: Invalid data found when processing input';
    const page = await openEditor({ responses: { audio_editor_trim: { error: refusal } } });
    await page.locator('[data-action="trim"]').click();
    await page.locator('.notice.error').waitFor();
    expect(await page.locator('.notice.error').textContent()).toContain(refusal);
    expect(await page.locator('.editor [data-action="trim"]').isDisabled()).toBe(false);
    expect(await page.evaluate(() => location.hash)).toBe(editorHash);
    await page.close();
  });

  it('offers to install ffmpeg when it is missing, with the download’s progress', async () => {
    const page = await harness.open(editorHash, {
      transcriptions: records(),
      responses: { audio_editor_status: { value: { ffmpegAvailable: false } }, audio_editor_ensure_runtime: { hold: true, value: { ffmpegAvailable: true } } },
    });
    const notice = page.locator('[data-part="runtime-missing"]');
    await notice.waitFor();
    expect(await page.locator('.editor [data-action="trim"]').isDisabled()).toBe(true);
    await notice.locator('[data-action="install-runtime"]').click();
    await emit(page, 'stt-download-progress', {
      provider: 'editor', modelId: 'ffmpeg', receivedBytes: 40, totalBytes: 100, percent: 40, phase: 'runtime_downloading', error: null,
    });
    await notice.locator('.progress', { hasText: 'Downloading the offline runtime: 40 %' }).waitFor();
    await page.evaluate(() => (window as any).__mock.release('audio_editor_ensure_runtime'));
    await page.locator('.notice', { hasText: 'ffmpeg is installed.' }).waitFor();
    await page.close();
  });
});
