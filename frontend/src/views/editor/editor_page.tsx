// A recording's audio editor at #recordings/<id>/edit: a timeline with the part to keep, silence
// removal and voice enhancement, a merge with other recordings, and the running edit with its
// cancel. A result becomes a new recording, which opens; or, when the user chooses, it replaces
// this recording's audio.
import { useSignal } from '@preact/signals';
import { useRef } from 'preact/hooks';
import type { TranscriptionRecord } from '../../host/answers';
import type { EventPayload } from '../../host/events';
import { formatDuration } from '../../format';
import { navigate, routeHref } from '../../route';
import { EmptyState, LoadFailure } from '../../ui/empty_state';
import { Field } from '../../ui/field';
import { useHostEvent, useResource } from '../../ui/hooks';
import { ProgressLine } from '../../ui/progress_line';
import { useWindow } from '../../ui/window_context';
import { recordTitle } from '../recordings/records';
import { recordingsStrings } from '../recordings/strings';
import { useEditorJob, type Operation, type RunningEdit } from './editor_job';
import { MergeList } from './merge_list';
import { formatTime, parseTime, selectionProblem } from './selection';
import { editorStrings as strings } from './strings';

export function EditorPage({ id }: { id: string }) {
  const { host, notices } = useWindow();
  const available = host.availability.family('audio_editor_').value;
  const record = useResource(() => notices.load(strings.loading, async () => (await host.call('local_transcription_get', { id })) ?? null));
  const current = record.value.value;

  const back = (
    <a class="back" href={routeHref('recordings', id)} data-action="back">
      ← {strings.back}
    </a>
  );
  if (current === null) {
    return (
      <EmptyState title={strings.notFound}>
        <a href={routeHref('recordings')}>{recordingsStrings.back}</a>
      </EmptyState>
    );
  }
  if (!current) return <LoadFailure resource={record} title={strings.notFound} />;
  return (
    <article class="editor" data-id={id} aria-labelledby="editor-title">
      {back}
      <h3 id="editor-title" class="recording-title">
        {strings.heading(recordTitle(current))}
      </h3>
      {!current.sourcePath ? (
        <EmptyState title={strings.noAudio} />
      ) : available ? (
        <Editor record={current} />
      ) : null}
    </article>
  );
}

function Editor({ record }: { record: TranscriptionRecord }) {
  const { host, notices, confirmations } = useWindow();
  const status = useResource(() => notices.load(strings.checking, () => host.call('audio_editor_status')));
  const job = useEditorJob();
  const outName = useSignal('');
  const replace = useSignal(false);
  const title = recordTitle(record);

  // Runs one edit; its result opens (a new recording) or this recording is shown again.
  const edit = async (operation: Operation, call: (target: { outName: string | null; overwrite: boolean }) => Promise<TranscriptionRecord>) => {
    const overwrite = operation !== 'merge' && replace.value;
    if (overwrite) {
      const confirmed = await confirmations.ask({
        title: strings.replaceTitle,
        message: strings.replaceMessage(title),
        confirmLabel: strings.replaceButton,
      });
      if (!confirmed) return;
    }
    const name = outName.value.trim();
    const result = await job.run(operation, () => call({ outName: name === '' ? null : name, overwrite }));
    if (!result) return;
    if (result.id === record.id) notices.info(strings.replaced);
    else notices.info(strings.saved(recordTitle(result)));
    navigate('recordings', result.id);
  };

  const ready = status.value.value?.ffmpegAvailable === true;
  const busy = job.running.value !== null;
  return (
    <>
      {status.value.value?.ffmpegAvailable === false && <RuntimeNotice onInstalled={() => void status.refresh()} />}
      <LoadFailure resource={status} title={strings.missing} />
      {job.running.value && <JobPanel running={job.running.value} onCancel={() => void job.cancel()} />}
      <fieldset class="editor-parts" disabled={!ready || busy}>
        <section class="editor-part" aria-labelledby="result-heading">
          <h3 id="result-heading">{strings.result}</h3>
          <div class="form-grid">
            <Field label={strings.outName} hint={strings.outNameHint}>
              {(control) => <input {...control} name="out-name" value={outName.value} onInput={(event) => (outName.value = event.currentTarget.value)} />}
            </Field>
            <div>
              <label class="check">
                <input type="checkbox" name="replace" checked={replace.value} onChange={(event) => (replace.value = event.currentTarget.checked)} />
                {strings.replace}
              </label>
              <p class="field-hint">{strings.replaceHint}</p>
            </div>
          </div>
        </section>
        <TrimPart
          record={record}
          onTrim={(startSec, endSec) =>
            void edit('trim', (target) => host.call('audio_editor_trim', { source: record.id, startSec, endSec, ...target }))
          }
        />
        <CleanUpPart
          onSilence={(values) => void edit('silence', (target) => host.call('audio_editor_remove_silence', { source: record.id, ...values, ...target }))}
          onEnhance={() => void edit('enhance', (target) => host.call('audio_editor_enhance_voice', { source: record.id, ...target }))}
        />
        <MergeList
          record={record}
          onMerge={(sources) => void edit('merge', (target) => host.call('audio_editor_merge', { sources, outName: target.outName }))}
        />
      </fieldset>
    </>
  );
}

