// The recording island: a pill with the session's state and elapsed time, pause or resume, stop,
// and the way back to Quarn; "More" grows the window into a panel and "Less" shrinks it back.
import { useSignal } from '@preact/signals';
import { useWindow } from '../../ui/window_context';
import { stopSession, togglePause, useLiveStatus } from './live_session';
import { SessionStatus, StreamHealthList } from './session_status';
import { liveStrings as strings } from './strings';

export function IslandView() {
  const { host, notices } = useWindow();
  const status = useLiveStatus();
  const expanded = useSignal(false);
  const state = status.value.state;
  const running = state === 'recording' || state === 'paused';

  const openMain = () => void notices.run(strings.openingMain, () => host.call('live_translation_show_main'));
  const pause = () => void notices.run(strings.pausing, () => togglePause(host), strings.notInThisBuild);
  const stop = () => void notices.run(strings.stopping, () => stopSession(host), strings.notInThisBuild);
  const toggleSize = () => {
    const expand = !expanded.value;
    void notices.run(strings.expand, async () => {
      await host.call('live_translation_expand_island', { expand });
      expanded.value = expand;
    });
  };

  return (
    <section
      class={expanded.value ? 'view island expanded' : 'view island'}
      data-view="recording-island"
      data-state={state}
    >
      <div class="island-row">
        <span class="island-dot" aria-hidden="true" />
        <SessionStatus status={status} />
        <StreamHealthList compact />
        {running && (
          <button
            type="button"
            class="icon"
            data-action="pause"
            aria-label={state === 'paused' ? strings.resume : strings.pause}
            title={state === 'paused' ? strings.resume : strings.pause}
            onClick={pause}
          >
            {state === 'paused' ? '▶' : '❚❚'}
          </button>
        )}
        {running && (
          <button type="button" class="icon" data-action="stop" aria-label={strings.stop} title={strings.stop} onClick={stop}>
            ■
          </button>
        )}
        <button
          type="button"
          class="icon"
          data-action="expand"
          aria-expanded={expanded.value}
          aria-label={expanded.value ? strings.collapse : strings.expand}
          title={expanded.value ? strings.collapse : strings.expand}
          onClick={toggleSize}
        >
          {expanded.value ? '▾' : '▴'}
        </button>
      </div>
      {expanded.value && (
        <div class="island-panel">
          <button type="button" data-action="open-main" onClick={openMain}>
            {strings.openMain}
          </button>
          <button
            type="button"
            data-action="show-subtitles"
            onClick={() => void notices.run(strings.showSubtitles, () => host.call('live_translation_show_subtitles', { show: true }))}
          >
            {strings.showSubtitles}
          </button>
        </div>
      )}
    </section>
  );
}
