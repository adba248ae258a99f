// The recording island and live-subtitles windows: shells that show the live session's state
// and the text it reports, until the live session fills them in.
import type { View, ViewContext } from '../context';
import { button, el } from '../dom';
import { errorText } from '../bridge';

function stateLine(context: ViewContext): { element: HTMLElement; refresh(): Promise<void> } {
  const element = el('p', { class: 'live-state', attrs: { 'data-field': 'live-state' } });
  async function refresh(): Promise<void> {
    const status = await context.notices.run('Reading the session…', context.commands.liveState);
    if (status) element.textContent = typeof status.state === 'string' ? status.state : '';
  }
  return { element, refresh };
}

export function recordingIslandView(context: ViewContext): View {
  const state = stateLine(context);
  const element = el(
    'section',
    { class: 'view island', attrs: { 'data-view': 'recording-island' } },
    el('span', { class: 'island-dot' }),
    state.element,
    button('Open Quarn', () => {
      context.commands.showMain().catch((reason) => context.notices.error(errorText(reason)));
    }),
  );
  void context.bridge.listen('live-translation-event', () => void state.refresh());
  return { element, refresh: state.refresh };
}

const maxLines = 50;

export function liveSubtitlesView(context: ViewContext): View {
  const state = stateLine(context);
  const lines = el('ol', { class: 'subtitles', attrs: { 'data-list': 'subtitles' } });
  const element = el(
    'section',
    { class: 'view subtitles-view', attrs: { 'data-view': 'live-subtitles' } },
    state.element,
    lines,
    button('Hide', () => {
      context.commands.showSubtitles(false).catch((reason) => context.notices.error(errorText(reason)));
    }),
  );
  void context.bridge.listen('live-translation-event', (payload) => {
    const segment = payload as { recognizedText?: unknown; translatedText?: unknown } | null;
    const text = [segment?.recognizedText, segment?.translatedText].filter((part) => typeof part === 'string');
    if (text.length === 0) return;
    lines.append(el('li', { text: text.join(' — ') }));
    while (lines.childElementCount > maxLines) lines.firstElementChild?.remove();
  });
  return { element, refresh: state.refresh };
}
