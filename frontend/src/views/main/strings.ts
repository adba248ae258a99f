// Texts of the main window's frame and of its answers to the tray's recording items.
import type { MainView } from '../../route';

export const mainStrings = {
  title: 'Quarn',
  views: 'Views',
  tabs: { home: 'Recordings', live: 'Live', todos: 'To-dos', storage: 'Storage' } satisfies Record<MainView, string>,
  feedback: 'Feedback',
  about: 'About',
  tray: {
    progress: {
      start: 'Starting the recording…',
      pause: 'Pausing or resuming the recording…',
      stop: 'Stopping the recording…',
    },
    notInThisBuild: 'Recording is not part of this build of Quarn yet.',
  },
};
