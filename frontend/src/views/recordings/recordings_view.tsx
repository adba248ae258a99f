// Recordings: the stored transcription records, newest first, each playable with its tracks;
// the list follows the host's `local-transcription-updated`.
import { useSignal } from '@preact/signals';
import type { TranscriptionRecord } from '../../host/answers';
import { errorText } from '../../host/bridge';
import { formatDuration, formatTimestamp } from '../../format';
import { EmptyState, LoadFailure } from '../../ui/empty_state';
import { useHostEvent, useResource } from '../../ui/hooks';
import { KeyedList } from '../../ui/keyed_list';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { recordingsStrings as strings } from './strings';

interface Playing {
  label: string;
  src: string;
}

function recordTitle(record: TranscriptionRecord): string {
  return record.title && record.title.trim() !== '' ? record.title : record.id;
}

function details(record: TranscriptionRecord): string {
  return [formatTimestamp(record.createdAt), formatDuration(record.durationMs), record.status ?? '']
    .filter((part) => part !== '')
    .join(' · ');
}

export function RecordingsView() {
  const { host, notices } = useWindow();
  const available = host.availability.family('local_transcription_').value;
  const records = useResource(() => notices.load(strings.loading, () => host.call('local_transcription_list')));
  const playing = useSignal<Playing | null>(null);
  useHostEvent('local-transcription-updated', () => void records.refresh());

  const play = (label: string, mediaId: string) => {
    try {
      playing.value = { label, src: host.bridge.playableUrl(mediaId) };
    } catch (reason) {
      notices.error(errorText(reason));
    }
  };

  const item = (record: TranscriptionRecord) => {
    const title = recordTitle(record);
    const tracks = record.trackManifest?.tracks ?? [];
    return (
      <li class="record" data-id={record.id}>
        <div class="record-title">{title}</div>
        <div class="record-details">{details(record)}</div>
        <div class="record-actions">
          <button type="button" data-action="play" aria-label={strings.playRecording(title)} onClick={() => play(title, record.id)}>
            {strings.play}
          </button>
          {tracks.map((track) => (
            <button
              key={track.file}
              type="button"
              class="track"
              data-track={track.file}
              aria-label={strings.playTrack(title, track.file)}
              onClick={() => play(strings.nowPlaying(title, track.file), `${record.id}/${track.file}`)}
            >
              {track.id || track.file}
            </button>
          ))}
        </div>
      </li>
    );
  };

  const list = records.value.value;
  return (
    <ViewSection
      name="recordings"
      heading={strings.heading}
      refresh={available ? { label: strings.refresh, run: () => void records.refresh() } : undefined}
    >
      {list && list.length > 0 && (
        <KeyedList items={list} keyOf={(record) => record.id} render={item} class="records" label={strings.list} name="transcriptions" />
      )}
      {(!available || (list && list.length === 0)) && (
        <EmptyState title={strings.empty}>
          <p>{strings.emptyHint}</p>
        </EmptyState>
      )}
      {available && <LoadFailure resource={records} title={strings.failed} />}
      {playing.value && (
        <div class="player-box" aria-label={strings.player} role="region">
          <p class="now-playing">{playing.value.label}</p>
          <PlayerElement src={playing.value.src} />
        </div>
      )}
    </ViewSection>
  );
}

// Starts playing each new source; a refused autoplay leaves the controls usable.
function PlayerElement({ src }: { src: string }) {
  return (
    <audio
      class="player"
      controls
      preload="metadata"
      src={src}
      ref={(element) => {
        if (element && element.dataset.started !== src) {
          element.dataset.started = src;
          element.play()?.catch(() => undefined);
        }
      }}
    />
  );
}
