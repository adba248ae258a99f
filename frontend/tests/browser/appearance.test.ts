// Every window at the size the host gives it, in the desktop's light and dark preference: its
// content fits without sideways scrolling, the small windows without any scrolling, every control
// has a name, and the screenshots are kept (QUARN_TEST_ARTIFACTS, else frontend/test-artifacts) for a look.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { emit, useHarness, type MockConfig } from './harness';

const harness = useHarness();
const artifacts = process.env.QUARN_TEST_ARTIFACTS ?? join(__dirname, '..', '..', 'test-artifacts');

const segment = (id: string, startMs: number, recognizedText: string, translatedText: string) => ({
  id, sessionId: 's1', epoch: 1, source: 'system', recognizedText, translatedText, startMs, endMs: startMs + 900,
  isFinal: true, providerStreamId: null, taskId: null, echoOf: null, speaker: null,
});

interface Scene {
  name: string;
  search: string;
  size: { width: number; height: number };
  config?: MockConfig;
  // Brings the window into the state worth looking at.
  prepare?: (page: import('playwright-core').Page) => Promise<void>;
  // Small windows must show everything without scrolling.
  fits?: boolean;
}

const appInfo = { value: { version: '0.1.0', build: null, platform: 'linux', sandboxed: false } };

const scenes: Scene[] = [
  {
    name: 'main-recordings',
    search: '',
    size: { width: 690, height: 450 },
    config: {
      responses: {
        local_transcription_list: {
          value: [
            { id: 'local:live:a', title: 'Weekly planning', createdAt: '2026-03-02T09:00:00.000Z', durationMs: 1834000, status: 'completed',
              trackManifest: { tracks: [{ id: 'mic', file: 'mic.wav', role: 'mic' }, { id: 'system', file: 'system.wav', role: 'system' }] } },
            { id: 'local:live:b', title: 'Call with Ana', createdAt: '2026-03-01T15:30:00.000Z', durationMs: 421000, status: 'completed' },
          ],
        },
      },
    },
  },
  {
    name: 'main-first-start',
    search: '',
    size: { width: 690, height: 450 },
  },
  {
    name: 'main-todos',
    search: '#todos',
    size: { width: 690, height: 450 },
    config: {
      todos: [
        { id: 'todo:1', title: 'Send the minutes to Ana', createdAt: '2026-03-02T10:00:00.000Z', completed: false, dueDate: '2026-03-04' },
        { id: 'todo:2', title: 'Book the room for Thursday', createdAt: '2026-03-01T10:00:00.000Z', completed: true },
      ],
    },
    prepare: async (page) => {
      await page.locator('.todo').first().waitFor();
      await page.locator('.todo [data-action="delete"]').first().click();
      await page.locator('[role="alertdialog"]').waitFor();
    },
  },
  {
    name: 'main-recording',
    search: '#recordings/local%3Alive%3Aa',
    size: { width: 690, height: 450 },
    config: {
      transcriptions: [
        { id: 'local:live:a', title: 'Weekly planning', createdAt: '2026-03-02T09:00:00.000Z', durationMs: 1834000, status: 'completed',
          engine: 'funasr', modelId: 'funasr-paraformer',
          trackManifest: { tracks: [{ id: 'mic', file: 'mic.wav', role: 'mic' }, { id: 'system', file: 'system.wav', role: 'system' }] },
          segments: [
            { id: 's1', startMs: 0, endMs: 3000, speakerId: 'local', speakerName: '本机', source: 'mic', text: 'Shall we start with the budget?', translatedText: '我们先从预算开始吗？' },
            { id: 's2', startMs: 3500, endMs: 9000, speakerId: 'remote', speakerName: '远端', source: 'system', text: 'Yes, and then the hiring plan for the second quarter.' },
          ] },
      ],
    },
  },
  {
    name: 'main-card',
    search: '#card',
    size: { width: 690, height: 450 },
    config: {
      card: {
        manufacturerCodeSet: true,
        savedDevice: { id: 'C4:7F:51:0A:3E:21', name: 'QuarnCard-3E21' },
        cards: [
          { id: 'C4:7F:51:0A:3E:21', name: 'QuarnCard-3E21', rssi: -52, deviceCode: 'QRC', protocolVersion: 24, sku: 'A1', hasStorage: true, hasMeetingRecording: true },
          { id: 'C4:7F:51:0A:41:07', name: '会议室录音卡', rssi: -77, deviceCode: 'QRC', protocolVersion: 24, sku: 'A1', hasStorage: true, hasMeetingRecording: true },
        ],
      },
    },
    prepare: async (page) => {
      await page.locator('[data-action="scan"]').click();
      await page.locator('[data-card]').nth(1).waitFor();
    },
  },
  {
    name: 'main-models',
    search: '#models',
    size: { width: 690, height: 450 },
    config: {
      responses: {
        local_stt_setup_status: {
          value: { whisperCliPath: null, ffmpegPath: '/usr/bin/ffmpeg', ffprobePath: '/usr/bin/ffprobe', runtimeDir: '/home/a/.local/share/com.quarn.vellumkit/stt-runtimes/v1.1.13/linux-x86_64', modelsDir: '/home/a/.local/share/com.quarn.vellumkit/local-asr-models' },
        },
        local_stt_model_status: {
          value: {
            models: [
              { id: 'funasr-paraformer', label: 'FunASR SeACo-Paraformer（本地·中文·带标点与说话人分离，~2.1 GiB）', provider: 'funasr', sizeBytes: 2218608047, status: 'not_installed', modelDir: '' },
              { id: 'qwen3-asr-1.7b-8bit', label: 'Qwen3-ASR 1.7B（本地·Apple Silicon MLX 8-bit，推荐，~2 GiB）', provider: 'qwen3', sizeBytes: 2147483648, status: 'not_installed', modelDir: '' },
              { id: 'small-q5_1', label: 'Whisper small (q5_1, ~190 MB)', provider: 'whisper', sizeBytes: 190085487, status: 'installed', modelDir: '' },
            ],
          },
        },
        storage_usage: { value: { categories: [], freeBytes: 51539607552, totalBytes: 0 } },
        local_transcription_list_hotword_packages: { value: [{ id: 'h', name: 'Team names', enabled: true, terms: [{ term: 'Ana' }] }] },
        local_transcription_list_voiceprints: { value: [{ id: 'v', name: 'Ana', sampleText: 'Shall we start with the budget?' }] },
        local_voiceprint_backend_status: { value: { backend: null, modelInstalled: false } },
      },
    },
  },
  {
    name: 'main-sync',
    search: '#sync',
    size: { width: 690, height: 450 },
    config: {
      responses: {
        vault_config_get: { value: { enabled: true, path: '/home/u/Documents/Quarn知识库' } },
        vault_default_path: { value: '/home/u/Documents/Quarn知识库' },
        webdav_config_get: { value: { enabled: true, url: 'https://dav.example.com/dav/', username: 'ana', remotePath: 'Quarn', autoSync: false, allowSelfSigned: false, lastSyncAt: null, hasPassword: true } },
        desktop_mcp_get: { value: { enabled: true, port: 27125, token: 'x'.repeat(64) } },
        meeting_detector_get_state: { value: { enabled: false, phase: 'idle', app: null, meetingStartedAt: null } },
      },
    },
  },
  {
    name: 'main-storage',
    search: '#storage',
    size: { width: 690, height: 450 },
    config: {
      responses: {
        storage_usage: {
          value: {
            categories: ['stt', 'inspirations', 'recovery', 'transcriptions', 'vault', 'reports', 'logs'].map((id, i) => ({ id, bytes: i * 7340032 })),
            freeBytes: 51539607552,
            totalBytes: 154140672,
          },
        },
        storage_clear: { error: 'Permission denied (os error 13)' },
      },
    },
    prepare: async (page) => {
      await page.locator('tr[data-category="logs"] [data-action="clear"]').click();
      await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
      await page.locator('.notice.error').waitFor();
    },
  },
  {
    name: 'main-live',
    search: '#live',
    size: { width: 690, height: 450 },
    config: {
      storage: { 'quarn.live.provider': JSON.stringify({ endpoint: 'wss://speech.example/v1', targetLanguage: 'en' }) },
      secrets: { quarn_live_provider_key: 'sk-test' },
      responses: {
        live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1, elapsedMs: 754_000 } },
        live_translation_audio_devices: {
          value: {
            inputs: [{ id: 'mic-1', name: 'Built-in Microphone', isDefault: true, isDefaultCommunications: true }],
            outputs: [{ id: 'spk-1', name: 'Speakers', isDefault: true, isDefaultCommunications: true }],
            defaultInput: 'mic-1', defaultOutput: 'spk-1',
          },
        },
        live_translation_permissions: {
          value: { microphone: 'granted', systemAudio: 'granted', calendar: 'unsupported', systemAudioRequired: true, restartRequired: false },
        },
      },
    },
    prepare: async (page) => {
      await page.locator('[data-field="permission"]').waitFor();
    },
  },
  { name: 'about', search: '?window=about', size: { width: 320, height: 460 }, config: { responses: { get_app_info: appInfo } }, fits: true },
  {
    name: 'feedback',
    search: '?window=feedback',
    size: { width: 440, height: 760 },
    config: {
      responses: {
        diagnostics_read_logs: { value: { dir: '/home/u/.local/share/com.quarn.vellumkit/logs', tail: '', truncated: false, files: 3 } },
        diagnostics_prepare_report: { value: { dir: '/home/u/.local/share/com.quarn.vellumkit/reports/report-1772441000' } },
      },
    },
    prepare: async (page) => {
      await page.locator('textarea[name="markdown"]').fill('The subtitles stopped after ten minutes.');
      await page.locator('.feedback-form button[type="submit"]').click();
      await page.locator('[data-field="report-dir"]').waitFor();
    },
    fits: true,
  },
  {
    name: 'island',
    search: '?window=recording-island',
    size: { width: 280, height: 44 },
    config: { responses: { live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1, elapsedMs: 754_000 } } } },
    fits: true,
  },
  {
    name: 'island-expanded',
    search: '?window=recording-island',
    size: { width: 280, height: 480 },
    config: {
      responses: {
        live_translation_state: { value: { state: 'paused', sessionId: 's1', epoch: 1, elapsedMs: 754_000 } },
        live_translation_expand_island: { value: null },
      },
    },
    prepare: async (page) => {
      await page.locator('[data-action="expand"]').click();
      await page.locator('.island-panel').waitFor();
    },
    fits: true,
  },
  {
    name: 'subtitles',
    search: '?window=live-subtitles',
    size: { width: 720, height: 190 },
    config: { responses: { live_translation_state: { value: { state: 'recording', sessionId: 's1', epoch: 1 } } } },
    prepare: async (page) => {
      const lines = [
        ['今天我们先看一下上周的数据。', 'Let us first look at last week’s numbers.'],
        ['销售额比预期高了百分之十二，主要来自新客户。', 'Sales were twelve percent above plan, mostly from new customers.'],
        ['下一步是把报告发给团队。', 'Next, we send the report to the team.'],
        ['有问题吗？', 'Any questions?'],
      ];
      for (const [i, [zh, en]] of lines.entries()) {
        await emit(page, 'live-translation-event', { type: 'segment', segment: segment(`s${i}`, i * 1000, zh, en) });
      }
      await page.locator('.subtitles li').nth(3).waitFor();
    },
    fits: true,
  },
];

