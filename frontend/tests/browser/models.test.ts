// The models view against the mock bridge: installing with progress, deleting, hotword packages
// and voiceprints, with the arguments the host takes and its error texts shown.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { calls, emit, useHarness } from './harness';

const harness = useHarness();

const model = (provider: string, id: string, label: string, sizeBytes: number, status = 'not_installed') => ({
  id, label, provider, sizeBytes, status, modelDir: `/d/local-asr-models/${provider}/${id}`,
});
const catalogue = (smallInstalled: boolean) => ({
  models: [
    model('funasr', 'funasr-paraformer', 'FunASR SeACo-Paraformer（本地·中文·带标点与说话人分离，~2.1 GiB）', 2218608047),
    model('qwen3', 'qwen3-asr-1.7b-8bit', 'Qwen3-ASR 1.7B（本地·Apple Silicon MLX 8-bit，推荐，~2 GiB）', 2147483648),
    model('whisper', 'small-q5_1', 'Whisper small (q5_1, ~190 MB)', 190085487, smallInstalled ? 'installed' : 'not_installed'),
    model('sherpa', '3dspeaker-campplus', '3D-Speaker CAM++ 声纹模型', 28281138, 'installed'),
  ],
});
const usage = { value: { categories: [], freeBytes: 51539607552, totalBytes: 0 } };
const argsOf = async (page: Page, command: string) => (await calls(page)).filter((call) => call.command === command).map((call) => call.args);

describe('speech models', () => {
  it('installs one model at a time with its progress, then shows it installed', async () => {
    const page = await harness.open('#models', {
      responses: {
        local_stt_model_status: { value: catalogue(false) },
        local_stt_download_model: { hold: true, value: catalogue(true) },
        storage_usage: usage,
        local_transcription_list_hotword_packages: { value: [] },
        local_transcription_list_voiceprints: { value: [] },
        local_voiceprint_backend_status: { value: { backend: '3dspeaker', modelInstalled: true } },
      },
    });
    const small = page.locator('tr[data-model="whisper/small-q5_1"]');
    await small.waitFor();
    expect(await page.locator('[data-field="free-space"]').textContent()).toBe('48.0 GB free on the disk.');
    expect(await small.locator('.bytes').textContent()).toBe('181 MB');
    expect(await page.locator('tr[data-model="qwen3/qwen3-asr-1.7b-8bit"] .model-state').textContent()).toBe('macOS only');
    expect(await page.locator('tr[data-model="qwen3/qwen3-asr-1.7b-8bit"] [data-action="install"]').count()).toBe(0);

    await small.locator('[data-action="install"]').click();
    await small.locator('.model-progress', { hasText: 'Preparing' }).waitFor();
    expect(await page.locator('tr[data-model="funasr/funasr-paraformer"] [data-action="install"]').isDisabled()).toBe(true);
    await emit(page, 'stt-download-progress', { provider: 'whisper', modelId: 'small-q5_1', receivedBytes: 95042743, totalBytes: 190085487, percent: 50, phase: 'downloading', error: null });
    await small.locator('.model-progress', { hasText: 'Downloading… 90.6 MB of 181 MB' }).waitFor();
    expect(await small.locator('progress').getAttribute('value')).toBe('50');
    // Another model's progress is not this row's.
    await emit(page, 'stt-download-progress', { provider: 'funasr', modelId: 'funasr-paraformer', receivedBytes: 1, totalBytes: 2, percent: 50, phase: 'verifying', error: null });
    await emit(page, 'stt-download-progress', { provider: 'whisper', modelId: 'small-q5_1', receivedBytes: 190085487, totalBytes: 190085487, percent: 100, phase: 'verifying', error: null });
    await small.locator('.model-progress', { hasText: 'Checking the download' }).waitFor();
    await page.evaluate(() => (window as any).__mock.release('local_stt_download_model'));
    await page.locator('tr[data-model="whisper/small-q5_1"][data-status="installed"]').waitFor();
    await page.locator('.notice.info', { hasText: 'Whisper small (q5_1, ~190 MB) is installed.' }).waitFor();
    expect(await argsOf(page, 'local_stt_download_model')).toEqual([{ provider: 'whisper', modelId: 'small-q5_1' }]);
    await page.close();
  });

  it("shows the host's refusal, and deletes a model only after a confirmation", async () => {
    const page = await harness.open('#models', {
      responses: {
        local_stt_model_status: { value: catalogue(true) },
        local_stt_download_model: { error: '磁盘空间不足：需要约 2756 MB（含离线转写组件），剩余 100 MB。请清理后重试，或改用更小的模型。' },
        local_stt_delete_model: { value: catalogue(false) },
      },
    });
    await page.locator('tr[data-model="funasr/funasr-paraformer"] [data-action="install"]').click();
    await page.locator('.notice.error', { hasText: '磁盘空间不足' }).waitFor();
    expect(await page.locator('tr[data-model="funasr/funasr-paraformer"] [data-action="install"]').isDisabled()).toBe(false);

    const remove = page.locator('tr[data-model="whisper/small-q5_1"] [data-action="delete"]');
    await remove.click();
    // Escape reaches the dialog once its focus is inside; pressed sooner, it would go to the page.
    const dialog = page.locator('[role="alertdialog"]');
    await page.waitForFunction(() => document.activeElement?.closest('[role="alertdialog"]') != null);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    expect(await argsOf(page, 'local_stt_delete_model')).toEqual([]);
    await remove.click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('tr[data-model="whisper/small-q5_1"][data-status="not_installed"]').waitFor();
    expect(await argsOf(page, 'local_stt_delete_model')).toEqual([{ provider: 'whisper', modelId: 'small-q5_1' }]);
    await page.close();
  });
});

