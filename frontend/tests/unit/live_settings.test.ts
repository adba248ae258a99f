import { describe, expect, it } from 'vitest';
import { readEvent } from '../../src/host/events';
import { elapsedText } from '../../src/views/live/live_session';
import {
  checkSettings,
  defaultSettings,
  loadSettings,
  newSessionId,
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

  it.each([
    [0, '0:00'],
    [125, '2:05'],
    [3600, '60:00'],
  ])('elapsed %i s reads %s', (seconds, text) => {
    expect(elapsedText(seconds)).toBe(text);
  });
});
