// What every component of a window reaches: the typed host, the window's notices and its
// confirmation dialog.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Host } from '../host/commands';
import type { Confirmations } from './confirmations';
import type { Notices } from './notices';

export interface WindowServices {
  host: Host;
  notices: Notices;
  confirmations: Confirmations;
}

export const WindowContext = createContext<WindowServices | null>(null);

export function useWindow(): WindowServices {
  const services = useContext(WindowContext);
  if (!services) throw new Error('a component of a window was rendered outside its window');
  return services;
}