describe('offline transcription setup', () => {
  const missing = { whisperCliPath: null, ffmpegPath: '/usr/bin/ffmpeg', ffprobePath: '/usr/bin/ffprobe', runtimeDir: '/d/stt-runtimes/v1.1.13/linux-x86_64', modelsDir: '/d/local-asr-models' };
  const hosts = { modelHubHost: 'models.quarn.invalid', modelMirrorHost: 'models-mirror.quarn.invalid', secondHubHost: 'models-second.quarn.invalid', runtimeServerHost: 'downloads.quarn.invalid', githubHost: 'github.quarn.invalid', whisperRepository: 'quarn-models/whisper-ggml' };
  const digests = [{ name: 'ggml-small-q5_1.bin', buildSha256: null }, { name: 'quarn-stt-runtime-linux-x86_64.tar.gz', buildSha256: null }];
  const sources = (changes: Record<string, unknown> = {}, sha256: Record<string, string> = {}) => ({
    sources: { ...hosts, ...changes, sha256 }, defaults: hosts, digests, caBundle: null,
  });

  it('says what is missing, where it goes, and opens the setup guide', async () => {
    const page = await harness.open('#models', {
      responses: { local_stt_setup_status: { value: missing }, local_stt_model_status: { value: catalogue(false) }, local_stt_download_sources_get: { value: sources() } },
    });
    const whisper = page.locator('[data-check="whisper-cli"][data-ok="no"]');
    await whisper.waitFor();
    expect(await whisper.textContent()).toBe('whisper-cli not found. Build it from whisper.cpp and put it in one of these places: /d/stt-runtimes/v1.1.13/linux-x86_64, or a folder of PATH such as ~/.local/bin');
    expect(await page.locator('[data-check="ffmpeg"][data-ok="yes"]').textContent()).toBe('ffmpeg found: /usr/bin/ffmpeg');
    expect(await page.locator('[data-check="models-folder"]').textContent()).toContain('/d/local-asr-models/whisper/<model>/');
    await page.locator('[data-field="no-whisper-model"]').waitFor();
    // The guide is the document itself, open while the program is missing.
    const guide = page.locator('details[data-part="guide"]');
    expect(await guide.getAttribute('open')).not.toBeNull();
    await guide.locator('h4', { hasText: '1. The whisper program' }).waitFor();
    expect(await guide.locator('pre').first().textContent()).toContain('sudo apt-get install git cmake build-essential');
    expect(await guide.locator('table').count()).toBeGreaterThan(0);
    await page.close();
  });

  it('shows the program it found and keeps the guide folded', async () => {
    const page = await harness.open('#models', {
      responses: { local_stt_setup_status: { value: { ...missing, whisperCliPath: '/home/a/.local/bin/whisper-cli' } }, local_stt_model_status: { value: catalogue(true) } },
    });
    await page.locator('[data-check="whisper-cli"][data-ok="yes"]', { hasText: 'whisper-cli found: /home/a/.local/bin/whisper-cli' }).waitFor();
    await page.locator('tr[data-model="whisper/small-q5_1"][data-status="installed"]').waitFor();
    expect(await page.locator('[data-field="no-whisper-model"]').count()).toBe(0);
    expect(await page.locator('details[data-part="guide"]').getAttribute('open')).toBeNull();
    await page.close();
  });

  it('saves the download sources as written and puts the build’s back', async () => {
    const saved = sources({ modelHubHost: 'hub.example.org', modelMirrorHost: '' }, { 'ggml-small-q5_1.bin': 'a'.repeat(64) });
    const page = await harness.open('#models', {
      responses: {
        local_stt_setup_status: { value: missing },
        local_stt_download_sources_get: { value: sources() },
        local_stt_download_sources_save: { value: saved },
      },
    });
    await page.locator('details[data-part="sources"] summary').click();
    expect(await page.locator('[data-field="ca-bundle"]').textContent()).toContain('Only the system’s certificate authorities are trusted');
    expect(await page.locator('[data-digest="ggml-small-q5_1.bin"] + .field-hint').textContent()).toBe('Not known to this build: required before installing.');
    await page.locator('input[data-field="modelHubHost"]').fill('hub.example.org');
    await page.locator('input[data-field="modelMirrorHost"]').fill('');
    await page.locator('input[data-digest="ggml-small-q5_1.bin"]').fill('a'.repeat(64));
    await page.locator('[data-action="save-sources"]').click();
    await page.locator('.notice.info', { hasText: 'Download sources saved.' }).waitFor();
    await page.locator('[data-action="reset-sources"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.filter((c: any) => c.command === 'local_stt_download_sources_save').length === 2);
    expect(await argsOf(page, 'local_stt_download_sources_save')).toEqual([
      { sources: { ...hosts, modelHubHost: 'hub.example.org', modelMirrorHost: '', sha256: { 'ggml-small-q5_1.bin': 'a'.repeat(64) } } },
      { sources: null },
    ]);
    await page.close();
  });

  it("shows the host's refusal of a source", async () => {
    const page = await harness.open('#models', {
      responses: {
        local_stt_download_sources_get: { value: sources() },
        local_stt_download_sources_save: { error: 'modelHubHost 必须是 HTTPS 地址的主机：http://hub.example.org' },
      },
    });
    await page.locator('details[data-part="sources"] summary').click();
    await page.locator('input[data-field="modelHubHost"]').fill('http://hub.example.org');
    await page.locator('[data-action="save-sources"]').click();
    await page.locator('.notice.error', { hasText: 'modelHubHost 必须是 HTTPS 地址的主机' }).waitFor();
    await page.close();
  });
});

describe('hotword packages', () => {
  const stored = { id: 'hotwords:1', name: 'Team', enabled: true, createdAt: '2026-01-01T00:00:00.000Z', color: 'blue', terms: [{ term: 'Ana' }, { term: 'vk', replacement: 'VellumKit', enabled: false }] };

  it('creates a package from the terms as written, and asks for a name first', async () => {
    const page = await harness.open('#models', {
      responses: { local_transcription_list_hotword_packages: { value: [] }, local_transcription_save_hotword_package: { value: { id: 'x' } } },
    });
    await page.locator('[data-part="hotwords"] .empty-state', { hasText: 'No hotword packages yet.' }).waitFor();
    await page.locator('[data-action="new-package"]').click();
    await page.locator('textarea[name="package-terms"]').fill('Quarn\nvellum kit => VellumKit\n');
    await page.locator('[data-action="save-package"]').click();
    await page.locator('.field-error', { hasText: 'Give the package a name.' }).waitFor();
    await page.locator('input[name="package-name"]').fill('Product names');
    await page.locator('[data-action="save-package"]').click();
    await page.locator('.notice.info', { hasText: 'Hotword package saved.' }).waitFor();
    const [args] = await argsOf(page, 'local_transcription_save_hotword_package');
    expect(args).toMatchObject({
      pkg: {
        name: 'Product names',
        enabled: true,
        terms: [{ term: 'Quarn', enabled: true }, { term: 'vellum kit', replacement: 'VellumKit', enabled: true }],
      },
    });
    const pkg = (args as { pkg: Record<string, string> }).pkg;
    expect(pkg.id).toMatch(/^hotwords:[0-9a-f-]{36}$/);
    expect(pkg.createdAt).toBe(pkg.updatedAt);
    await page.close();
  });

  it('edits a package keeping every member it came with, and deletes after a confirmation', async () => {
    const page = await harness.open('#models', {
      responses: {
        local_transcription_list_hotword_packages: { value: [stored] },
        local_transcription_save_hotword_package: { value: stored },
        local_transcription_delete_hotword_package: { value: null },
      },
    });
    const row = page.locator('li[data-package="hotwords:1"]');
    expect(await row.locator('.item-details').textContent()).toBe('2 terms');
    await row.locator('[data-action="edit-package"]').click();
    expect(await page.locator('textarea[name="package-terms"]').inputValue()).toBe('Ana\nvk => VellumKit');
    await page.locator('input[name="package-enabled"]').uncheck();
    await page.locator('[data-action="save-package"]').click();
    await page.locator('.notice.info', { hasText: 'Hotword package saved.' }).waitFor();
    const [args] = await argsOf(page, 'local_transcription_save_hotword_package');
    expect(args).toMatchObject({
      pkg: { ...stored, enabled: false, terms: [{ term: 'Ana', enabled: true }, { term: 'vk', replacement: 'VellumKit', enabled: false }] },
    });

    await row.locator('[data-action="delete-package"]').click();
    expect(await page.locator('[role="alertdialog"]').textContent()).toContain('“Team” will be deleted');
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'local_transcription_delete_hotword_package'));
    expect(await argsOf(page, 'local_transcription_delete_hotword_package')).toEqual([{ id: 'hotwords:1' }]);
    await page.close();
  });
});

