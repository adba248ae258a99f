// Escape closes a dialog window, as desktop dialogs do, unless something inside the page used the
// key first (an open confirmation, a field) or the window holds work not yet done.
import { useEffect, useRef } from 'preact/hooks';
import { useWindow } from './window_context';

export function useEscapeCloses(canClose: () => boolean = () => true): void {
  const { host, confirmations } = useWindow();
  const allowed = useRef(canClose);
  allowed.current = canClose;
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || confirmations.pending.value || !allowed.current()) return;
      event.preventDefault();
      host.window('close').catch(() => undefined);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [host, confirmations]);
}
