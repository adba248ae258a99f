// The offline models with their size and installed state: one installs at a time, its progress
// follows `stt-download-progress`; an installed model can be deleted after a confirmation.
import { useSignal } from '@preact/signals';
import type { ModelStatus } from '../../host/answers';
import type { EventPayload } from '../../host/events';
import { formatBytes } from '../../format';
import { LoadFailure } from '../../ui/empty_state';
import { useHostEvent, useResource } from '../../ui/hooks';
import type { Outcome } from '../../ui/notices';
import { useWindow } from '../../ui/window_context';
import { modelsStrings as strings } from './strings';

// Their engines run only on macOS; the host refuses them here.
const macOnly = new Set(['mlx', 'qwen3', 'moss', 'whisperx']);

const keyOf = (model: { provider: string; id?: string; modelId?: string }) => `${model.provider}/${model.id ?? model.modelId}`;

export function ModelCatalogue({ onChange }: { onChange?: () => void }) {
  const { host, notices, confirmations } = useWindow();
  const status = useResource(() => notices.load(strings.loading, () => host.call('local_stt_model_status')));
  const usage = useResource(() => notices.load(strings.loading, () => host.call('storage_usage')));
  const installing = useSignal<string | null>(null);
  const progress = useSignal<EventPayload<'stt-download-progress'> | null>(null);

  useHostEvent('stt-download-progress', (payload) => {
    progress.value = payload;
  });

  const changed = async (list: Outcome<{ models: ModelStatus[] }>) => {
    if (list.ok) status.value.value = list.value;
    await usage.refresh();
    onChange?.();
  };

  const install = async (model: ModelStatus) => {
    const label = model.label ?? model.id;
    installing.value = keyOf(model);
    progress.value = null;
    try {
      const list = await notices.run(strings.downloading(label), () => host.call('local_stt_download_model', { provider: model.provider, modelId: model.id }));
      if (list.ok) notices.info(strings.downloaded(label));
      await changed(list);
    } finally {
      installing.value = null;
    }
  };

  const remove = async (model: ModelStatus) => {
    const label = model.label ?? model.id;
    const confirmed = await confirmations.ask({ title: strings.deleteTitle, message: strings.deleteMessage(label), confirmLabel: strings.deleteButton });
    if (!confirmed) return;
    await changed(await notices.run(strings.deleting(label), () => host.call('local_stt_delete_model', { provider: model.provider, modelId: model.id })));
  };

  const models = status.value.value?.models;
  const free = usage.value.value?.freeBytes;
  return (
    <section aria-labelledby="catalogue-heading" data-part="catalogue">
      <h3 id="catalogue-heading">{strings.catalogue}</h3>
      <p class="intro">
        {strings.intro} {free !== undefined && free !== null && <span data-field="free-space">{strings.freeSpace(formatBytes(free))}</span>}
      </p>
      {models && !models.some((model) => model.provider === 'whisper' && model.status === 'installed') && (
        <p class="hint" role="note" data-field="no-whisper-model">
          {strings.noWhisperModel}
        </p>
      )}
      {models && (
        <table class="models">
          <thead>
            <tr>
              <th scope="col">{strings.model}</th>
              <th scope="col">{strings.size}</th>
              <th scope="col">{strings.state}</th>
              <th scope="col">
                <span class="visually-hidden">{strings.actions}</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {models.map((model) => {
              const key = keyOf(model);
              const label = model.label ?? model.id;
              const installed = model.status === 'installed';
              const running = installing.value === key;
              const step = running && progress.value && keyOf(progress.value) === key ? progress.value : null;
              return (
                <tr key={key} data-model={key} data-status={model.status}>
                  <th scope="row">{label}</th>
                  <td class="bytes">{formatBytes(model.sizeBytes)}</td>
                  <td class="model-state">
                    {running ? (
                      <span class="model-progress" role="status">
                        <progress aria-label={strings.downloading(label)} value={step?.percent ?? undefined} max={100} />
                        <span>
                          {step ? strings.phases[step.phase] ?? step.phase : strings.phases.preparing}
                          {step && step.totalBytes > 0 && ` ${strings.progress(formatBytes(step.receivedBytes), formatBytes(step.totalBytes))}`}
                        </span>
                      </span>
                    ) : installed ? (
                      strings.installed
                    ) : macOnly.has(model.provider) ? (
                      strings.macOnly
                    ) : (
                      strings.notInstalled
                    )}
                  </td>
                  <td class="actions">
                    {!installed && !macOnly.has(model.provider) && (
                      <button
                        type="button"
                        data-action="install"
                        aria-label={strings.downloadLabel(label)}
                        disabled={installing.value !== null}
                        onClick={() => void install(model)}
                      >
                        {strings.download}
                      </button>
                    )}
                    {installed && (
                      <button type="button" class="danger" data-action="delete" aria-label={strings.deleteLabel(label)} disabled={running} onClick={() => void remove(model)}>
                        {strings.delete}
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {installing.value && <p class="hint">{strings.noCancel}</p>}
      <LoadFailure resource={status} title={strings.failed} />
    </section>
  );
}
