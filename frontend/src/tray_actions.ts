// The tray's recording items arrive as `live-translation-tray-action` ("start", "pause", "stop");
// the main window answers them with the live-session commands. Only `main` answers, so one
// click never starts a session twice.
import type { Commands, LiveStatus } from './commands';
import type { Notices } from './notices';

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

export function startRequest(now: Date, random: () => number): Record<string, unknown> {
  return {
    sessionId: newSessionId(now, random),
    title: `Recording ${now.toLocaleString()}`,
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

async function togglePause(commands: Commands): Promise<string> {
  const status: LiveStatus = await commands.liveState();
  if (status.state === 'paused') {
    const epoch = typeof status.epoch === 'number' ? status.epoch + 1 : 1;
    await commands.liveResume({ sessionId: status.sessionId ?? '', epoch, connections: [] });
    return 'Recording resumed.';
  }
  await commands.livePause();
  return 'Recording paused.';
}

async function perform(commands: Commands, action: TrayAction): Promise<string> {
  switch (action) {
    case 'start':
      await commands.liveStart(startRequest(new Date(), Math.random));
      return 'Recording started.';
    case 'pause':
      return togglePause(commands);
    case 'stop':
      await commands.liveStop();
      return 'Recording stopped; it is being saved.';
  }
}

const progressText: Record<TrayAction, string> = {
  start: 'Starting the recording…',
  pause: 'Pausing or resuming the recording…',
  stop: 'Stopping the recording…',
};

export async function answerTrayAction(commands: Commands, notices: Notices, action: TrayAction): Promise<void> {
  const message = await notices.run(progressText[action], () => perform(commands, action));
  if (message) notices.info(message);
}
