// WebDAV: the server, the user and the folder, the password (into the keyring only), a test of
// what is typed, and a sync of to-dos and settings with its progress and last time.
import { useSignal } from '@preact/signals';
import { formatTimestamp } from '../../format';
import { asJson, type JsonObject } from '../../host/values';
import { Field } from '../../ui/field';
import { useHostEvent, useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { applySettingsBundle, settingsBundle } from './settings_bundle';
import { syncStrings as strings } from './strings';

interface WebdavForm {
  enabled: boolean;
  url: string;
  username: string;
  remotePath: string;
  allowSelfSigned: boolean;
  password: string;
}

const text = (value: unknown, fallback = '') => (typeof value === 'string' ? value : fallback);

function urlProblem(url: string): string | null {
  const trimmed = url.trim();
  if (trimmed === '') return strings.urlRequired;
  try {
    const parsed = new URL(trimmed);
    return parsed.protocol === 'https:' || parsed.protocol === 'http:' ? null : strings.urlInvalid;
  } catch {
    return strings.urlInvalid;
  }
}

export function WebdavSettings() {
  const { host, notices } = useWindow();
  const stored = useResource(() => notices.load(strings.loading, async () => asJson((await host.call('webdav_config_get')) as object)));
  const form = useSignal<WebdavForm | null>(null);
  const urlError = useSignal<string | null>(null);
  const progress = useSignal<string | null>(null);

  useHostEvent('webdav-sync-progress', (payload) => {
    if (payload.type === 'records') progress.value = strings.syncProgress(payload.store);
  });

  const config = stored.value.value;
  if (!config) return null;
  const saved: WebdavForm = {
    enabled: config.enabled === true,
    url: text(config.url),
    username: text(config.username),
    remotePath: text(config.remotePath, 'Quarn'),
    allowSelfSigned: config.allowSelfSigned === true,
    password: '',
  };
  const current = form.value ?? saved;
  const dirty = form.value !== null && JSON.stringify(form.value) !== JSON.stringify(saved);
  const set = (change: Partial<WebdavForm>) => {
    form.value = { ...current, ...change };
    if ('url' in change) urlError.value = null;
  };
  // Everything the host stored stays; the form's fields replace theirs.
  const configOf = (values: WebdavForm): JsonObject => ({
    ...config,
    enabled: values.enabled,
    url: values.url.trim(),
    username: values.username.trim(),
    remotePath: values.remotePath.trim(),
    allowSelfSigned: values.allowSelfSigned,
  });
  const checked = () => {
    urlError.value = current.enabled || current.url.trim() !== '' ? urlProblem(current.url) : null;
    return urlError.value === null;
  };

  const save = async (event: Event) => {
    event.preventDefault();
    if (!checked()) return;
    const done = await notices.run(strings.saving, async () => {
      await host.call('webdav_config_save', { config: configOf(current) });
      if (current.password !== '') await host.call('webdav_set_password', { password: current.password });
    });
    if (!done.ok) return;
    notices.info(strings.saved);
    form.value = null;
    await stored.refresh();
  };

  const test = async () => {
    if (!checked()) return;
    const done = await notices.run(strings.testing, async () => {
      await host.call('webdav_test_connection', { config: configOf(current), password: current.password === '' ? null : current.password });
    });
    if (done.ok) notices.info(strings.tested);
  };

  const sync = async () => {
    progress.value = strings.syncing;
    try {
      const synced = await notices.run(strings.syncing, () => host.call('webdav_sync_now', { settingsBundle: settingsBundle() }));
      if (!synced.ok) return;
      const result = (synced.value ?? {}) as { pushed?: number; pulled?: number; conflicts?: number; settingsToApply?: unknown };
      notices.info(strings.synced(result.pushed ?? 0, result.pulled ?? 0, result.conflicts ?? 0));
      if (result.settingsToApply !== null && result.settingsToApply !== undefined && applySettingsBundle(result.settingsToApply)) {
        notices.info(strings.settingsApplied);
      }
      await stored.refresh();
    } finally {
      progress.value = null;
    }
  };

  const lastSync = text(config.lastSyncAt);
  return (
    <section aria-labelledby="webdav-heading" data-part="webdav">
      <h3 id="webdav-heading">{strings.webdav}</h3>
      <p class="hint">{strings.webdavHint}</p>
      <form class="settings-form form-grid" onSubmit={(event) => void save(event)} noValidate>
        <label class="check wide">
          <input type="checkbox" name="webdav-enabled" checked={current.enabled} onChange={(event) => set({ enabled: event.currentTarget.checked })} />
          {strings.webdavEnabled}
        </label>
        <Field label={strings.url} hint={strings.urlHint} error={urlError.value} class="wide">
          {(control) => <input {...control} name="webdav-url" type="url" value={current.url} placeholder="https://dav.example.com/remote.php/dav/files/me/" onInput={(event) => set({ url: event.currentTarget.value })} />}
        </Field>
        <Field label={strings.username}>
          {(control) => <input {...control} name="webdav-username" autoComplete="username" value={current.username} onInput={(event) => set({ username: event.currentTarget.value })} />}
        </Field>
        <Field label={strings.password} hint={config.hasPassword === true ? strings.passwordStored : strings.passwordMissing}>
          {(control) => (
            <input {...control} name="webdav-password" type="password" autoComplete="new-password" value={current.password} onInput={(event) => set({ password: event.currentTarget.value })} />
          )}
        </Field>
        <Field label={strings.remotePath}>
          {(control) => <input {...control} name="webdav-folder" value={current.remotePath} onInput={(event) => set({ remotePath: event.currentTarget.value })} />}
        </Field>
        <label class="check">
          <input type="checkbox" name="webdav-self-signed" checked={current.allowSelfSigned} onChange={(event) => set({ allowSelfSigned: event.currentTarget.checked })} />
          {strings.allowSelfSigned}
        </label>
        <div class="form-actions wide">
          <button type="submit" data-action="save-webdav">
            {strings.save}
          </button>
          <button type="button" data-action="test-webdav" onClick={() => void test()}>
            {strings.test}
          </button>
          <button
            type="button"
            data-action="sync-webdav"
            disabled={!saved.enabled || dirty || progress.value !== null}
            title={dirty ? strings.saveFirst : undefined}
            onClick={() => void sync()}
          >
            {strings.syncNow}
          </button>
        </div>
      </form>
      <p class="hint" data-field="last-sync" role="status">
        {progress.value ?? (lastSync ? strings.lastSync(formatTimestamp(lastSync)) : strings.neverSynced)}
      </p>
    </section>
  );
}
