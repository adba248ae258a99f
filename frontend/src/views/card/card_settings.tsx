// The card's settings: the manufacturer code (sent to the host's keyring, never shown again) and
// whether the card's live audio feeds a running live session.
import { useSignal } from '@preact/signals';
import type { RecordingCardState } from '../../host/answers';
import { Field } from '../../ui/field';
import type { Resource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { cardStrings as strings } from './strings';

interface CardSettingsProps {
  state: RecordingCardState;
  resource: Resource<RecordingCardState>;
}

export function CardSettings({ state, resource }: CardSettingsProps) {
  const { host, notices, confirmations } = useWindow();
  const code = useSignal('');
  const codeError = useSignal<string | null>(null);

  const saveCode = async (event: Event) => {
    event.preventDefault();
    if (code.value.trim() === '') {
      codeError.value = strings.codeRequired;
      return;
    }
    const done = await notices.run(strings.savingCode, () => host.call('recording_card_set_manufacturer_code', { code: code.value }));
    if (!done.ok) return;
    code.value = '';
    notices.info(strings.codeSaved);
    await resource.refresh();
  };

  const removeCode = async () => {
    const confirmed = await confirmations.ask({ title: strings.removeTitle, message: strings.removeMessage, confirmLabel: strings.removeButton });
    if (!confirmed) return;
    const done = await notices.run(strings.savingCode, () => host.call('recording_card_set_manufacturer_code', { code: '' }));
    if (done.ok) notices.info(strings.codeRemoved);
    await resource.refresh();
  };

  const setLiveFeed = async (enabled: boolean) => {
    await notices.run(strings.savingLiveFeed, () => host.call('recording_card_set_live_feed', { enabled }));
    await resource.refresh();
  };

  return (
    <section aria-labelledby="card-settings-heading" data-part="card-settings">
      <h3 id="card-settings-heading">{strings.manufacturerCode}</h3>
      <p class="hint">{strings.manufacturerCodeHint}</p>
      <form class="settings-form form-grid" onSubmit={(event) => void saveCode(event)} noValidate>
        <Field
          label={strings.manufacturerCode}
          quietLabel
          error={codeError.value}
          hint={state.manufacturerCodeSet ? strings.codeStored : strings.codeMissing}
          class="wide"
        >
          {(control) => (
            <input
              {...control}
              name="card-code"
              type="password"
              autoComplete="off"
              spellcheck={false}
              value={code.value}
              onInput={(event) => {
                code.value = event.currentTarget.value;
                codeError.value = null;
              }}
            />
          )}
        </Field>
        <div class="form-actions wide">
          <button type="submit" data-action="save-code">
            {strings.saveCode}
          </button>
          {state.manufacturerCodeSet && (
            <button type="button" class="danger" data-action="remove-code" onClick={() => void removeCode()}>
              {strings.removeCode}
            </button>
          )}
        </div>
      </form>
      <label class="check">
        <input
          type="checkbox"
          name="card-live-feed"
          checked={state.liveFeedEnabled}
          onChange={(event) => void setLiveFeed(event.currentTarget.checked)}
        />
        {strings.liveFeed}
      </label>
      <p class="hint">{strings.liveFeedHint}</p>
    </section>
  );
}
