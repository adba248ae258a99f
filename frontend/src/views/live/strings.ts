// Texts of the recording island and the live subtitles window.
export const liveStrings = {
  reading: 'Reading the session…',
  states: {
    idle: 'Not recording',
    connecting: 'Connecting…',
    recording: 'Recording',
    paused: 'Paused',
    stopping: 'Saving…',
    failed: 'Stopped by an error',
  } as Record<string, string>,
  openMain: 'Open Quarn',
  openingMain: 'Opening Quarn…',
  hide: 'Hide',
  hideLabel: 'Hide the subtitles',
  subtitles: 'Live subtitles',
  waiting: 'Subtitles appear here while a recording runs.',
};
