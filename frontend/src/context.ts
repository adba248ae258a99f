import type { Bridge } from './bridge';
import type { Commands } from './commands';
import type { Notices } from './notices';

// What every view gets: the host, the typed commands and the window's message area.
export interface ViewContext {
  bridge: Bridge;
  commands: Commands;
  notices: Notices;
}

// A view that shows host data and can fetch it again.
export interface View {
  element: HTMLElement;
  refresh(): Promise<void>;
}
