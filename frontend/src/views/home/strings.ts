// Texts of the recordings view.
export const homeStrings = {
  heading: 'Recordings',
  refresh: 'Refresh',
  loading: 'Loading recordings…',
  empty: 'No recordings yet.',
  emptyHint: 'Recordings and transcriptions you make appear here.',
  failed: 'The recordings could not be loaded.',
  play: 'Play',
  playTrack: (title: string, track: string) => `Play ${track} of ${title}`,
  playRecording: (title: string) => `Play ${title}`,
  nowPlaying: (title: string, track?: string) => (track ? `${title} — ${track}` : title),
  player: 'Player',
  list: 'Recordings',
};
