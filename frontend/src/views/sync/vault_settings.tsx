// The Markdown vault: on or off and its folder. Saving a change of folder moves the recordings
// and other media with it, so the move is confirmed first.
import { useSignal } from '@preact/signals';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { pickPath } from '../../ui/pick_path';
import { useWindow } from '../../ui/window_context';
import { syncStrings as strings } from './strings';

interface VaultForm {
  enabled: boolean;
  path: string;
}

export function VaultSettings() {
  const { host, notices, confirmations } = useWindow();
  const stored = useResource(async () => {
    const config = await notices.load(strings.loading, () => host.call('vault_config_get'));
    const suggested = await host.call('vault_default_path').catch(() => null);
    return config === undefined ? undefined : { config: config as { enabled?: unknown; path?: unknown }, suggested: typeof suggested === 'string' ? suggested : '' };
  });
  const form = useSignal<VaultForm | null>(null);
  const error = useSignal<string | null>(null);

  const loaded = stored.value.value;
  if (!loaded) return null;
  const saved: VaultForm = { enabled: loaded.config.enabled === true, path: typeof loaded.config.path === 'string' ? loaded.config.path : '' };
  const current = form.value ?? saved;
  const set = (change: Partial<VaultForm>) => {
    form.value = { ...current, ...change };
    error.value = null;
  };
  // Where media lives: the vault folder while the vault is on, Quarn's data folder otherwise.
  const root = (vault: VaultForm) => (vault.enabled ? vault.path.trim() : strings.appData);

  const choose = async () => {
    const chosen = await notices.run(strings.vaultChooseTitle, () =>
      pickPath(host, { title: strings.vaultChooseTitle, directory: true, defaultPath: current.path || loaded.suggested }),
    );
    if (chosen.ok && chosen.value) set({ path: chosen.value });
  };

  const save = async (event: Event) => {
    event.preventDefault();
    if (current.enabled && current.path.trim() === '') {
      error.value = strings.vaultFolderRequired;
      return;
    }
    if (root(current) !== root(saved)) {
      const confirmed = await confirmations.ask({
        title: strings.vaultMoveTitle,
        message: strings.vaultMoveMessage(root(saved), root(current)),
        confirmLabel: strings.vaultMoveButton,
      });
      if (!confirmed) return;
    }
    const config = { enabled: current.enabled, path: current.path.trim() === '' ? null : current.path };
    const done = await notices.run(strings.saving, () => host.call('vault_config_save', { config }));
    if (!done.ok) return;
    notices.info(strings.saved);
    form.value = null;
    await stored.refresh();
  };

  return (
    <section aria-labelledby="vault-heading" data-part="vault">
      <h3 id="vault-heading">{strings.vault}</h3>
      <p class="hint">{strings.vaultHint}</p>
      <form class="settings-form" onSubmit={(event) => void save(event)} noValidate>
        <label class="check">
          <input type="checkbox" name="vault-enabled" checked={current.enabled} onChange={(event) => set({ enabled: event.currentTarget.checked })} />
          {strings.vaultEnabled}
        </label>
        <Field label={strings.vaultFolder} error={error.value}>
          {(control) => (
            <div class="path-row">
              <input {...control} name="vault-path" value={current.path} placeholder={loaded.suggested} onInput={(event) => set({ path: event.currentTarget.value })} />
              <button type="button" data-action="choose-vault" onClick={() => void choose()}>
                {strings.vaultChoose}
              </button>
            </div>
          )}
        </Field>
        <div class="form-actions">
          <button type="submit" data-action="save-vault">
            {strings.save}
          </button>
          {loaded.suggested && current.path !== loaded.suggested && (
            <button type="button" data-action="suggested-vault" onClick={() => set({ path: loaded.suggested })}>
              {strings.vaultDefault}
            </button>
          )}
        </div>
      </form>
    </section>
  );
}
