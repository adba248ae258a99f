// The in-app confirmation: modal over the window, Cancel focused first, Escape cancels, Tab stays
// inside, and the focus goes back where it was.
import { useEffect, useRef } from 'preact/hooks';
import type { Confirmations } from './confirmations';
import { uiStrings } from './strings';

export function ConfirmDialog({ confirmations }: { confirmations: Confirmations }) {
  const pending = confirmations.pending.value;
  const dialog = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!pending) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    cancel.current?.focus();
    return () => opener?.focus();
  }, [pending]);

  if (!pending) return null;

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      pending.answer(false);
    } else if (event.key === 'Tab') {
      const buttons = [...(dialog.current?.querySelectorAll('button') ?? [])];
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = (at + (event.shiftKey ? buttons.length - 1 : 1)) % buttons.length;
      event.preventDefault();
      buttons[next]?.focus();
    }
  };

  return (
    <div class="dialog-backdrop" onClick={(event) => event.target === event.currentTarget && pending.answer(false)}>
      <div
        ref={dialog}
        class="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        aria-describedby="confirm-message"
        onKeyDown={onKeyDown}
      >
        <h2 id="confirm-title">{pending.title}</h2>
        <p id="confirm-message">{pending.message}</p>
        <div class="dialog-actions">
          <button ref={cancel} type="button" data-action="cancel" onClick={() => pending.answer(false)}>
            {uiStrings.cancel}
          </button>
          <button type="button" class="danger" data-action="confirm" onClick={() => pending.answer(true)}>
            {pending.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
