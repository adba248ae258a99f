// About: the product and the version the host reports.
import type { View, ViewContext } from '../context';
import { el } from '../dom';

export function aboutView(context: ViewContext): View {
  const version = el('p', { class: 'version', attrs: { 'data-field': 'version' } });
  const element = el(
    'section',
    { class: 'view about', attrs: { 'data-view': 'about' } },
    el('h1', { text: 'Quarn' }),
    el('p', { text: 'Records meetings, transcribes, translates live and keeps your notes.' }),
    version,
  );

  async function refresh(): Promise<void> {
    const info = await context.notices.run('Reading the version…', context.commands.appInfo);
    if (info) version.textContent = `Version ${info.version}`;
  }

  return { element, refresh };
}
