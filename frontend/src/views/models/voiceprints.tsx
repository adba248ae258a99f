// Voiceprints: renamed (the whole record goes back, embedding included) or deleted after a
// confirmation; whether the voiceprint model is there is said above them.
import { useSignal } from '@preact/signals';
import type { Voiceprint } from '../../host/answers';
import { asJson } from '../../host/values';
import { EmptyState } from '../../ui/empty_state';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { modelsStrings as strings } from './strings';

export function Voiceprints({ generation }: { generation: number }) {
  const { host, notices, confirmations } = useWindow();
  const voiceprints = useResource(() => notices.load(strings.loading, () => host.call('local_transcription_list_voiceprints')));
  const backend = useResource(() => notices.load(strings.loading, () => host.call('local_voiceprint_backend_status')));
  const renaming = useSignal<{ id: string; name: string; error: string | null } | null>(null);
  const seen = useSignal(generation);
  if (seen.value !== generation) {
    // A model was installed or deleted: the voiceprint model may have come or gone.
    seen.value = generation;
    void backend.refresh();
  }

  const rename = async (event: Event, voiceprint: Voiceprint) => {
    event.preventDefault();
    const current = renaming.value;
    if (!current) return;
    if (current.name.trim() === '') {
      renaming.value = { ...current, error: strings.nameRequired };
      return;
    }
    const saved = await notices.run(strings.renaming, () =>
      host.call('local_transcription_update_voiceprint', { voiceprint: { ...asJson(voiceprint), name: current.name.trim() } }),
    );
    if (!saved.ok) return;
    renaming.value = null;
    await voiceprints.refresh();
  };

  const remove = async (voiceprint: Voiceprint) => {
    const name = voiceprint.name || voiceprint.id;
    const confirmed = await confirmations.ask({
      title: strings.deleteVoiceprintTitle,
      message: strings.deleteVoiceprintMessage(name),
      confirmLabel: strings.deleteButton,
    });
    if (!confirmed) return;
    await notices.run(strings.deletingVoiceprint, () => host.call('local_transcription_delete_voiceprint', { id: voiceprint.id }));
    await voiceprints.refresh();
  };

  const list = voiceprints.value.value;
  const ready = backend.value.value?.modelInstalled;
  return (
    <section aria-labelledby="voiceprints-heading" data-part="voiceprints">
      <h3 id="voiceprints-heading">{strings.voiceprints}</h3>
      <p class="hint">{strings.voiceprintsHint}</p>
      {ready !== undefined && (
        <p class={ready ? 'backend ready' : 'backend missing'} data-field="backend">
          {strings.backend}: {ready ? strings.backendReady : strings.backendMissing}
        </p>
      )}
      {list && list.length === 0 && <EmptyState title={strings.noVoiceprints} />}
      {list && list.length > 0 && (
        <ul class="plain-list">
          {list.map((voiceprint) => {
            const name = voiceprint.name || voiceprint.id;
            const editing = renaming.value?.id === voiceprint.id ? renaming.value : null;
            return (
              <li key={voiceprint.id} data-voiceprint={voiceprint.id}>
                {editing ? (
                  <form class="speaker-form" onSubmit={(event) => void rename(event, voiceprint)}>
                    <Field label={strings.voiceprintName} error={editing.error} quietLabel>
                      {(control) => (
                        <input
                          {...control}
                          name="voiceprint-name"
                          value={editing.name}
                          maxLength={80}
                          ref={(element) => element?.focus()}
                          onInput={(event) => (renaming.value = { ...editing, name: event.currentTarget.value, error: null })}
                          onKeyDown={(event) => {
                            if (event.key === 'Escape') {
                              event.preventDefault();
                              renaming.value = null;
                            }
                          }}
                        />
                      )}
                    </Field>
                    <button type="submit" data-action="save-voiceprint-name">
                      {strings.save}
                    </button>
                    <button type="button" onClick={() => (renaming.value = null)}>
                      {strings.cancel}
                    </button>
                  </form>
                ) : (
                  <>
                    <span class="item-name">{name}</span>
                    {voiceprint.sampleText && <span class="item-details">{strings.sample(voiceprint.sampleText)}</span>}
                    <button
                      type="button"
                      data-action="rename-voiceprint"
                      aria-label={strings.renameLabel(name)}
                      onClick={() => (renaming.value = { id: voiceprint.id, name: voiceprint.name ?? '', error: null })}
                    >
                      {strings.rename}
                    </button>
                    <button type="button" class="danger" data-action="delete-voiceprint" aria-label={strings.deleteVoiceprintLabel(name)} onClick={() => void remove(voiceprint)}>
                      {strings.delete}
                    </button>
                  </>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
