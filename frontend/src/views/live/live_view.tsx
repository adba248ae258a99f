// The live view of the main window: the running session with its time and controls, and the
// speech provider's settings. The key goes straight to the system keyring and is never shown.
import { useSignal } from '@preact/signals';
import type { AudioDeviceList } from '../../host/answers';
import type { AudioSource } from '../../host/records';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { startSession, stopSession, togglePause, useLiveStatus } from './live_session';
import {
  checkSettings,
  loadSettings,
  providerIds,
  providerKeyAccount,
  saveSettings,
  tencentSecretIdAccount,
  tencentSecretKeyAccount,
  type ProviderSettings,
  type SettingsProblems,
} from './provider_settings';
import { isRunning, SessionStatus, StreamHealthList } from './session_status';
import { liveStrings as strings } from './strings';

function Controls() {
  const { host, notices } = useWindow();
  const status = useLiveStatus();
  const state = status.value.state;
  const running = isRunning(state);
  const subtitlesShown = useSignal(false);

  const act = (label: string, work: () => Promise<string>) => async () => {
    const done = await notices.run(label, work, strings.notInThisBuild);
    if (done.ok) notices.info(done.value);
  };
  const toggleSubtitles = async () => {
    const show = !subtitlesShown.value;
    const done = await notices.run(strings.showSubtitles, () => host.call('live_translation_show_subtitles', { show }));
    if (done.ok) subtitlesShown.value = show;
  };

  return (
    <div class="live-controls">
      <SessionStatus status={status} />
      <StreamHealthList />
      {!running && (
        <button type="button" class="primary" data-action="start" onClick={act(strings.starting, () => startSession(host))}>
          {strings.start}
        </button>
      )}
      {running && (
        <button type="button" data-action="pause" onClick={act(strings.pausing, () => togglePause(host))}>
          {state === 'paused' ? strings.resume : strings.pause}
        </button>
      )}
      {running && (
        <button type="button" data-action="stop" onClick={act(strings.stopping, () => stopSession(host))}>
          {strings.stop}
        </button>
      )}
      <button type="button" data-action="subtitles" aria-pressed={subtitlesShown.value} onClick={toggleSubtitles}>
        {subtitlesShown.value ? strings.hideSubtitles : strings.showSubtitles}
      </button>
      {running && (
        <button
          type="button"
          data-action="to-island"
          onClick={() => void notices.run(strings.toIsland, () => host.call('live_translation_hide_main'))}
        >
          {strings.toIsland}
        </button>
      )}
    </div>
  );
}

// A credential kept in the keyring under `account`: whether one is kept shows, never its value.
function KeyField({ account, label, name }: { account: string; label: string; name: string }) {
  const { host, notices } = useWindow();
  const stored = useResource(() =>
    notices.load(strings.reading, async () => (await host.call('secure_get_secret', { account })) !== null),
  );
  const draft = useSignal('');

  const save = async () => {
    const value = draft.value.trim();
    if (value === '') return;
    const done = await notices.run(strings.savingKey, () => host.call('secure_set_secret', { account, value }));
    if (!done.ok) return;
    draft.value = '';
    stored.value.value = true;
    notices.info(strings.keySaved);
  };
  const remove = async () => {
    const done = await notices.run(strings.removingKey, () => host.call('secure_delete_secret', { account }));
    if (!done.ok) return;
    stored.value.value = false;
    notices.info(strings.keyRemoved);
  };

  return (
    <Field label={label} class="wide" hint={stored.value.value ? strings.keyStored : strings.keyMissing}>
      {(control) => (
        <div class="live-key">
          <input
            {...control}
            type="password"
            name={name}
            autocomplete="off"
            placeholder={strings.keyPlaceholder}
            value={draft.value}
            onInput={(event) => (draft.value = event.currentTarget.value)}
          />
          <button type="button" data-action={`save-${name}`} disabled={draft.value.trim() === ''} onClick={save}>
            {strings.saveKey}
          </button>
          {stored.value.value && (
            <button type="button" data-action={`remove-${name}`} onClick={remove}>
              {strings.removeKey}
            </button>
          )}
        </div>
      )}
    </Field>
  );
}

const deviceChoices = [
  { label: strings.microphone, name: 'mic-device', list: 'inputs', setting: 'micDeviceId' },
  { label: strings.speakers, name: 'system-device', list: 'outputs', setting: 'systemDeviceId' },
] as const;

