// Texts of the recordings view.
import { localized } from '../../ui/language';

export const recordingsStrings = localized({
  en: {
    nav: 'Recordings',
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
  },
  zh: {
    nav: '录音',
    heading: '录音',
    refresh: '刷新',
    loading: '正在加载录音…',
    empty: '还没有录音。',
    emptyHint: '你录制和转写的内容会显示在这里。',
    failed: '无法加载录音。',
    play: '播放',
    playTrack: (title: string, track: string) => `播放“${title}”的 ${track}`,
    playRecording: (title: string) => `播放“${title}”`,
    nowPlaying: (title: string, track?: string) => (track ? `${title} — ${track}` : title),
    player: '播放器',
    list: '录音列表',
  },
});
