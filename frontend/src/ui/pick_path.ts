// The desktop's own file chooser, through the dialog plug-in: answers the chosen path, or null
// when the user closed the chooser.
import type { Host } from '../host/commands';

export interface PickOptions {
  title: string;
  directory?: boolean;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export async function pickPath(host: Host, options: PickOptions): Promise<string | null> {
  const chosen = await host.plugin('plugin:dialog|open', {
    options: { multiple: false, directory: options.directory ?? false, title: options.title, ...(options.defaultPath && { defaultPath: options.defaultPath }), filters: options.filters ?? [] },
  });
  return typeof chosen === 'string' && chosen !== '' ? chosen : null;
}
