// The tray's recording items arrive as `live-translation-tray-action` ("start", "pause", "stop");
// the main window answers them with the live-session commands. Only `main` answers, so one
// click never starts a session twice.
import type { Host } from './host/commands';
import type { EventPayload } from './host/events';
import { startSession, stopSession, togglePause } from './views/live/live_session';

export type TrayAction = EventPayload<'live-translation-tray-action'>;

// Answers the action; the text says what happened.
export async function performTrayAction(host: Host, action: TrayAction): Promise<string> {
  switch (action) {
    case 'start':
      return startSession(host);
    case 'pause':
      return togglePause(host);
    case 'stop':
      return stopSession(host);
  }
}
