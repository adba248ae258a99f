// Builds the page of one window from its label.
import type { Bridge } from './bridge';
import { errorText } from './bridge';
import { Commands } from './commands';
import type { View, ViewContext } from './context';
import { button, el } from './dom';
import { Notices } from './notices';
import { mainViewFromHash, mainViews, type MainView, type WindowLabel } from './route';
import { answerTrayAction, isTrayAction } from './tray_actions';
import { aboutView } from './views/about';
import { feedbackView } from './views/feedback';
import { homeView } from './views/home';
import { liveSubtitlesView, recordingIslandView } from './views/live';
import { storageView } from './views/storage';
import { titleBar } from './views/title_bar';
import { todosView } from './views/todos';

const viewTitles: Record<MainView, string> = { home: 'Recordings', todos: 'To-dos', storage: 'Storage' };

function mainWindow(context: ViewContext): HTMLElement {
  const views: Record<MainView, View> = {
    home: homeView(context),
    todos: todosView(context),
    storage: storageView(context),
  };
  const tabs = mainViews.map((name) =>
    el('a', { text: viewTitles[name], attrs: { href: `#${name}`, 'data-tab': name } }),
  );
  const openWindow = (open: () => Promise<unknown>) => () => {
    open().catch((reason) => context.notices.error(errorText(reason)));
  };
  const nav = el(
    'nav',
    { class: 'tabs' },
    ...tabs,
    el('span', { class: 'spacer' }),
    button('Feedback', openWindow(context.commands.openFeedback), { 'data-action': 'open-feedback' }),
    button('About', openWindow(context.commands.openAbout), { 'data-action': 'open-about' }),
  );
  const content = el('main', { class: 'content' });

  const showView = () => {
    const current = mainViewFromHash(window.location.hash);
    for (const tab of tabs) tab.classList.toggle('active', tab.dataset.tab === current);
    content.replaceChildren(views[current].element);
    void views[current].refresh();
  };
  window.addEventListener('hashchange', showView);
  showView();

  void context.bridge.listen('live-translation-tray-action', (payload) => {
    if (isTrayAction(payload)) void answerTrayAction(context.commands, context.notices, payload);
  });

  return el('div', { class: 'window main-window' }, titleBar(context, 'Quarn'), nav, context.notices.element, content);
}

function singleViewWindow(context: ViewContext, view: View, className: string): HTMLElement {
  void view.refresh();
  return el('div', { class: `window ${className}` }, context.notices.element, view.element);
}

export function buildWindow(label: WindowLabel, bridge: Bridge): HTMLElement {
  const context: ViewContext = { bridge, commands: new Commands(bridge, label), notices: new Notices() };
  switch (label) {
    case 'main':
      return mainWindow(context);
    case 'about':
      return singleViewWindow(context, aboutView(context), 'about-window');
    case 'feedback':
      return singleViewWindow(context, feedbackView(context), 'feedback-window');
    case 'recording-island':
      return singleViewWindow(context, recordingIslandView(context), 'island-window');
    case 'live-subtitles':
      return singleViewWindow(context, liveSubtitlesView(context), 'subtitles-window');
  }
}
