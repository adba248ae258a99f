// @vitest-environment jsdom
// The in-app confirmation: Cancel has the focus first, Escape and the backdrop cancel, Tab stays
// inside, the answer resolves the question, and the focus goes back.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, expect, it } from 'vitest';
import { ConfirmDialog } from '../../src/ui/confirm_dialog';
import { Confirmations } from '../../src/ui/confirmations';

afterEach(cleanup);

const question = { title: 'Clear Logs?', message: 'Everything in “Logs” will be deleted.', confirmLabel: 'Clear' };

function setUp() {
  const confirmations = new Confirmations();
  render(
    <>
      <button type="button">opener</button>
      <ConfirmDialog confirmations={confirmations} />
    </>,
  );
  screen.getByText('opener').focus();
  return confirmations;
}

it.each([
  ['Escape', (dialog: HTMLElement) => fireEvent.keyDown(dialog, { key: 'Escape' }), false],
  ['Cancel', () => fireEvent.click(screen.getByText('Cancel')), false],
  ['the backdrop', (dialog: HTMLElement) => fireEvent.click(dialog.parentElement!), false],
  ['Confirm', () => fireEvent.click(screen.getByText('Clear')), true],
])('answers through %s', async (_how, answer, expected) => {
  const confirmations = setUp();
  let asked: Promise<boolean> | undefined;
  act(() => {
    asked = confirmations.ask(question);
  });
  const dialog = screen.getByRole('alertdialog');
  expect(dialog.getAttribute('aria-modal')).toBe('true');
  expect(screen.getByText(question.message).id).toBe(dialog.getAttribute('aria-describedby'));
  expect(document.activeElement?.textContent).toBe('Cancel');
  act(() => void answer(dialog));
  expect(await asked).toBe(expected);
  expect(screen.queryByRole('alertdialog')).toBeNull();
  expect(document.activeElement?.textContent).toBe('opener');
});

it('keeps Tab inside the dialog', () => {
  const confirmations = setUp();
  act(() => void confirmations.ask(question));
  const dialog = screen.getByRole('alertdialog');
  fireEvent.keyDown(dialog, { key: 'Tab' });
  expect(document.activeElement?.textContent).toBe('Clear');
  fireEvent.keyDown(dialog, { key: 'Tab' });
  expect(document.activeElement?.textContent).toBe('Cancel');
  fireEvent.keyDown(dialog, { key: 'Tab', shiftKey: true });
  expect(document.activeElement?.textContent).toBe('Clear');
});

it('answers an unanswered question no when a newer one comes', async () => {
  const confirmations = setUp();
  let first: Promise<boolean> | undefined;
  act(() => {
    first = confirmations.ask(question);
    void confirmations.ask({ ...question, title: 'Delete this to-do?' });
  });
  expect(await first).toBe(false);
  expect(screen.getByRole('alertdialog').textContent).toContain('Delete this to-do?');
});
