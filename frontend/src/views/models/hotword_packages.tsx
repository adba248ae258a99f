// Hotword packages: created, edited (name, terms, on or off) and deleted after a confirmation.
// The host stores a package as sent, so an edit sends back every member it came with.
import { useSignal } from '@preact/signals';
import type { HotwordPackage } from '../../host/answers';
import { asJson } from '../../host/values';
import { EmptyState } from '../../ui/empty_state';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { newId } from '../../ui/new_id';
import { useWindow } from '../../ui/window_context';
import { termsToText, textToTerms } from './hotword_terms';
import { modelsStrings as strings } from './strings';

interface Draft {
  // Absent for a new package.
  stored?: HotwordPackage;
  name: string;
  terms: string;
  enabled: boolean;
}

export function HotwordPackages() {
  const { host, notices, confirmations } = useWindow();
  const packages = useResource(() => notices.load(strings.loading, () => host.call('local_transcription_list_hotword_packages')));
  const draft = useSignal<Draft | null>(null);
  const nameError = useSignal<string | null>(null);

  const edit = (stored?: HotwordPackage) => {
    nameError.value = null;
    draft.value = stored
      ? { stored, name: stored.name ?? '', terms: termsToText(stored.terms), enabled: stored.enabled === true }
      : { name: '', terms: '', enabled: true };
  };

  const save = async (event: Event) => {
    event.preventDefault();
    const current = draft.value;
    if (!current) return;
    const name = current.name.trim();
    if (name === '') {
      nameError.value = strings.packageNameRequired;
      return;
    }
    const now = new Date().toISOString();
    const pkg = {
      ...(current.stored ? asJson(current.stored) : { id: newId('hotwords:'), createdAt: now }),
      name,
      enabled: current.enabled,
      terms: textToTerms(current.terms, current.stored?.terms),
      updatedAt: now,
    };
    const saved = await notices.run(strings.saving, () => host.call('local_transcription_save_hotword_package', { pkg }));
    if (!saved.ok) return;
    draft.value = null;
    notices.info(strings.saved);
    await packages.refresh();
  };

  const remove = async (pkg: HotwordPackage) => {
    const name = pkg.name || pkg.id;
    const confirmed = await confirmations.ask({ title: strings.deletePackageTitle, message: strings.deletePackageMessage(name), confirmLabel: strings.deleteButton });
    if (!confirmed) return;
    await notices.run(strings.deletingPackage, () => host.call('local_transcription_delete_hotword_package', { id: pkg.id }));
    await packages.refresh();
  };

  const list = packages.value.value;
  const current = draft.value;
  return (
    <section aria-labelledby="hotwords-heading" data-part="hotwords">
      <div class="section-head">
        <h3 id="hotwords-heading">{strings.hotwords}</h3>
        {!current && (
          <button type="button" data-action="new-package" onClick={() => edit()}>
            {strings.newPackage}
          </button>
        )}
      </div>
      <p class="hint">{strings.hotwordsHint}</p>
      {current && (
        <form class="package-form" onSubmit={(event) => void save(event)} noValidate>
          <Field label={strings.packageName} error={nameError.value}>
            {(control) => (
              <input
                {...control}
                name="package-name"
                value={current.name}
                maxLength={80}
                onInput={(event) => {
                  draft.value = { ...current, name: event.currentTarget.value };
                  nameError.value = null;
                }}
              />
            )}
          </Field>
          <Field label={strings.packageTerms} hint={strings.packageTermsHint}>
            {(control) => (
              <textarea {...control} name="package-terms" rows={5} value={current.terms} onInput={(event) => (draft.value = { ...current, terms: event.currentTarget.value })} />
            )}
          </Field>
          <label class="check">
            <input type="checkbox" name="package-enabled" checked={current.enabled} onChange={(event) => (draft.value = { ...current, enabled: event.currentTarget.checked })} />
            {strings.packageEnabled}
          </label>
          <div class="form-actions">
            <button type="submit" data-action="save-package">
              {strings.save}
            </button>
            <button type="button" data-action="cancel-package" onClick={() => (draft.value = null)}>
              {strings.cancel}
            </button>
          </div>
        </form>
      )}
      {list && list.length === 0 && !current && <EmptyState title={strings.noHotwords} />}
      {list && list.length > 0 && (
        <ul class="plain-list">
          {list.map((pkg) => {
            const name = pkg.name || pkg.id;
            return (
              <li key={pkg.id} data-package={pkg.id}>
                <span class="item-name">{name}</span>
                <span class="item-details">
                  {strings.termCount((pkg.terms ?? []).length)}
                  {pkg.enabled !== true && ` · ${strings.off}`}
                </span>
                <button type="button" data-action="edit-package" aria-label={strings.editLabel(name)} onClick={() => edit(pkg)}>
                  {strings.edit}
                </button>
                <button type="button" class="danger" data-action="delete-package" aria-label={strings.deletePackageLabel(name)} onClick={() => void remove(pkg)}>
                  {strings.delete}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}