describe.each(['light', 'dark'] as const)('%s appearance', (scheme) => {
  it.each(scenes)('$name', async (scene) => {
    const page = await harness.open(scene.search, scene.config);
    await page.emulateMedia({ colorScheme: scheme });
    await page.setViewportSize(scene.size);
    await page.locator('[data-view]').first().waitFor();
    await scene.prepare?.(page);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 350))));

    const layout = await page.evaluate(() => {
      const root = document.scrollingElement ?? document.documentElement;
      const overflowing = [...document.querySelectorAll<HTMLElement>('.window *')].filter(
        (node) => node.scrollWidth > node.clientWidth + 1 && getComputedStyle(node).overflowX !== 'hidden' && node.clientWidth > 0,
      );
      return {
        background: getComputedStyle(document.body).backgroundColor,
        pageScrollsSideways: root.scrollWidth > window.innerWidth,
        pageScrolls: root.scrollHeight > window.innerHeight,
        windowScrolls: [...document.querySelectorAll<HTMLElement>('.window, .window > *, .view')].some(
          (node) => node.scrollHeight > node.clientHeight + 1 && getComputedStyle(node).overflowY !== 'visible',
        ),
        overflowing: overflowing.map((node) => node.className || node.tagName),
        // Every control has a name that assistive technology reads out.
        unnamed: [...document.querySelectorAll<HTMLElement>('button, input, textarea, select, a[href]')]
          .filter((node) => {
            const labelled = node as HTMLInputElement;
            return !(
              node.getAttribute('aria-label')?.trim() ||
              node.getAttribute('aria-labelledby') ||
              (labelled.labels && labelled.labels.length > 0) ||
              (node.tagName !== 'INPUT' && node.tagName !== 'TEXTAREA' && node.textContent?.trim())
            );
          })
          .map((node) => node.outerHTML.slice(0, 80)),
      };
    });
    const [r, g, b] = (layout.background.match(/\d+/g) ?? []).map(Number);
    const light = (r + g + b) / 3 > 128;
    if (scene.name !== 'subtitles') expect(light, layout.background).toBe(scheme === 'light');
    expect(layout.pageScrollsSideways).toBe(false);
    expect(layout.overflowing).toEqual([]);
    expect(layout.unnamed).toEqual([]);
    if (scene.fits) expect(layout.pageScrolls || layout.windowScrolls).toBe(false);

    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: join(artifacts, `chromium-${scene.name}-${scheme}.png`) });
    await page.close();
  });
});