function DeviceSelect(props: {
  label: string;
  name: string;
  devices: AudioDeviceList['inputs'];
  value: string | null;
  onChange: (id: string | null) => void;
}) {
  return (
    <Field label={props.label}>
      {(control) => (
        <select
          {...control}
          name={props.name}
          value={props.value ?? ''}
          onChange={(event) => props.onChange(event.currentTarget.value || null)}
        >
          <option value="">{strings.defaultDevice}</option>
          {props.devices.map((device) => (
            <option key={device.id} value={device.id}>
              {device.name}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

function Permission() {
  const { host, notices } = useWindow();
  const permission = useResource(() => notices.load(strings.reading, () => host.call('live_translation_permissions')));
  if (!permission.value.value) return null;
  const open = () =>
    void notices.run(strings.openingSoundSettings, () => host.call('live_translation_open_privacy_pane', { kind: 'microphone' }));
  return (
    <p class="live-permission wide" data-field="permission">
      {strings.permission(permission.value.value.microphone)}
      <button type="button" data-action="sound-settings" onClick={open}>
        {strings.soundSettings}
      </button>
    </p>
  );
}

function Settings() {
  const { host, notices } = useWindow();
  const settings = useSignal<ProviderSettings>(loadSettings());
  const problems = useSignal<SettingsProblems>({});
  const devices = useResource(() => notices.load(strings.loadingDevices, () => host.call('live_translation_audio_devices')));
  const change = (patch: Partial<ProviderSettings>) => {
    settings.value = { ...settings.value, ...patch };
  };
  const toggleSource = (source: AudioSource, on: boolean) => {
    const others = settings.value.audioSources.filter((s) => s !== source);
    change({ audioSources: on ? [...others, source].sort() : others });
  };
  const save = (event: Event) => {
    event.preventDefault();
    problems.value = checkSettings(settings.value);
    if (Object.keys(problems.value).length > 0) return;
    saveSettings({ ...settings.value, endpoint: settings.value.endpoint.trim(), appId: settings.value.appId.trim() });
    notices.info(strings.settingsSaved);
  };
  const s = settings.value;
  const text = (name: 'endpoint' | 'appId' | 'sourceLanguage' | 'targetLanguage') => ({
    name,
    value: s[name],
    onInput: (event: Event) => change({ [name]: (event.currentTarget as HTMLInputElement).value }),
  });

  return (
    <form class="live-settings" aria-label={strings.provider} onSubmit={save} noValidate>
      <Field label={strings.provider}>
        {(control) => (
          <select
            {...control}
            name="provider"
            value={s.provider}
            onChange={(event) => change({ provider: event.currentTarget.value as ProviderSettings['provider'] })}
          >
            {providerIds.map((id) => (
              <option key={id} value={id}>
                {strings.providers[id]}
              </option>
            ))}
          </select>
        )}
      </Field>
      <Field label={strings.endpoint} error={problems.value.endpoint} hint={strings.endpointHint}>
        {(control) => <input {...control} type="url" placeholder="wss://" autocomplete="off" {...text('endpoint')} />}
      </Field>
      {s.provider === 'tencent' ? (
        <>
          <Field label={strings.appId} error={problems.value.appId} hint={strings.appIdHint}>
            {(control) => <input {...control} type="text" autocomplete="off" {...text('appId')} />}
          </Field>
          <KeyField key="secret-id" account={tencentSecretIdAccount} label={strings.secretId} name="secret-id" />
          <KeyField key="secret-key" account={tencentSecretKeyAccount} label={strings.secretKey} name="secret-key" />
        </>
      ) : (
        <KeyField key="key" account={providerKeyAccount} label={strings.key} name="key" />
      )}
      <Field label={strings.sourceLanguage} error={problems.value.sourceLanguage}>
        {(control) => <input {...control} type="text" autocomplete="off" {...text('sourceLanguage')} />}
      </Field>
      <Field label={strings.targetLanguage} error={problems.value.targetLanguage}>
        {(control) => <input {...control} type="text" autocomplete="off" {...text('targetLanguage')} />}
      </Field>
      <fieldset class="wide" aria-invalid={!!problems.value.audioSources}>
        <legend>{strings.sources}</legend>
        {(['mic', 'system'] as const).map((source) => (
          <label key={source}>
            <input
              type="checkbox"
              name={`source-${source}`}
              checked={s.audioSources.includes(source)}
              onChange={(event) => toggleSource(source, event.currentTarget.checked)}
            />{' '}
            {strings.sourceNames[source]}
          </label>
        ))}
        {problems.value.audioSources && (
          <p class="field-error" role="alert">
            {problems.value.audioSources}
          </p>
        )}
      </fieldset>
      {devices.value.value &&
        deviceChoices.map((choice) => (
          <DeviceSelect
            key={choice.name}
            label={choice.label}
            name={choice.name}
            devices={devices.value.value![choice.list]}
            value={s[choice.setting]}
            onChange={(id) => change({ [choice.setting]: id })}
          />
        ))}
      <Permission />
      <div class="wide">
        <button type="submit" data-action="save-settings">
          {strings.saveSettings}
        </button>
      </div>
    </form>
  );
}

export function LiveView() {
  return (
    <ViewSection name="live" heading={strings.heading}>
      <Controls />
      <Settings />
    </ViewSection>
  );
}
