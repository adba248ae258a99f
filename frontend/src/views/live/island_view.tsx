// The recording island: a small pill with the session's state and the way back to Quarn.
import { useWindow } from '../../ui/window_context';
import { useLiveState } from './live_session';
import { liveStrings as strings } from './strings';

export function IslandView() {
  const { host, notices } = useWindow();
  const state = useLiveState().value;
  const openMain = () => void notices.run(strings.openingMain, () => host.call('live_translation_show_main'));
  return (
    <section class="view island" data-view="recording-island" data-state={state}>
      <span class="island-dot" aria-hidden="true" />
      <p class="live-state" data-field="live-state" role="status">
        {strings.states[state] ?? state}
      </p>
      <button type="button" data-action="open-main" onClick={openMain}>
        {strings.openMain}
      </button>
    </section>
  );
}
