// The connected card's battery and storage, and its recorder: start in a mode, pause, resume,
// stop and mark, with the card's recording state and the level of its live audio.
import { useSignal } from '@preact/signals';
import type { RecordingCardState } from '../../host/answers';
import { formatBytes, formatDuration } from '../../format';
import type { Resource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { cardStrings as strings } from './strings';

const modes = ['meeting', 'call', 'media'] as const;
type Mode = (typeof modes)[number];
type Action = 'start' | 'pause' | 'resume' | 'stop' | 'mark';

interface Props {
  state: RecordingCardState;
  resource: Resource<RecordingCardState>;
  level: number | null;
}

export function CardStatus({ state, resource }: Omit<Props, 'level'>) {
  const { host, notices } = useWindow();
  const busy = useSignal(false);
  const readAgain = async () => {
    busy.value = true;
    try {
      for (const kind of ['battery', 'memory'] as const) {
        const done = await notices.run(strings.querying, () => host.call('recording_card_query', { kind }));
        if (!done.ok) break;
      }
      await resource.refresh();
    } finally {
      busy.value = false;
    }
  };
  const { battery, memory } = state;
  return (
    <div class="card-status" data-part="card-status">
      <dl class="card-facts">
        <dt>{strings.battery}</dt>
        <dd data-field="card-battery">{battery ? strings.batteryLevels(battery.left, battery.right, battery.main) : strings.unknown}</dd>
        <dt>{strings.storage}</dt>
        <dd data-field="card-memory">
          {memory ? strings.storageFree(formatBytes(memory.freeKb * 1024), formatBytes(memory.totalKb * 1024)) : strings.unknown}
        </dd>
      </dl>
      <button type="button" data-action="query" disabled={busy.value} onClick={() => void readAgain()}>
        {strings.readAgain}
      </button>
    </div>
  );
}

export function CardRecorder({ state, resource, level }: Props) {
  const { host, notices } = useWindow();
  const mode = useSignal<Mode>('meeting');
  const busy = useSignal(false);
  const status = state.recording?.status ?? 'idle';
  const recording = status === 'recording';
  const paused = status === 'paused';

  const act = async (action: Action) => {
    busy.value = true;
    try {
      const done = await notices.run(strings.recordActions[action], () =>
        host.call('recording_card_record', { action, mode: mode.value }),
      );
      if (done.ok && action === 'mark') notices.info(strings.marked);
      await resource.refresh();
    } finally {
      busy.value = false;
    }
  };

  const modeText = state.recording?.mode ? strings.modes[state.recording.mode as Mode] ?? state.recording.mode : null;
  return (
    <section aria-labelledby="card-recorder-heading" data-part="recorder">
      <h3 id="card-recorder-heading">{strings.recorder}</h3>
      <p class="hint" data-field="record-status">
        {strings.recordStatus(strings.statuses[status as keyof typeof strings.statuses] ?? status, modeText)}
        {state.recording?.durationMs ? ` · ${formatDuration(state.recording.durationMs)}` : ''}
      </p>
      {recording && level !== null && (
        <div class="card-level">
          <meter aria-label={strings.level} data-field="card-level" min={0} max={1} value={level} />
          <span>{strings.level}</span>
        </div>
      )}
      <div class="form-actions">
        {status === 'idle' && (
          <>
            <label class="inline-field">
              {strings.mode}
              <select name="card-mode" value={mode.value} onChange={(event) => (mode.value = event.currentTarget.value as Mode)}>
                {modes.map((each) => (
                  <option key={each} value={each}>
                    {strings.modes[each]}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" data-action="record-start" disabled={busy.value} onClick={() => void act('start')}>
              {strings.start}
            </button>
          </>
        )}
        {recording && (
          <button type="button" data-action="record-pause" disabled={busy.value} onClick={() => void act('pause')}>
            {strings.pause}
          </button>
        )}
        {paused && (
          <button type="button" data-action="record-resume" disabled={busy.value} onClick={() => void act('resume')}>
            {strings.resume}
          </button>
        )}
        {(recording || paused) && (
          <>
            <button type="button" data-action="record-mark" disabled={busy.value} onClick={() => void act('mark')}>
              {strings.mark}
            </button>
            <button type="button" class="danger" data-action="record-stop" disabled={busy.value} onClick={() => void act('stop')}>
              {strings.stop}
            </button>
          </>
        )}
      </div>
    </section>
  );
}
