// The inspirations' cloud account: bind with the account's id, service address and token (the
// token is kept in the keyring), its sync state, "Sync now" with progress, and unbind.
import { useSignal } from '@preact/signals';
import type { CloudStatus } from '../../host/answers';
import { formatTimestamp } from '../../format';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { ProgressLine } from '../../ui/progress_line';
import { useWindow } from '../../ui/window_context';
import { inspirationStrings as strings } from './strings';

export const cloudTokenAccount = 'inspiration-cloud-token';

export function CloudSync({ onSynced }: { onSynced: () => void }) {
  const { host, notices, confirmations } = useWindow();
  const status = useResource(() => notices.load(strings.cloudLoading, () => host.call('inspiration_cloud_status')));
  const userId = useSignal('');
  const apiBase = useSignal('');
  const token = useSignal('');
  const busy = useSignal(false);
  const syncing = useSignal(false);

  const keepToken = async () => {
    if (token.value === '') return true;
    const kept = await notices.run(strings.cloudSaving, () => host.call('secure_set_secret', { account: cloudTokenAccount, value: token.value }));
    if (kept.ok) token.value = '';
    return kept.ok;
  };

  const bind = async (event: Event) => {
    event.preventDefault();
    busy.value = true;
    const bound = await notices.run(strings.cloudSaving, () => host.call('inspiration_cloud_bind', { userId: userId.value, apiBase: apiBase.value }));
    if (bound.ok && (await keepToken())) status.value.value = bound.value;
    busy.value = false;
  };

  const unbind = async () => {
    const confirmed = await confirmations.ask({ title: strings.cloudUnbindTitle, message: strings.cloudUnbindMessage, confirmLabel: strings.cloudUnbind });
    if (!confirmed) return;
    const done = await notices.run(strings.cloudSaving, () => host.call('inspiration_cloud_unbind'));
    if (done.ok) void status.refresh();
  };

  const syncNow = async () => {
    if (!(await keepToken())) return;
    syncing.value = true;
    const result = await notices.run(strings.cloudSyncing, async () => {
      const stored = await host.call('secure_get_secret', { account: cloudTokenAccount });
      if (stored === null) throw strings.cloudNoToken;
      return host.call('inspiration_cloud_sync', { token: stored });
    });
    syncing.value = false;
    if (result.ok) {
      const summary = result.value;
      if (summary.paused === 'auth') notices.error(strings.cloudPaused);
      else if (summary.error) notices.error(summary.error);
      else notices.info(strings.cloudSynced(summary.submitted ?? 0, summary.deletedChanges ?? 0, summary.conflicts ?? 0));
      onSynced();
    }
    void status.refresh();
  };

  const current: CloudStatus | undefined = status.value.value;
  if (!current) return null;
  if (!current.bound) {
    return (
      <details class="cloud-sync" data-field="cloud">
        <summary>{strings.cloudHeading}</summary>
        <p>{strings.cloudUnbound}</p>
        <form class="cloud-form" onSubmit={(event) => void bind(event)} noValidate>
          <Field label={strings.cloudUser}>
            {(control) => <input {...control} type="text" name="userId" value={userId.value} onInput={(event) => (userId.value = event.currentTarget.value)} />}
          </Field>
          <Field label={strings.cloudServer}>
            {(control) => (
              <input {...control} type="url" name="apiBase" placeholder="https://" value={apiBase.value} onInput={(event) => (apiBase.value = event.currentTarget.value)} />
            )}
          </Field>
          <Field label={strings.cloudToken}>
            {(control) => (
              <input {...control} type="password" name="token" autocomplete="off" value={token.value} onInput={(event) => (token.value = event.currentTarget.value)} />
            )}
          </Field>
          <button type="submit" data-action="cloud-bind" disabled={busy.value}>
            {strings.cloudBind}
          </button>
        </form>
      </details>
    );
  }
  return (
    <div class="cloud-sync bound" data-field="cloud">
      <p data-field="cloud-account">{strings.cloudBound(current.userId ?? '', current.apiBase ?? '')}</p>
      <p data-field="cloud-state">
        {strings.cloudState(current.lastSyncAt ? formatTimestamp(current.lastSyncAt) : strings.cloudNever, current.pendingOps ?? 0, current.conflicts ?? 0)}
      </p>
      {current.paused === true && <p class="notice-line error" data-field="cloud-paused">{strings.cloudPaused}</p>}
      {current.lastError && current.paused !== true && <p class="notice-line error">{current.lastError}</p>}
      {current.paused === true && (
        <Field label={strings.cloudToken}>
          {(control) => (
            <input {...control} type="password" name="token" autocomplete="off" value={token.value} onInput={(event) => (token.value = event.currentTarget.value)} />
          )}
        </Field>
      )}
      {syncing.value && <ProgressLine label={strings.cloudSyncing} />}
      <button type="button" data-action="cloud-sync" disabled={syncing.value} onClick={() => void syncNow()}>
        {strings.cloudSyncNow}
      </button>
      <button type="button" data-action="cloud-unbind" disabled={syncing.value} onClick={() => void unbind()}>
        {strings.cloudUnbind}
      </button>
    </div>
  );
}
