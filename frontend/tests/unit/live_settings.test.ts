import { describe, expect, it } from 'vitest';
import { readEvent } from '../../src/host/events';
import { elapsedText } from '../../src/views/live/live_session';
import type { Host } from '../../src/host/commands';
import {
  checkSettings,
  connectionsFor,
  defaultSettings,
  loadSettings,
  newSessionId,
  providerIds,
  saveSettings,
  startRequestFor,
  type ProviderSettings,
} from '../../src/views/live/provider_settings';
import { liveStrings as strings } from '../../src/views/live/strings';

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    items,
  };
}

describe('tray actions', () => {
  it.each([
    ['start', true],
    ['pause', true],
    ['stop', true],
    ['resume', false],
    [{ type: 'start' }, false],
  ])('%j is an action: %s', (payload, expected) => {
    expect(readEvent('live-translation-tray-action', payload).ok).toBe(expected);
  });
});

describe('provider settings', () => {
  it('makes session ids the host accepts', () => {
    const id = newSessionId(new Date(Date.UTC(2026, 11, 13, 19, 5, 7)), () => 0.5);
    expect(id).toBe('live-20261213T190507-7fffffff');
    expect(id).toMatch(/^[A-Za-z0-9._-]{1,128}$/);
  });

  it('starts with the chosen sources, devices and connections under the first epoch', () => {
    const settings: ProviderSettings = { ...defaultSettings, sourceLanguage: ' en ', audioSources: ['mic'], micDeviceId: 'usb' };
    const connections = [{ source: 'mic' as const, url: 'wss://x', provider: 'direct', apiKey: 'k' }];
    const request = startRequestFor(settings, connections, 'Recording', new Date(0), () => 0);
    expect(Object.keys(request).sort()).toEqual(
      ['audioSources', 'connections', 'dualChannel', 'epoch', 'micDeviceId', 'sessionId', 'sourceLanguage',
        'systemDeviceId', 'targetLanguage', 'title', 'voiceEnhancement'].sort(),
    );
    expect(request).toMatchObject({ epoch: 1, audioSources: ['mic'], connections, sourceLanguage: 'en', micDeviceId: 'usb' });
  });

  it.each([
    ['wss://speech.example/v1', {}],
    ['ws://127.0.0.1:9000/x', {}],
    ['ws://localhost/x', {}],
    ['ws://speech.example/v1', { endpoint: strings.endpointInvalid }],
    ['https://speech.example', { endpoint: strings.endpointInvalid }],
    ['', { endpoint: strings.endpointInvalid }],
  ])('endpoint %j', (endpoint, problems) => {
    expect(checkSettings({ ...defaultSettings, endpoint })).toEqual(problems);
  });

  it('refuses bad languages and no source', () => {
    const settings = { ...defaultSettings, endpoint: 'wss://x', sourceLanguage: 'zh;rm', targetLanguage: '', audioSources: [] };
    expect(checkSettings(settings)).toEqual({
      sourceLanguage: strings.languageInvalid,
      targetLanguage: strings.languageInvalid,
      audioSources: strings.sourcesMissing,
    });
  });

  it('keeps no key in the page storage and reads damaged settings as defaults', () => {
    const storage = memoryStorage();
    saveSettings({ ...defaultSettings, endpoint: 'wss://x' }, storage);
    expect([...storage.items.values()].join()).not.toMatch(/key/i);
    expect(loadSettings(storage).endpoint).toBe('wss://x');
    expect(loadSettings(memoryStorage({ 'quarn.live.provider': '{not json' }))).toEqual(defaultSettings);
    expect(loadSettings(memoryStorage({ 'quarn.live.provider': '{"endpoint":5,"audioSources":["radio"]}' }))).toEqual(defaultSettings);
  });

  // Every provider the form offers is one the host's start accepts.
  it('offers the provider ids the host knows and reads an earlier build\'s Volcengine id', () => {
    expect([...providerIds]).toEqual(['direct', 'dashscope', 'volc', 'tencent']);
    expect(Object.keys(strings.providers)).toEqual([...providerIds]);
    const saved = (provider: string) => loadSettings(memoryStorage({ 'quarn.live.provider': JSON.stringify({ provider }) }));
    expect(saved('volcengine').provider).toBe('volc');
    expect(saved('volc').provider).toBe('volc');
    expect(saved('nonsense').provider).toBe('direct');
  });

  it('asks Tencent for its AppId', () => {
    const tencent = { ...defaultSettings, provider: 'tencent' as const, endpoint: 'wss://asr.example/asr/v2' };
    expect(checkSettings(tencent)).toEqual({ appId: strings.appIdInvalid });
    expect(checkSettings({ ...tencent, appId: ' 1250000000 ' })).toEqual({});
    expect(checkSettings({ ...tencent, appId: '12/3' })).toEqual({ appId: strings.appIdInvalid });
  });

  it.each([
    ['direct', 'wss://x/v1', '', { url: 'wss://x/v1', provider: 'direct', apiKey: 'sk-1' }],
    ['volc', 'wss://x/v1', '', { url: 'wss://x/v1', provider: 'volc', apiKey: 'sk-1' }],
    ['tencent', 'wss://asr.example/asr/v2/', '1250000000',
      { url: 'wss://asr.example/asr/v2/1250000000', provider: 'tencent', apiKey: null,
        extra: { secretId: 'AKID-1', secretKey: 'key-2' } }],
  ])('%s connects with its own credentials from the keyring', async (provider, endpoint, appId, expected) => {
    const secrets: Record<string, string> = {
      quarn_live_provider_key: 'sk-1', quarn_live_tencent_secret_id: 'AKID-1', quarn_live_tencent_secret_key: 'key-2',
    };
    const host = { call: async (_: string, args: { account: string }) => secrets[args.account] ?? null } as unknown as Host;
    const settings = { ...defaultSettings, provider, endpoint, appId, audioSources: ['mic' as const] } as ProviderSettings;
    expect(await connectionsFor(host, settings)).toEqual([{ source: 'mic', ...expected }]);
  });

  it.each([
    [0, '0:00'],
    [125, '2:05'],
    [3600, '60:00'],
  ])('elapsed %i s reads %s', (seconds, text) => {
    expect(elapsedText(seconds)).toBe(text);
  });
});
