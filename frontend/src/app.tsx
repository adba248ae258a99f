// The page of one window, chosen by its label.
import { useMemo } from 'preact/hooks';
import type { Bridge } from './host/bridge';
import { Host } from './host/commands';
import type { WindowLabel } from './route';
import type { Notices } from './ui/notices';
import { WindowFrame } from './ui/window_frame';
import { AboutView } from './views/about/about_view';
import { FeedbackView } from './views/feedback/feedback_view';
import { IslandView } from './views/live/island_view';
import { SubtitlesView } from './views/live/subtitles_view';
import { MainWindow } from './views/main/main_window';

const windows = {
  main: { class: 'main-window', Content: MainWindow },
  about: { class: 'about-window', Content: AboutView },
  feedback: { class: 'feedback-window', Content: FeedbackView },
  'recording-island': { class: 'island-window', Content: IslandView },
  'live-subtitles': { class: 'subtitles-window', Content: SubtitlesView },
} satisfies Record<WindowLabel, unknown>;

export function App({ label, bridge, notices }: { label: WindowLabel; bridge: Bridge; notices?: Notices }) {
  const host = useMemo(() => new Host(bridge, label), [bridge, label]);
  const { class: className, Content } = windows[label];
  return (
    <WindowFrame host={host} class={className} notices={notices}>
      <Content />
    </WindowFrame>
  );
}
