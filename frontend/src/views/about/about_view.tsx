// About: the product, its version and platform as the host reports them, and the ways to get help.
import logo from '../../assets/logo.svg';
import { errorText } from '../../host/bridge';
import { useEscapeCloses } from '../../ui/escape_closes';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { aboutStrings as strings } from './strings';
import { UpdatePanel } from './update_panel';

export function AboutView() {
  const { host, notices } = useWindow();
  const info = useResource(() => notices.load(strings.reading, () => host.call('get_app_info')));
  const current = info.value.value;
  useEscapeCloses();

  const openFeedback = () => {
    host.call('open_feedback_window').catch((reason: unknown) => notices.error(errorText(reason)));
  };
  const openLogs = () => void notices.run(strings.openingLogs, () => host.call('open_logs_folder'));

  return (
    <section class="view about" data-view="about" aria-labelledby="about-name">
      <img class="about-logo" src={logo} alt={strings.logo} width={64} height={64} />
      <h1 id="about-name">{strings.name}</h1>
      <p class="version" data-field="version">
        {current ? strings.version(current.version) : ''}
      </p>
      <p class="tagline">{strings.tagline}</p>
      {current && (
        <dl class="about-details" aria-label={strings.details}>
          <dt>{strings.platform}</dt>
          <dd data-field="platform">{strings.platforms[current.platform] ?? current.platform}</dd>
          {current.build && (
            <>
              <dt>{strings.build}</dt>
              <dd data-field="build">{current.build}</dd>
            </>
          )}
        </dl>
      )}
      <p class="about-local">{strings.local}</p>
      <UpdatePanel />
      <div class="about-actions">
        <button type="button" data-action="open-feedback" onClick={openFeedback}>
          {strings.feedback}
        </button>
        <button type="button" data-action="open-logs" onClick={openLogs}>
          {strings.logs}
        </button>
      </div>
    </section>
  );
}
