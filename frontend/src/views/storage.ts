// Storage: space per category, free space, clearing the disposable categories and revealing folders.
import type { StorageUsage } from '../commands';
import type { View, ViewContext } from '../context';
import { button, el, replaceChildren } from '../dom';
import { formatBytes } from '../format';
import { viewSection } from './section';

const categoryNames: Record<string, string> = {
  stt: 'Speech models and runtimes',
  inspirations: 'Inspirations',
  recovery: 'Unsaved live recordings',
  transcriptions: 'Transcriptions and edits',
  vault: 'Markdown vault',
  reports: 'Diagnostics reports',
  logs: 'Logs',
};

// Only these two hold data that can be thrown away.
const clearable = new Set(['recovery', 'logs']);

export function storageView(context: ViewContext): View {
  const { commands, notices } = context;
  const rows = el('tbody', { attrs: { 'data-list': 'storage' } });
  const summary = el('p', { class: 'storage-summary' });
  const element = viewSection(
    'storage',
    'Storage',
    () => refresh(),
    summary,
    el(
      'table',
      { class: 'storage' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Category' }), el('th', { text: 'Size' }), el('th', { text: '' }))),
      rows,
    ),
  );

  async function clear(category: string): Promise<void> {
    const name = categoryNames[category] ?? category;
    if (!window.confirm(`Delete everything in “${name}”? This cannot be undone.`)) return;
    const done = await notices.run(`Clearing ${name}…`, async () => {
      await commands.storageClear(category);
      return true;
    });
    if (done) notices.info(`${name} cleared.`);
    await refresh();
  }

  async function reveal(category: string): Promise<void> {
    await notices.run('Opening the folder…', () => commands.storageReveal(category));
  }

  function show(usage: StorageUsage): void {
    const categories = Array.isArray(usage.categories) ? usage.categories : [];
    replaceChildren(
      rows,
      ...categories.map((category) =>
        el(
          'tr',
          { attrs: { 'data-category': category.id } },
          el('td', { text: categoryNames[category.id] ?? category.id }),
          el('td', { class: 'bytes', text: formatBytes(category.bytes) }),
          el(
            'td',
            { class: 'actions' },
            button('Show', () => void reveal(category.id), { 'data-action': 'reveal' }),
            clearable.has(category.id) &&
              button('Clear', () => void clear(category.id), { 'data-action': 'clear', class: 'danger' }),
          ),
        ),
      ),
    );
    summary.textContent = `Quarn uses ${formatBytes(usage.totalBytes)}; ${formatBytes(usage.freeBytes)} free on the disk.`;
  }

  async function refresh(): Promise<void> {
    const usage = await notices.run('Measuring storage…', commands.storageUsage);
    if (usage) show(usage);
  }

  return { element, refresh };
}
