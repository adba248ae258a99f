// One window's page: its services for every component inside, its messages and its
// confirmation dialog.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo } from 'preact/hooks';
import type { Host } from '../host/commands';
import { ConfirmDialog } from './confirm_dialog';
import { Confirmations } from './confirmations';
import { NoticeArea } from './notice_area';
import { Notices } from './notices';
import { WindowContext, type WindowServices } from './window_context';

export interface WindowFrameProps {
  host: Host;
  class: string;
  notices?: Notices;
  children: ComponentChildren;
}

export function WindowFrame({ host, class: className, notices, children }: WindowFrameProps) {
  const services = useMemo<WindowServices>(
    () => ({ host, notices: notices ?? new Notices(), confirmations: new Confirmations() }),
    [host, notices],
  );
  useEffect(() => () => services.notices.dispose(), [services]);
  return (
    <WindowContext.Provider value={services}>
      <div class={`window ${className}`}>
        {children}
        <NoticeArea notices={services.notices} />
        <ConfirmDialog confirmations={services.confirmations} />
      </div>
    </WindowContext.Provider>
  );
}
