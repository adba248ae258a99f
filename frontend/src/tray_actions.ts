// The tray's recording items arrive as `live-translation-tray-action` ("start", "pause", "stop");
// the main window answers them with the live-session commands. Only `main` answers, so one
// click never starts a session twice.
import type { Host } from './host/commands';
import type { StartRequest } from './host/records';
import { mainStrings } from './views/main/strings';

export type TrayAction = 'start' | 'pause' | 'stop';

export function isTrayAction(payload: unknown): payload is TrayAction {
  return payload === 'start' || payload === 'pause' || payload === 'stop';
}

// Session ids are 1 to 128 letters, digits, ".", "_" and "-".
export function newSessionId(now: Date, random: () => number): string {
  const stamp = now.toISOString().replace(/[-:]/g, '').replace(/\..*$/, '');
  const suffix = Math.floor(random() * 0xffffffff).toString(16).padStart(8, '0');
  return `live-${stamp}-${suffix}`;
}

export function startRequest(now: Date, random: () => number): StartRequest {
  return {
    sessionId: newSessionId(now, random),
    title: mainStrings.tray.recordingTitle(now.toLocaleString()),
    sourceLanguage: 'zh',
    targetLanguage: 'en',
    epoch: 1,
    connections: [],
    audioSources: ['mic', 'system'],
    micDeviceId: null,
    systemDeviceId: null,
    dualChannel: true,
    voiceEnhancement: false,
  };
}

async function togglePause(host: Host): Promise<string> {
  const status = await host.call('live_translation_state');
  if (status.state === 'paused') {
    const epoch = typeof status.epoch === 'number' ? status.epoch + 1 : 1;
    await host.call('live_translation_resume', { request: { sessionId: status.sessionId ?? '', epoch, connections: [] } });
    return mainStrings.tray.resumed;
  }
  await host.call('live_translation_pause');
  return mainStrings.tray.paused;
}

// Answers the action; the text says what happened.
export async function performTrayAction(host: Host, action: TrayAction): Promise<string> {
  switch (action) {
    case 'start':
      await host.call('live_translation_start', { request: startRequest(new Date(), Math.random) });
      return mainStrings.tray.started;
    case 'pause':
      return togglePause(host);
    case 'stop':
      await host.call('live_translation_stop');
      return mainStrings.tray.stopped;
  }
}
