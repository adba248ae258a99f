// The live subtitles strip: the latest recognised lines with their translations, updated in
// place as the provider refines them; the window can be dragged by its top and hidden.
import type { LiveSegment } from '../../host/events';
import { errorText } from '../../host/bridge';
import { KeyedList } from '../../ui/keyed_list';
import { useWindow } from '../../ui/window_context';
import { useLiveSegments, useLiveState } from './live_session';
import { StreamHealthList } from './session_status';
import { liveStrings as strings } from './strings';

const shownSegments = 50;

function SegmentLine({ segment }: { segment: LiveSegment }) {
  return (
    <li class={segment.isFinal ? 'segment final' : 'segment'} data-id={segment.id}>
      {segment.recognizedText && <span class="recognized">{segment.recognizedText}</span>}
      {segment.translatedText && <span class="translated">{segment.translatedText}</span>}
    </li>
  );
}

export function SubtitlesView() {
  const { host, notices } = useWindow();
  const state = useLiveState().value;
  const segments = useLiveSegments(shownSegments);

  const drag = (event: MouseEvent) => {
    if (event.button === 0 && event.detail === 1) {
      host.window('start_dragging').catch((reason: unknown) => notices.error(errorText(reason)));
    }
  };
  const hide = () => void notices.run(strings.hide, () => host.call('live_translation_show_subtitles', { show: false }));

  return (
    <section class="view subtitles-view" data-view="live-subtitles" aria-label={strings.subtitles}>
      <div class="subtitles-bar" data-role="drag" onMouseDown={drag}>
        <span class="live-state" data-field="live-state" role="status">
          {strings.states[state] ?? state}
        </span>
        <button type="button" data-action="hide" aria-label={strings.hideLabel} onClick={hide}>
          {strings.hide}
        </button>
      </div>
      <StreamHealthList compact />
      {segments.value.length === 0 ? (
        <p class="subtitles-waiting">{strings.waiting}</p>
      ) : (
        <KeyedList
          as="ol"
          class="subtitles"
          name="subtitles"
          label={strings.subtitles}
          items={segments.value}
          keyOf={(segment) => segment.id}
          render={(segment) => <SegmentLine segment={segment} />}
        />
      )}
    </section>
  );
}