// ffmpeg is missing: install it with the offline runtime, following its download.
function RuntimeNotice({ onInstalled }: { onInstalled: () => void }) {
  const { host, notices } = useWindow();
  const installing = useSignal(false);
  const progress = useSignal<EventPayload<'stt-download-progress'> | null>(null);
  useHostEvent('stt-download-progress', (payload) => {
    if (payload.provider === 'editor') progress.value = payload;
  });
  const install = async () => {
    installing.value = true;
    progress.value = null;
    const done = await notices.run(strings.installing, () => host.call('audio_editor_ensure_runtime'));
    installing.value = false;
    if (!done.ok) return;
    if (done.value.ffmpegAvailable) notices.info(strings.installed);
    else notices.error(strings.stillMissing);
    onInstalled();
  };
  const percent = progress.value?.percent;
  return (
    <div class="warning editor-runtime" role="note" data-part="runtime-missing">
      <p>{strings.missing}</p>
      <p class="field-hint">{strings.missingHint}</p>
      {installing.value ? (
        <ProgressLine label={percent !== null && percent !== undefined ? strings.downloadProgress(percent) : strings.installing} value={percent !== null && percent !== undefined ? percent / 100 : undefined} />
      ) : (
        <button type="button" data-action="install-runtime" onClick={() => void install()}>
          {strings.install}
        </button>
      )}
    </div>
  );
}

function JobPanel({ running, onCancel }: { running: RunningEdit; onCancel: () => void }) {
  const operation = strings.operations[running.operation];
  return (
    <section class="job editor-job" aria-labelledby="editor-job-heading" aria-live="polite" data-operation={running.operation}>
      <h3 id="editor-job-heading">{strings.job}</h3>
      <p class="job-state">
        <progress aria-label={operation} /> <span class="job-time">{strings.elapsed(operation, formatDuration(running.elapsedMs))}</span>
      </p>
      <p class="job-actions">
        <button type="button" data-action="cancel-edit" disabled={running.cancelling} onClick={onCancel}>
          {running.cancelling ? strings.cancelling : strings.cancel}
        </button>
      </p>
    </section>
  );
}

function TrimPart({ record, onTrim }: { record: TranscriptionRecord; onTrim: (startSec: number, endSec: number) => void }) {
  const { host } = useWindow();
  const player = useRef<HTMLAudioElement | null>(null);
  const knownLength = record.durationMs !== undefined && record.durationMs > 0 ? record.durationMs / 1000 : undefined;
  const mediaLength = useSignal<number | undefined>(undefined);
  const length = knownLength ?? mediaLength.value;
  const startText = useSignal('0:00');
  const endText = useSignal(length !== undefined ? formatTime(length) : '');
  const playhead = useSignal(0);
  const stopAt = useRef<number | undefined>(undefined);
  const tried = useSignal(false);

  const start = parseTime(startText.value);
  const end = parseTime(endText.value);
  const problem = selectionProblem(start, end, length);
  const messages = {
    badStart: [strings.badTime, null],
    badEnd: [null, strings.badTime],
    empty: [null, strings.emptySelection],
    beyondEnd: [strings.beyondEnd(formatTime(length ?? 0)), null],
  } as const;
  const [startError, endError] = problem && (tried.value || problem !== 'badEnd') ? messages[problem] : [null, null];

  let src: string | undefined;
  try {
    src = host.bridge.playableUrl(record.id);
  } catch {
    src = undefined;
  }

  const setFromPlayhead = (which: 'start' | 'end') => {
    const at = formatTime(player.current?.currentTime ?? 0);
    if (which === 'start') startText.value = at;
    else endText.value = at;
  };
  const playSelection = () => {
    const element = player.current;
    if (!element || start === undefined) return;
    element.currentTime = start;
    stopAt.current = end;
    element.play()?.catch(() => undefined);
  };
  const percent = (seconds: number | undefined) => (length && seconds !== undefined ? `${Math.min(100, Math.max(0, (seconds / length) * 100))}%` : '0%');

  return (
    <section class="editor-part trim" aria-labelledby="trim-heading">
      <h3 id="trim-heading">{strings.trim}</h3>
      <p class="intro">{strings.trimIntro}</p>
      {src && (
        <audio
          class="player"
          controls
          preload="metadata"
          aria-label={strings.player}
          src={src}
          ref={player}
          onLoadedMetadata={(event) => {
            const duration = event.currentTarget.duration;
            if (Number.isFinite(duration) && duration > 0) {
              mediaLength.value = duration;
              if (endText.value === '') endText.value = formatTime(knownLength ?? duration);
            }
          }}
          onTimeUpdate={(event) => {
            const at = event.currentTarget.currentTime;
            playhead.value = at;
            if (stopAt.current !== undefined && at >= stopAt.current) {
              stopAt.current = undefined;
              event.currentTarget.pause();
            }
          }}
        />
      )}
      {length !== undefined && (
        <div class="timeline" role="group" aria-label={strings.timeline}>
          <div class="timeline-track" aria-hidden="true">
            {!problem && (
              <div class="timeline-selection" style={{ left: percent(start), width: `calc(${percent(end)} - ${percent(start)})` }} />
            )}
            <div class="timeline-playhead" style={{ left: percent(playhead.value) }} />
          </div>
          <input
            type="range"
            name="start-slider"
            aria-label={strings.startSlider}
            min={0}
            max={length}
            step={0.1}
            value={start ?? 0}
            onInput={(event) => (startText.value = formatTime(Number(event.currentTarget.value)))}
          />
          <input
            type="range"
            name="end-slider"
            aria-label={strings.endSlider}
            min={0}
            max={length}
            step={0.1}
            value={end ?? length}
            onInput={(event) => (endText.value = formatTime(Number(event.currentTarget.value)))}
          />
        </div>
      )}
      <form
        class="form-grid"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          tried.value = true;
          if (!problem && start !== undefined && end !== undefined) onTrim(start, end);
        }}
      >
        <Field label={strings.start} hint={strings.timeHint} error={startError}>
          {(control) => <input {...control} name="start" value={startText.value} onInput={(event) => (startText.value = event.currentTarget.value)} />}
        </Field>
        <Field label={strings.end} hint={strings.timeHint} error={endError}>
          {(control) => <input {...control} name="end" value={endText.value} onInput={(event) => (endText.value = event.currentTarget.value)} />}
        </Field>
        <div class="form-actions wide editor-trim-actions">
          {src && (
            <>
              <button type="button" data-action="start-at-playhead" onClick={() => setFromPlayhead('start')}>
                {strings.startAtPlayhead}
              </button>
              <button type="button" data-action="end-at-playhead" onClick={() => setFromPlayhead('end')}>
                {strings.endAtPlayhead}
              </button>
              <button type="button" data-action="play-selection" disabled={!!problem} onClick={playSelection}>
                {strings.playSelection}
              </button>
            </>
          )}
          {!problem && start !== undefined && end !== undefined && (
            <span class="selection-length">{strings.selectionLength(formatTime(end - start))}</span>
          )}
          <button type="submit" class="primary" data-action="trim">
            {strings.trimButton}
          </button>
        </div>
      </form>
    </section>
  );
}

