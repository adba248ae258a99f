// One recording: its details, a player for the whole recording and for each of its tracks (the
// host's loopback media endpoint serves them with byte ranges, so seeking works), the transcript
// whose segments seek the player, its speakers with the names the user gives them, and the
// retry and delete actions.
import { useSignal } from '@preact/signals';
import { useRef } from 'preact/hooks';
import type { TranscriptionRecord, TranscriptSegment } from '../../host/answers';
import { errorText } from '../../host/bridge';
import { formatDuration, formatTimestamp } from '../../format';
import { navigate, routeHref } from '../../route';
import { EmptyState, LoadFailure } from '../../ui/empty_state';
import { useHostEvent, useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { SendSummaryButton, useSummaryTarget } from '../bot/send_summary';
import {
  forgetSpeakerNames,
  loadSpeakerNames,
  recordTitle,
  saveSpeakerNames,
  speakerKey,
  speakersOf,
  statusText,
  type SpeakerNames,
} from './records';
import { editorStrings } from '../editor/strings';
import { SpeakerList } from './speaker_list';
import { recordingsStrings as strings } from './strings';

interface Source {
  key: string;
  label: string;
  mediaId: string;
}

// A track retry needs both processed tracks, as the host selects them.
const retryTracks = ['mic', 'system'] as const;
const retryable = (trackIds: ReadonlySet<string | undefined>) => trackIds.has('mic_processed') && trackIds.has('system_processed');

function sourcesOf(record: TranscriptionRecord): Source[] {
  const tracks = record.trackManifest?.tracks ?? [];
  return [
    { key: 'whole', label: strings.wholeRecording, mediaId: record.id },
    ...tracks.map((track) => {
      const name = track.id ?? track.role ?? '';
      return { key: `track:${track.file}`, label: strings.trackNames[name] ?? track.file, mediaId: `${record.id}/${track.file}` };
    }),
  ];
}

export function RecordingPage({ id }: { id: string }) {
  const { host, notices, confirmations } = useWindow();
  const record = useResource(() =>
    notices.load(strings.loadingRecording, async () => (await host.call('local_transcription_get', { id })) ?? null),
  );
  const names = useSignal<SpeakerNames>(loadSpeakerNames(id));
  const busy = useSignal(false);
  const players = useRef(new Map<string, HTMLAudioElement>());
  const active = useSignal('whole');
  const playingAt = useSignal(-1);
  const summaries = useSummaryTarget();

  useHostEvent('local-transcription-updated', (update) => {
    if (update.id === id) void record.refresh();
  });

  const current = record.value.value;
  if (current === null) {
    return (
      <EmptyState title={strings.notFound}>
        <p>{strings.notFoundHint}</p>
        <a href={routeHref('recordings')}>{strings.back}</a>
      </EmptyState>
    );
  }
  if (!current) return <LoadFailure resource={record} title={strings.failed} />;

  const title = recordTitle(current);
  const segments = current.segments ?? [];
  const speakers = speakersOf(segments);
  const nameOf = (segment: TranscriptSegment) => {
    const key = speakerKey(segment);
    return (key !== undefined ? names.value[key] : undefined) ?? segment.speakerName ?? key ?? '';
  };

  const seek = (segment: TranscriptSegment) => {
    const player = players.current.get(active.value) ?? players.current.get('whole');
    if (!player) return;
    player.currentTime = Math.max(0, (segment.startMs ?? 0) / 1000);
    player.play()?.catch(() => undefined);
  };

  const followTime = (player: HTMLAudioElement) => {
    const ms = player.currentTime * 1000;
    let at = -1;
    for (let i = 0; i < segments.length && (segments[i].startMs ?? 0) <= ms; i++) at = i;
    if (at !== playingAt.value) playingAt.value = at;
  };

  const rename = (key: string, name: string) => {
    const next = { ...names.value, [key]: name };
    names.value = next;
    saveSpeakerNames(id, next);
    notices.info(strings.renamed(name));
  };

  const act = async <T,>(label: string, work: () => Promise<T>) => {
    busy.value = true;
    try {
      return await notices.run(label, work);
    } finally {
      busy.value = false;
    }
  };

  const retryAll = async () => {
    const confirmed = await confirmations.ask({ title: strings.retryTitle, message: strings.retryMessage, confirmLabel: strings.retryButton });
    if (!confirmed) return;
    const done = await act(strings.retrying, () => host.call('local_transcription_retry', { id }));
    if (done.ok) {
      forgetSpeakerNames(id);
      names.value = {};
      notices.info(strings.retried);
    }
    await record.refresh();
  };

  const retryTrack = async (track: (typeof retryTracks)[number]) => {
    const name = strings.trackNames[track];
    const done = await act(strings.retryingTrack(name), () => host.call('local_transcription_retry', { id, options: { track } }));
    if (done.ok) notices.info(strings.retried);
    await record.refresh();
  };

  const remove = async () => {
    const confirmed = await confirmations.ask({ title: strings.deleteTitle, message: strings.deleteMessage(title), confirmLabel: strings.deleteButton });
    if (!confirmed) return;
    const done = await act(strings.deleting, () => host.call('local_transcription_delete', { id }));
    if (!done.ok) return;
    forgetSpeakerNames(id);
    notices.info(strings.deleted(title));
    navigate('recordings');
  };

  const editable = host.availability.family('audio_editor_').value;
  const trackIds = new Set((current.trackManifest?.tracks ?? []).map((track) => track.id));
  const details: [string, string][] = [
    [strings.created, formatTimestamp(current.createdAt)],
    [strings.duration, formatDuration(current.durationMs)],
    [strings.engine, [current.engine, current.modelId].filter(Boolean).join(' · ')],
    [strings.status, statusText(current.status)],
  ];

  return (
    <article class="recording" data-id={current.id} aria-labelledby="recording-title">
      <a class="back" href={routeHref('recordings')} data-action="back">
        ← {strings.back}
      </a>
      <h3 id="recording-title" class="recording-title">
        {title}
      </h3>
      <dl class="recording-details">
        {details
          .filter(([, value]) => value !== '')
          .map(([label, value]) => (
            <div key={label}>
              <dt>{label}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        {Object.entries(current.trackStatuses ?? {}).map(([track, state]) => (
          <div key={track} data-track-status={track}>
            <dt>{strings.trackNames[track] ?? track}</dt>
            <dd>{[statusText(state.status), state.error].filter(Boolean).join(' — ')}</dd>
          </div>
        ))}
      </dl>
      {current.status === 'failed' && current.error && (
        <p class="recording-error" role="note">
          {strings.failure(current.error)}
        </p>
      )}

      <section class="players" aria-label={strings.players}>
        {sourcesOf(current).map((source) => (
          <div class="player-row" key={source.key} data-source={source.key}>
            <span class="player-label">{source.label}</span>
            <MediaPlayer
              label={source.label}
              mediaId={source.mediaId}
              register={(element) => {
                if (element) players.current.set(source.key, element);
                else players.current.delete(source.key);
              }}
              onUse={(element) => {
                active.value = source.key;
                followTime(element);
              }}
            />
          </div>
        ))}
      </section>

      <div class="recording-actions" role="group" aria-label={strings.actions}>
        <button type="button" data-action="retry" disabled={busy.value} onClick={() => void retryAll()}>
          {strings.retry}
        </button>
        {retryable(trackIds) &&
          retryTracks.map((track) => (
            <button key={track} type="button" data-action={`retry-${track}`} disabled={busy.value} onClick={() => void retryTrack(track)}>
              {strings.retryTrack(strings.trackNames[track])}
            </button>
          ))}
        {summaries && <SendSummaryButton record={current} title={title} />}
        {editable && current.sourcePath && (
          <a class="button" href={routeHref('recordings', id, 'edit')} data-action="edit-audio" aria-label={editorStrings.editLabel(title)}>
            {editorStrings.edit}
          </a>
        )}
        <button type="button" class="danger" data-action="delete" disabled={busy.value} onClick={() => void remove()}>
          {strings.delete}
        </button>
      </div>

      {speakers.length > 0 && <SpeakerList recordId={id} speakers={speakers} names={names.value} onRename={rename} />}

      <section class="transcript" aria-labelledby="transcript-heading">
        <h3 id="transcript-heading">{strings.transcript}</h3>
        {segments.length === 0 ? (
          current.transcriptText ? (
            <p class="transcript-text">{current.transcriptText}</p>
          ) : (
            <EmptyState title={strings.noTranscript}>
              <p>{strings.noTranscriptHint}</p>
            </EmptyState>
          )
        ) : (
          <ol class="segments">
            {segments.map((segment, index) => {
              const time = formatDuration(segment.startMs ?? 0);
              const speaker = nameOf(segment);
              return (
                <li key={segment.id ?? index} class={index === playingAt.value ? 'current' : undefined} data-segment={segment.id}>
                  <button type="button" class="segment-time" aria-label={strings.segmentAt(time, speaker)} onClick={() => seek(segment)}>
                    {time}
                  </button>
                  <div class="segment-body" onClick={() => seek(segment)}>
                    {speaker && <span class="segment-speaker">{speaker}</span>}
                    <span class="segment-text">{segment.text ?? ''}</span>
                    {segment.translatedText && <span class="segment-translation">{segment.translatedText}</span>}
                  </div>
                </li>
              );
            })}
          </ol>
        )}
      </section>
    </article>
  );
}

// A player of one local-media source.
function MediaPlayer(props: {
  label: string;
  mediaId: string;
  register: (element: HTMLAudioElement | null) => void;
  onUse: (element: HTMLAudioElement) => void;
}) {
  const { host, notices } = useWindow();
  let src: string | undefined;
  try {
    src = host.bridge.playableUrl(props.mediaId);
  } catch (reason) {
    queueMicrotask(() => notices.error(errorText(reason)));
  }
  if (!src) return null;
  return (
    <audio
      class="player"
      controls
      preload="metadata"
      aria-label={props.label}
      src={src}
      data-media={props.mediaId}
      ref={props.register}
      onPlay={(event) => props.onUse(event.currentTarget)}
      onSeeked={(event) => props.onUse(event.currentTarget)}
      onTimeUpdate={(event) => props.onUse(event.currentTarget)}
    />
  );
}
