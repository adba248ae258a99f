// The main window: its title bar, the views by hash (#home, #live, #todos, #storage), the buttons
// that open the other windows, the answers to the tray's recording items and to agents' tool
// calls, and the tray's state.
import { signal } from '@preact/signals';
import type { FunctionComponent } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import { errorText } from '../../host/bridge';
import { useMcpAnswers } from '../../mcp/use_mcp_answers';
import { mainViewFromHash, mainViews, type MainView } from '../../route';
import { isTrayAction, performTrayAction } from '../../tray_actions';
import { useHostEvent } from '../../ui/hooks';
import { TitleBar } from '../../ui/title_bar';
import { useWindow } from '../../ui/window_context';
import { HomeView } from '../home/home_view';
import { NeedsSetup, useTrayUpdates } from '../live/live_session';
import { LiveView } from '../live/live_view';
import { StorageView } from '../storage/storage_view';
import { TodosView } from '../todos/todos_view';
import { mainStrings as strings } from './strings';

const viewComponents: Record<MainView, FunctionComponent> = {
  home: HomeView,
  live: LiveView,
  todos: TodosView,
  storage: StorageView,
};

function useMainView() {
  const current = useMemo(() => signal<MainView>(mainViewFromHash(window.location.hash)), []);
  useEffect(() => {
    const follow = () => {
      current.value = mainViewFromHash(window.location.hash);
    };
    window.addEventListener('hashchange', follow);
    return () => window.removeEventListener('hashchange', follow);
  }, [current]);
  return current;
}

export function MainWindow() {
  const { host, notices } = useWindow();
  const current = useMainView().value;
  const View = viewComponents[current];
  useMcpAnswers();

  useTrayUpdates();
  useHostEvent('live-translation-tray-action', (payload) => {
    if (!isTrayAction(payload)) return;
    void notices
      .run(
        strings.tray.progress[payload],
        async () => {
          try {
            return await performTrayAction(host, payload);
          } catch (reason) {
            // Without provider settings the start cannot work: bring up the view that sets them.
            if (reason instanceof NeedsSetup) {
              window.location.hash = '#live';
              await host.call('live_translation_show_main').catch(() => undefined);
            }
            throw reason;
          }
        },
        strings.tray.notInThisBuild,
      )
      .then((done) => done && notices.info(done));
  });

  const open = (command: 'open_about_window' | 'open_feedback_window') => () => {
    host.call(command).catch((reason: unknown) => notices.error(errorText(reason)));
  };

  return (
    <>
      <TitleBar title={strings.title} />
      <nav class="tabs" aria-label={strings.views}>
        {mainViews.map((name) => (
          <a
            key={name}
            href={`#${name}`}
            data-tab={name}
            class={name === current ? 'active' : undefined}
            aria-current={name === current ? 'page' : undefined}
          >
            {strings.tabs[name]}
          </a>
        ))}
        <span class="spacer" />
        <button type="button" data-action="open-feedback" onClick={open('open_feedback_window')}>
          {strings.feedback}
        </button>
        <button type="button" data-action="open-about" onClick={open('open_about_window')}>
          {strings.about}
        </button>
      </nav>
      <main class="content">
        <View key={current} />
      </main>
    </>
  );
}