describe('voiceprints', () => {
  const voiceprint = {
    id: 'voiceprint:1', name: 'Ana', createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-01T00:00:00.000Z',
    sampleRecordId: 'local:live:a', sampleSegmentIds: ['s1'], embedding: [0.6, 0.8], backend: '3dspeaker', sampleText: 'Budget first.',
  };

  it('renames one sending the whole voiceprint back, deletes after a confirmation, and says when the model is missing', async () => {
    const page = await harness.open('#models', {
      responses: {
        local_transcription_list_voiceprints: { value: [voiceprint] },
        local_transcription_update_voiceprint: { value: { ...voiceprint, name: 'Ana Lima' } },
        local_transcription_delete_voiceprint: { value: null },
        local_voiceprint_backend_status: { value: { backend: null, modelInstalled: false } },
      },
    });
    await page.locator('[data-field="backend"]', { hasText: 'Install the 3D-Speaker voiceprint model' }).waitFor();
    const row = page.locator('li[data-voiceprint="voiceprint:1"]');
    expect(await row.locator('.item-details').textContent()).toBe('Sample: Budget first.');
    await row.locator('[data-action="rename-voiceprint"]').click();
    await row.locator('input[name="voiceprint-name"]').fill(' ');
    await row.locator('input[name="voiceprint-name"]').press('Enter');
    await row.locator('.field-error', { hasText: 'Write a name first.' }).waitFor();
    await row.locator('input[name="voiceprint-name"]').fill('Ana Lima');
    await row.locator('input[name="voiceprint-name"]').press('Enter');
    await row.locator('[data-action="rename-voiceprint"]').waitFor();
    expect(await argsOf(page, 'local_transcription_update_voiceprint')).toEqual([{ voiceprint: { ...voiceprint, name: 'Ana Lima' } }]);

    await row.locator('[data-action="delete-voiceprint"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'local_transcription_delete_voiceprint'));
    expect(await argsOf(page, 'local_transcription_delete_voiceprint')).toEqual([{ id: 'voiceprint:1' }]);
    await page.close();
  });
});
