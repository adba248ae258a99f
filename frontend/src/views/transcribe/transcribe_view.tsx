// Transcribe a file: pick an audio file (or open one another view hands over as #transcribe/<path>), choose the engine, model, language, hotwords and the
// speakers to expect, start; the host reports the job through `local-transcription-updated`,
// and a finished job opens its recording.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { TranscriptionRecord } from '../../host/answers';
import { errorText } from '../../host/bridge';
import { navigate, routeHref } from '../../route';
import { Field } from '../../ui/field';
import { useHostEvent, useResource } from '../../ui/hooks';
import { pickPath } from '../../ui/pick_path';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { engines, modelOf, transcribeOptions, type TranscribeChoice } from './engines';
import { transcribeStrings as strings } from './strings';

const audioExtensions = ['wav', 'mp3', 'm4a', 'aac', 'flac', 'ogg', 'opus', 'wma', 'webm', 'mp4', 'mov', 'mkv'];

interface Job {
  id: string;
  title: string;
  status: string;
  error: string | null;
}

export function TranscribeView({ path: route = [] }: { path?: readonly string[] }) {
  const { host, notices } = useWindow();
  const choice = useSignal<TranscribeChoice>({
    provider: 'configured',
    model: engines[0].models[0],
    separateSpeakers: false,
    language: '',
    hotwordPackageId: '',
    expectedSpeakers: '',
  });
  const handed = route[0] ?? '';
  const path = useSignal(handed);
  const fileError = useSignal<string | null>(null);
  const speakersError = useSignal<string | null>(null);
  const job = useSignal<Job | null>(null);
  const models = useResource(() => notices.load(strings.starting, () => host.call('local_stt_model_status')));
  const hotwords = useResource(() => notices.load(strings.starting, () => host.call('local_transcription_list_hotword_packages')));

  useHostEvent('local-transcription-updated', (update) => {
    if (update.id !== job.value?.id) return;
    job.value = { ...update, title: update.title || job.value.title };
    if (update.status === 'completed') navigate('recordings', update.id);
  });

  useEffect(() => {
    if (handed !== '') path.value = handed;
  }, [handed]);

  const set = (change: Partial<TranscribeChoice>) => (choice.value = { ...choice.value, ...change });
  const current = choice.value;
  const engine = engines.find((each) => each.provider === current.provider);
  const wanted = modelOf(current);
  const missingModel =
    wanted && models.value.value?.models.find((model) => model.provider === wanted.provider && model.id === wanted.id && model.status !== 'installed');

  const choose = async () => {
    try {
      const chosen = await pickPath(host, {
        title: strings.chooseTitle,
        filters: [
          { name: strings.audioFiles, extensions: audioExtensions },
          { name: strings.allFiles, extensions: ['*'] },
        ],
      });
      if (chosen) {
        path.value = chosen;
        fileError.value = null;
      }
    } catch (reason) {
      notices.error(errorText(reason));
    }
  };

  const start = async (event: Event) => {
    event.preventDefault();
    const audioPath = path.value.trim();
    fileError.value = audioPath === '' ? strings.fileRequired : null;
    const speakers = current.expectedSpeakers.trim();
    const count = Number(speakers);
    speakersError.value = speakers !== '' && !(Number.isInteger(count) && count >= 1 && count <= 32) ? strings.speakersInvalid : null;
    if (fileError.value || speakersError.value) return;
    const started = await notices.run(strings.starting, () =>
      host.call('local_transcription_start', { audioPath, options: transcribeOptions(current) }),
    );
    if (!started.ok) return;
    const record: TranscriptionRecord = started.value;
    job.value = { id: record.id, title: record.title ?? audioPath, status: record.status ?? 'queued', error: null };
  };

  const running = job.value && (job.value.status === 'queued' || job.value.status === 'transcribing');

  return (
    <ViewSection name="transcribe" heading={strings.heading}>
      <p class="intro">{strings.intro}</p>
      <form class="form-grid transcribe-form" onSubmit={(event) => void start(event)} noValidate>
        <Field label={strings.file} error={fileError.value} class="wide">
          {(control) => (
            <div class="path-row">
              <input
                {...control}
                name="audio-path"
                value={path.value}
                placeholder={strings.filePlaceholder}
                onInput={(event) => {
                  path.value = event.currentTarget.value;
                  fileError.value = null;
                }}
              />
              <button type="button" data-action="choose-file" onClick={() => void choose()}>
                {strings.choose}
              </button>
            </div>
          )}
        </Field>
        <Field label={strings.engine}>
          {(control) => (
            <select {...control} name="engine" value={current.provider} onChange={(event) => set({ provider: event.currentTarget.value as TranscribeChoice['provider'] })}>
              {['configured', ...engines.map((each) => each.provider)].map((provider) => (
                <option key={provider} value={provider}>
                  {strings.engines[provider]}
                </option>
              ))}
            </select>
          )}
        </Field>
        {current.provider === 'whisper' && (
          <Field label={strings.model}>
            {(control) => (
              <select {...control} name="model" value={current.model} onChange={(event) => set({ model: event.currentTarget.value })}>
                {engines[0].models.map((model) => (
                  <option key={model} value={model}>
                    {strings.models[model] ?? model}
                  </option>
                ))}
              </select>
            )}
          </Field>
        )}
        <Field label={strings.language}>
          {(control) => (
            <select {...control} name="language" value={current.language} onChange={(event) => set({ language: event.currentTarget.value })}>
              {Object.entries(strings.languages).map(([code, name]) => (
                <option key={code} value={code}>
                  {name}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label={strings.hotwords} hint={strings.hotwordsHint}>
          {(control) => (
            <select {...control} name="hotwords" value={current.hotwordPackageId} onChange={(event) => set({ hotwordPackageId: event.currentTarget.value })}>
              <option value="">{strings.noHotwords}</option>
              {(hotwords.value.value ?? []).map((pkg) => (
                <option key={pkg.id} value={pkg.id}>
                  {pkg.name || pkg.id}
                </option>
              ))}
            </select>
          )}
        </Field>
        {(current.provider === 'configured' || engine?.speakers) && (
          <Field label={strings.speakers} hint={strings.speakersHint} error={speakersError.value}>
            {(control) => (
              <input
                {...control}
                name="speakers"
                inputMode="numeric"
                value={current.expectedSpeakers}
                onInput={(event) => {
                  set({ expectedSpeakers: event.currentTarget.value });
                  speakersError.value = null;
                }}
              />
            )}
          </Field>
        )}
        {current.provider === 'whisper' && (
          <label class="check">
            <input type="checkbox" name="separate-speakers" checked={current.separateSpeakers} onChange={(event) => set({ separateSpeakers: event.currentTarget.checked })} />
            {strings.separateSpeakers}
          </label>
        )}
        {missingModel && (
          <p class="warning wide" role="note" data-part="model-missing">
            {strings.notInstalled(missingModel.label ?? missingModel.id)} <a href={routeHref('models')}>{strings.installIt}</a>
          </p>
        )}
        <div class="form-actions wide">
          <button type="submit" data-action="start" disabled={!!running}>
            {strings.start}
          </button>
        </div>
      </form>

      {job.value && (
        <section class="job" aria-labelledby="job-heading" data-status={job.value.status} aria-live="polite">
          <h3 id="job-heading">
            {strings.job}: {job.value.title}
          </h3>
          {running && (
            <p class="job-state">
              <progress aria-label={strings.job} /> {job.value.status === 'queued' ? strings.queued : strings.transcribing}
            </p>
          )}
          {job.value.status === 'completed' && <p class="job-state">{strings.completed}</p>}
          {job.value.status === 'failed' && (
            <p class="job-state error" role="alert">
              {strings.failed(job.value.error ?? '')}
            </p>
          )}
          <p class="job-actions">
            <a href={routeHref('recordings', job.value.id)} data-action="open-recording">
              {strings.open}
            </a>
          </p>
        </section>
      )}
    </ViewSection>
  );
}
