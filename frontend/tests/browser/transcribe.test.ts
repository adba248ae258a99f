// Transcribing a file against the mock bridge: the chosen file and options reach the host as it
// takes them, the job's events show, and a finished job opens its recording.
import { describe, expect, it } from 'vitest';
import { calls, commandsCalled, emit, useHarness } from './harness';

const harness = useHarness();

const models = {
  models: [
    { id: 'large-v3-turbo-q5_0', label: 'Whisper large-v3-turbo (q5_0, ~574 MB)', provider: 'whisper', sizeBytes: 574041195, status: 'installed', modelDir: '/m/l' },
    { id: 'small-q5_1', label: 'Whisper small (q5_1, ~190 MB)', provider: 'whisper', sizeBytes: 190085487, status: 'not_installed', modelDir: '/m/s' },
  ],
};
const responses = {
  local_stt_model_status: { value: models },
  local_transcription_list_hotword_packages: { value: [{ id: 'hw:1', name: 'Team names', enabled: true, terms: [] }] },
  'plugin:dialog|open': { value: '/home/u/会议 0412.m4a' },
  local_transcription_start: { value: { id: 'local:1', title: '会议 0412.m4a', status: 'queued', createdAt: '2026-03-02T09:00:00.000Z' } },
};

describe('transcribe a file', () => {
  it('sends the chosen file and options, follows the job and opens the finished recording', async () => {
    const page = await harness.open('#transcribe', { responses, transcriptions: [] });
    await page.locator('[data-action="choose-file"]').click();
    await page.waitForFunction(() => (document.querySelector('input[name="audio-path"]') as HTMLInputElement).value !== '');
    await page.locator('select[name="engine"]').selectOption('whisper');
    await page.locator('select[name="model"]').selectOption('small-q5_1');
    await page.locator('[data-part="model-missing"]', { hasText: 'Whisper small (q5_1, ~190 MB) is not installed yet.' }).waitFor();
    expect(await page.locator('[data-part="model-missing"] a').getAttribute('href')).toBe('#models');
    await page.locator('select[name="model"]').selectOption('large-v3-turbo-q5_0');
    await page.locator('[data-part="model-missing"]').waitFor({ state: 'detached' });
    await page.locator('select[name="language"]').selectOption('zh');
    await page.locator('select[name="hotwords"]').selectOption('hw:1');
    await page.locator('input[name="speakers"]').fill('3');
    await page.locator('input[name="separate-speakers"]').check();
    await page.locator('[data-action="start"]').click();

    await page.locator('.job', { hasText: 'Waiting to start' }).waitFor();
    const dialog = (await calls(page)).find((call) => call.command === 'plugin:dialog|open');
    expect(dialog?.args).toMatchObject({ options: { multiple: false, directory: false, title: 'Choose an audio file to transcribe' } });
    expect((await calls(page)).filter((call) => call.command === 'local_transcription_start').map((call) => call.args)).toEqual([
      {
        audioPath: '/home/u/会议 0412.m4a',
        options: {
          language: 'zh',
          hotwordPackageId: 'hw:1',
          expectedSpeakers: 3,
          providerConfig: { provider: 'whisper', model: 'large-v3-turbo-q5_0', campp_diarization: true },
        },
      },
    ]);
    expect(await page.locator('[data-action="start"]').isDisabled()).toBe(true);

    await emit(page, 'local-transcription-updated', { id: 'local:other', title: 'x', status: 'completed', error: null });
    await emit(page, 'local-transcription-updated', { id: 'local:1', title: '会议 0412.m4a', status: 'transcribing', error: null });
    await page.locator('.job', { hasText: 'Transcribing' }).waitFor();
    expect(await page.evaluate(() => location.hash)).toBe('#transcribe');
    await emit(page, 'local-transcription-updated', { id: 'local:1', title: '会议 0412.m4a', status: 'completed', error: null });
    await page.waitForFunction(() => location.hash === '#recordings/local%3A1');
    await page.close();
  });

  it('leaves the engine to the saved settings unless one is chosen', async () => {
    const page = await harness.open('#transcribe', { responses });
    await page.locator('input[name="audio-path"]').fill('/tmp/a.wav');
    await page.locator('[data-action="start"]').click();
    await page.locator('.job').waitFor();
    expect((await calls(page)).find((call) => call.command === 'local_transcription_start')?.args).toEqual({ audioPath: '/tmp/a.wav', options: {} });
    await page.close();
  });

  it.each([
    ['', '', 'Choose an audio file first.'],
    ['/tmp/a.wav', '0', 'Enter a whole number from 1 to 32, or leave it empty.'],
    ['/tmp/a.wav', '2.5', 'Enter a whole number from 1 to 32, or leave it empty.'],
  ])('refuses file %j with speakers %j beside the field', async (file, speakers, message) => {
    const page = await harness.open('#transcribe', { responses });
    await page.locator('input[name="audio-path"]').fill(file);
    await page.locator('input[name="speakers"]').fill(speakers);
    await page.locator('[data-action="start"]').click();
    await page.locator('.field-error', { hasText: message }).waitFor();
    expect(await commandsCalled(page)).not.toContain('local_transcription_start');
    await page.close();
  });

  it("shows the job's failure, and the host's refusal to start", async () => {
    const page = await harness.open('#transcribe', { responses });
    await page.locator('input[name="audio-path"]').fill('/tmp/a.wav');
    await page.locator('[data-action="start"]').click();
    await page.locator('.job').waitFor();
    await emit(page, 'local-transcription-updated', { id: 'local:1', title: 'a.wav', status: 'failed', error: '本地模型未安装' });
    await page.locator('.job [role="alert"]', { hasText: 'The transcription failed: 本地模型未安装' }).waitFor();
    expect(await page.locator('.job [data-action="open-recording"]').getAttribute('href')).toBe('#recordings/local%3A1');
    await page.close();

    const refused = await harness.open('#transcribe', { responses: { ...responses, local_transcription_start: { error: 'Record id is required' } } });
    await refused.locator('input[name="audio-path"]').fill('/tmp/a.wav');
    await refused.locator('[data-action="start"]').click();
    await refused.locator('.notice.error', { hasText: 'Record id is required' }).waitFor();
    expect(await refused.locator('.job').count()).toBe(0);
    await refused.close();
  });
});
