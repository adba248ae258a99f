// Feedback: the user's text (and optionally the logs) become a diagnostics report folder.
import type { View, ViewContext } from '../context';
import { el } from '../dom';

export function feedbackView(context: ViewContext): View {
  const { commands, notices } = context;
  const text = el('textarea', {
    attrs: { name: 'markdown', rows: '10', placeholder: 'What happened? What did you expect?', 'aria-label': 'Feedback' },
  });
  const includeLogs = el('input', { attrs: { type: 'checkbox', name: 'includeLogs' } });
  includeLogs.checked = true;
  const submit = el('button', { text: 'Prepare report', attrs: { type: 'submit' } });
  const result = el('p', { class: 'report-result', attrs: { 'data-field': 'report-dir' } });
  const form = el(
    'form',
    { class: 'feedback-form', on: { submit: (event) => void prepare(event) } },
    text,
    el('label', {}, includeLogs, ' Include the logs (your home folder is masked)'),
    submit,
  );
  const element = el(
    'section',
    { class: 'view feedback', attrs: { 'data-view': 'feedback' } },
    el('h1', { text: 'Feedback' }),
    form,
    result,
  );

  async function prepare(event: SubmitEvent): Promise<void> {
    event.preventDefault();
    if (text.value.trim() === '') {
      notices.error('Describe the problem first.');
      return;
    }
    submit.disabled = true;
    try {
      const report = await notices.run('Preparing the report…', () =>
        commands.prepareReport(text.value, includeLogs.checked),
      );
      if (report) result.textContent = `Report saved in ${report.dir}`;
    } finally {
      submit.disabled = false;
    }
  }

  return { element, refresh: async () => undefined };
}
