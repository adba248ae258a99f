// Feedback: the user's text (and, if they like, the logs) become a diagnostics report folder;
// the window then shows what was gathered and offers to show the folder.
import { useSignal } from '@preact/signals';
import { useEscapeCloses } from '../../ui/escape_closes';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { feedbackStrings as strings } from './strings';

interface Prepared {
  dir: string;
  characters: number;
  logs: number | 'counted-not' | 'left-out';
}

export function FeedbackView() {
  const { host, notices } = useWindow();
  const text = useSignal('');
  const textError = useSignal<string | null>(null);
  const includeLogs = useSignal(true);
  const busy = useSignal(false);
  const prepared = useSignal<Prepared | null>(null);
  // Reads no log text (a zero budget), only how many log files there are.
  const logs = useResource(() => notices.load(strings.countingLogs, () => host.call('diagnostics_read_logs', { maxBytes: 0 })));
  const logFiles = logs.value.value?.files;
  // A description not yet made into a report is not thrown away by a stray Escape.
  useEscapeCloses(() => text.value.trim() === '' || prepared.value !== null);

  const prepare = async (event: Event) => {
    event.preventDefault();
    if (text.value.trim() === '') {
      textError.value = strings.textRequired;
      return;
    }
    busy.value = true;
    const markdown = text.value;
    const withLogs = includeLogs.value;
    const report = await notices.run(strings.preparing, () =>
      host.call('diagnostics_prepare_report', { markdown, attachments: [], includeLogs: withLogs }),
    );
    busy.value = false;
    if (!report.ok) return;
    prepared.value = {
      dir: report.value.dir,
      characters: [...markdown].length,
      logs: withLogs ? (logFiles ?? 'counted-not') : 'left-out',
    };
  };

  const reveal = () => void notices.run(strings.revealing, () => host.call('storage_reveal', { category: 'reports' }));

  const result = prepared.value;
  return (
    <section class="view feedback" data-view="feedback" aria-labelledby="feedback-heading">
      <h1 id="feedback-heading">{strings.heading}</h1>
      <p class="intro">{strings.intro}</p>
      <form class="feedback-form" onSubmit={(event) => void prepare(event)} noValidate>
        <Field label={strings.textLabel} error={textError.value}>
          {(control) => (
            <textarea
              {...control}
              name="markdown"
              rows={10}
              value={text.value}
              onInput={(event) => {
                text.value = event.currentTarget.value;
                if (textError.value && text.value.trim() !== '') textError.value = null;
              }}
            />
          )}
        </Field>
        <label class="check">
          <input
            type="checkbox"
            name="includeLogs"
            checked={includeLogs.value}
            onChange={(event) => (includeLogs.value = event.currentTarget.checked)}
            aria-describedby="logs-hint"
          />
          {strings.includeLogs}
        </label>
        <p id="logs-hint" class="field-hint">
          {logFiles === undefined ? strings.logsHintUnknown : strings.logsHint(logFiles)}
        </p>
        <button type="submit" disabled={busy.value}>
          {strings.prepare}
        </button>
      </form>
      {result && (
        <div class="report-result" role="status" data-field="report">
          <h2>{strings.readyHeading}</h2>
          <p>{strings.gathered}</p>
          <ul>
            <li>{strings.description(result.characters)}</li>
            <li data-field="report-logs">
              {result.logs === 'left-out'
                ? strings.noLogs
                : result.logs === 'counted-not'
                  ? strings.logsIncluded
                  : strings.logs(result.logs)}
            </li>
          </ul>
          <p class="report-folder">
            {strings.folder}: <span data-field="report-dir">{result.dir}</span>
          </p>
          <button type="button" data-action="reveal-report" onClick={reveal}>
            {strings.reveal}
          </button>
        </div>
      )}
    </section>
  );
}
