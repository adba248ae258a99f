// Meeting detection: on or off, the applications to watch and how long a match must last. The
// window keeps the settings and hands them to the host, which forgets them when it ends.
import { useSignal } from '@preact/signals';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { appsToText, defaultMeetingConfig, detectorConfig, loadMeetingConfig, saveMeetingConfig, textToApps } from './meeting_config';
import { syncStrings as strings } from './strings';

interface MeetingForm {
  enabled: boolean;
  apps: string;
  startAfter: string;
  endAfter: string;
}

const seconds = (text: string) => {
  const value = Number(text.trim());
  return Number.isInteger(value) && value >= 1 && value <= 3600 ? value : undefined;
};

export function MeetingSettings() {
  const { host, notices } = useWindow();
  const state = useResource(() => notices.load(strings.loading, () => host.call('meeting_detector_get_state')));
  const initial = loadMeetingConfig() ?? defaultMeetingConfig;
  const form = useSignal<MeetingForm>({
    enabled: initial.enabled,
    apps: appsToText(initial.apps),
    startAfter: String(initial.startDebounceSecs),
    endAfter: String(initial.endGraceSecs),
  });
  const errors = useSignal<{ apps?: string; startAfter?: string; endAfter?: string }>({});
  const current = form.value;
  const set = (change: Partial<MeetingForm>) => {
    form.value = { ...current, ...change };
    errors.value = {};
  };

  const save = async (event: Event) => {
    event.preventDefault();
    const apps = textToApps(current.apps);
    const startDebounceSecs = seconds(current.startAfter);
    const endGraceSecs = seconds(current.endAfter);
    errors.value = {
      ...('error' in apps && { apps: apps.error }),
      ...(startDebounceSecs === undefined && { startAfter: strings.secondsInvalid }),
      ...(endGraceSecs === undefined && { endAfter: strings.secondsInvalid }),
    };
    if ('error' in apps || startDebounceSecs === undefined || endGraceSecs === undefined) return;
    const config = { enabled: current.enabled, startDebounceSecs, endGraceSecs, apps: apps.apps };
    const done = await notices.run(strings.saving, () => host.call('meeting_detector_set_config', { config: detectorConfig(config) }));
    if (!done.ok) return;
    saveMeetingConfig(config);
    notices.info(strings.saved);
    await state.refresh();
  };

  const snapshot = state.value.value as { phase?: unknown; app?: unknown } | undefined;
  return (
    <section aria-labelledby="meetings-heading" data-part="meetings">
      <h3 id="meetings-heading">{strings.meetings}</h3>
      <p class="hint">{strings.meetingsHint}</p>
      <form class="settings-form form-grid" onSubmit={(event) => void save(event)} noValidate>
        <label class="check wide">
          <input type="checkbox" name="meetings-enabled" checked={current.enabled} onChange={(event) => set({ enabled: event.currentTarget.checked })} />
          {strings.meetingsEnabled}
        </label>
        <Field label={strings.apps} hint={strings.appsHint} error={errors.value.apps} class="wide">
          {(control) => <textarea {...control} name="meeting-apps" rows={5} value={current.apps} onInput={(event) => set({ apps: event.currentTarget.value })} />}
        </Field>
        <Field label={strings.startAfter} error={errors.value.startAfter}>
          {(control) => <input {...control} name="meeting-start" inputMode="numeric" value={current.startAfter} onInput={(event) => set({ startAfter: event.currentTarget.value })} />}
        </Field>
        <Field label={strings.endAfter} error={errors.value.endAfter}>
          {(control) => <input {...control} name="meeting-end" inputMode="numeric" value={current.endAfter} onInput={(event) => set({ endAfter: event.currentTarget.value })} />}
        </Field>
        <div class="form-actions wide">
          <button type="submit" data-action="save-meetings">
            {strings.save}
          </button>
          {snapshot && typeof snapshot.phase === 'string' && (
            <span class="hint" data-field="meeting-state">
              {strings.meetingState(snapshot.phase, typeof snapshot.app === 'string' ? snapshot.app : null)}
            </span>
          )}
        </div>
      </form>
    </section>
  );
}