interface SilenceValues {
  thresholdDb: number | null;
  minSilenceSec: number | null;
  paddingSec: number | null;
}

function CleanUpPart({ onSilence, onEnhance }: { onSilence: (values: SilenceValues) => void; onEnhance: () => void }) {
  const threshold = useSignal('-35');
  const minSilence = useSignal('0.6');
  const padding = useSignal('0.25');
  const tried = useSignal(false);
  // An empty field leaves the host's default; anything else must be a number.
  const read = (text: string): number | null | undefined => {
    if (text.trim() === '') return null;
    const value = Number(text.trim());
    return Number.isFinite(value) ? value : undefined;
  };
  const values = { thresholdDb: read(threshold.value), minSilenceSec: read(minSilence.value), paddingSec: read(padding.value) };
  const errorOf = (value: number | null | undefined) => (tried.value && value === undefined ? strings.badNumber : null);
  const fields = [
    { name: 'threshold', label: strings.threshold, text: threshold, value: values.thresholdDb },
    { name: 'min-silence', label: strings.minSilence, text: minSilence, value: values.minSilenceSec },
    { name: 'padding', label: strings.padding, text: padding, value: values.paddingSec },
  ];
  return (
    <section class="editor-part clean-up" aria-labelledby="clean-up-heading">
      <h3 id="clean-up-heading">{strings.cleanUp}</h3>
      <form
        class="form-grid"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          tried.value = true;
          const { thresholdDb, minSilenceSec, paddingSec } = values;
          if (thresholdDb !== undefined && minSilenceSec !== undefined && paddingSec !== undefined) onSilence({ thresholdDb, minSilenceSec, paddingSec });
        }}
      >
        <h4 class="wide">{strings.silence}</h4>
        <p class="intro wide">{strings.silenceIntro}</p>
        {fields.map((field) => (
          <Field key={field.name} label={field.label} error={errorOf(field.value)}>
            {(control) => (
              <input {...control} name={field.name} inputMode="decimal" value={field.text.value} onInput={(event) => (field.text.value = event.currentTarget.value)} />
            )}
          </Field>
        ))}
        <div class="form-actions wide">
          <button type="submit" data-action="remove-silence">
            {strings.silenceButton}
          </button>
        </div>
      </form>
      <h4>{strings.enhance}</h4>
      <p class="intro">{strings.enhanceIntro}</p>
      <div class="form-actions">
        <button type="button" data-action="enhance" onClick={onEnhance}>
          {strings.enhanceButton}
        </button>
      </div>
    </section>
  );
}
