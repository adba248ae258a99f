import { describe, expect, it } from 'vitest';
import { isTrayAction, newSessionId, startRequest } from '../../src/tray_actions';

describe('tray actions', () => {
  it.each([
    ['start', true],
    ['pause', true],
    ['stop', true],
    ['resume', false],
    [{ type: 'start' }, false],
  ])('%j is an action: %s', (payload, expected) => {
    expect(isTrayAction(payload)).toBe(expected);
  });

  it('makes session ids the host accepts', () => {
    const id = newSessionId(new Date(Date.UTC(2026, 11, 13, 19, 5, 7)), () => 0.5);
    expect(id).toBe('live-20261213T190507-7fffffff');
    expect(id).toMatch(/^[A-Za-z0-9._-]{1,128}$/);
  });

  it('starts with both sources and the first epoch', () => {
    const request = startRequest(new Date(0), () => 0);
    expect(Object.keys(request).sort()).toEqual(
      ['audioSources', 'connections', 'dualChannel', 'epoch', 'micDeviceId', 'sessionId', 'sourceLanguage',
        'systemDeviceId', 'targetLanguage', 'title', 'voiceEnhancement'].sort(),
    );
    expect(request).toMatchObject({ epoch: 1, audioSources: ['mic', 'system'], connections: [] });
  });
});
