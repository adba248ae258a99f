// Where model downloads come from: the hosts (this build's until the user changes them), the
// digests the user vouches for, and the CA bundle in use. The host checks what is saved.
import { useSignal } from '@preact/signals';
import type { DownloadSourcesAnswer } from '../../host/answers';
import { LoadFailure } from '../../ui/empty_state';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { modelsStrings as strings } from './strings';

type HostKey = 'modelHubHost' | 'modelMirrorHost' | 'secondHubHost' | 'runtimeServerHost' | 'githubHost' | 'whisperRepository';
const hostFields: { key: HostKey; label: () => string }[] = [
  { key: 'modelHubHost', label: () => strings.hubHost },
  { key: 'whisperRepository', label: () => strings.whisperRepository },
  { key: 'modelMirrorHost', label: () => strings.mirrorHost },
  { key: 'secondHubHost', label: () => strings.secondHubHost },
  { key: 'runtimeServerHost', label: () => strings.runtimeServerHost },
  { key: 'githubHost', label: () => strings.githubHost },
];

type Draft = Record<HostKey, string> & { sha256: Record<string, string> };

const draftOf = (answer: DownloadSourcesAnswer): Draft => ({ ...answer.sources, sha256: { ...answer.sources.sha256 } });

export function DownloadSources() {
  const { host, notices } = useWindow();
  const draft = useSignal<Draft | null>(null);
  const answer = useResource(async () => {
    const loaded = await notices.load(strings.sourcesLoading, () => host.call('local_stt_download_sources_get'));
    if (loaded) draft.value = draftOf(loaded);
    return loaded;
  });
  const busy = useSignal(false);

  const apply = async (label: string, sources: Draft | null) => {
    busy.value = true;
    try {
      const saved = await notices.run(label, () => host.call('local_stt_download_sources_save', { sources }));
      if (saved.ok) {
        answer.value.value = saved.value;
        draft.value = draftOf(saved.value);
        if (sources) notices.info(strings.sourcesSaved);
      }
    } finally {
      busy.value = false;
    }
  };

  const current = answer.value.value;
  const edited = draft.value;
  return (
    <details class="download-sources" data-part="sources">
      <summary>{strings.sources}</summary>
      <p class="hint">{strings.sourcesIntro}</p>
      {current && edited && (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            void apply(strings.savingSources, edited);
          }}
        >
          {hostFields.map(({ key, label }) => (
            <Field key={key} label={label()} hint={current.defaults[key] !== edited[key] ? current.defaults[key] : undefined}>
              {(control) => (
                <input
                  {...control}
                  type="text"
                  data-field={key}
                  spellcheck={false}
                  value={edited[key]}
                  onInput={(event) => (draft.value = { ...edited, [key]: event.currentTarget.value })}
                />
              )}
            </Field>
          ))}
          <h4>{strings.digests}</h4>
          <p class="hint">{strings.digestsIntro}</p>
          {current.digests.map(({ name, buildSha256 }) => (
            <Field key={name} label={strings.digestLabel(name)} hint={buildSha256 ? strings.digestFromBuild(buildSha256) : strings.digestNeeded}>
              {(control) => (
                <input
                  {...control}
                  type="text"
                  class="digest"
                  data-digest={name}
                  spellcheck={false}
                  value={edited.sha256[name] ?? ''}
                  onInput={(event) => (draft.value = { ...edited, sha256: { ...edited.sha256, [name]: event.currentTarget.value } })}
                />
              )}
            </Field>
          ))}
          <p class="hint" data-field="ca-bundle">
            {current.caBundle ? strings.caBundle(current.caBundle) : strings.noCaBundle}
          </p>
          <div class="actions">
            <button type="submit" data-action="save-sources" disabled={busy.value}>
              {strings.saveSources}
            </button>
            <button type="button" data-action="reset-sources" disabled={busy.value} onClick={() => void apply(strings.resettingSources, null)}>
              {strings.resetSources}
            </button>
          </div>
        </form>
      )}
      <LoadFailure resource={answer} title={strings.sourcesFailed} />
    </details>
  );
}
