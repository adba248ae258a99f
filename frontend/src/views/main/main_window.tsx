// The main window: its title bar, the navigation between the views (src/views/navigation.ts) by
// hash, the buttons that open the other windows, the answers to the tray's recording items and to
// agents' tool calls, and the tray's state.
import { signal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import { errorText } from '../../host/bridge';
import { useMcpAnswers } from '../../mcp/use_mcp_answers';
import { routeFromHash, routeHref, type MainRoute } from '../../route';
import { performTrayAction } from '../../tray_actions';
import { useHostEvent } from '../../ui/hooks';
import { TitleBar } from '../../ui/title_bar';
import { useWindow } from '../../ui/window_context';
import { NeedsSetup, useTrayUpdates } from '../live/live_session';
import { mainViewOf, mainViews } from '../navigation';
import { applySavedMeetingConfig } from '../sync/meeting_config';
import { mainStrings as strings } from './strings';

function useMainRoute() {
  const current = useMemo(() => signal<MainRoute>(routeFromHash(window.location.hash)), []);
  useEffect(() => {
    const follow = () => {
      current.value = routeFromHash(window.location.hash);
    };
    window.addEventListener('hashchange', follow);
    return () => window.removeEventListener('hashchange', follow);
  }, [current]);
  return current;
}

// The task switcher shows the window's title; the declared one is blank.
function useWindowTitle(title: string) {
  const { host } = useWindow();
  useEffect(() => {
    document.title = title;
    host.plugin('plugin:window|set_title', { label: host.windowLabel, value: title }).catch(() => undefined);
  }, [host, title]);
}

export function MainWindow() {
  const { host, notices } = useWindow();
  const route = useMainRoute().value;
  const view = mainViewOf(route.view);
  const View = view.Component;
  useMcpAnswers();
  useWindowTitle(strings.title);
  // The host forgets meeting detection's settings when it ends; the window hands them over again.
  useEffect(() => {
    applySavedMeetingConfig(host).catch((reason: unknown) => notices.error(errorText(reason)));
  }, [host, notices]);

  useTrayUpdates();
  useHostEvent('live-translation-tray-action', (payload) => {
    void notices
      .run(
        strings.tray.progress[payload],
        async () => {
          try {
            return await performTrayAction(host, payload);
          } catch (reason) {
            // Without provider settings the start cannot work: bring up the view that sets them.
            if (reason instanceof NeedsSetup) {
              window.location.hash = routeHref('live');
              await host.call('live_translation_show_main').catch(() => undefined);
            }
            throw reason;
          }
        },
        strings.tray.notInThisBuild,
      )
      .then((done) => done.ok && notices.info(done.value));
  });

  const open = (command: 'open_about_window' | 'open_feedback_window') => () => {
    host.call(command).catch((reason: unknown) => notices.error(errorText(reason)));
  };

  return (
    <>
      <TitleBar title={strings.title} />
      <div class="main-body">
        <nav class="navigation" aria-label={strings.views}>
          <ul>
            {mainViews.map(({ id, label }) => (
              <li key={id}>
                <a href={routeHref(id)} data-tab={id} class={id === view.id ? 'active' : undefined} aria-current={id === view.id ? 'page' : undefined}>
                  {label}
                </a>
              </li>
            ))}
          </ul>
          <div class="navigation-end">
            <button type="button" data-action="open-feedback" onClick={open('open_feedback_window')}>
              {strings.feedback}
            </button>
            <button type="button" data-action="open-about" onClick={open('open_about_window')}>
              {strings.about}
            </button>
          </div>
        </nav>
        <main class="content">
          <View key={view.id} path={route.path} />
        </main>
      </div>
    </>
  );
}
