import { button, el, type Child } from '../dom';

// A main-window view: its heading with a Refresh button, then its content.
export function viewSection(view: string, heading: string, refresh: () => Promise<void>, ...content: Child[]): HTMLElement {
  return el(
    'section',
    { class: 'view', attrs: { 'data-view': view } },
    el('div', { class: 'view-head' }, el('h2', { text: heading }), button('Refresh', () => void refresh())),
    ...content,
  );
}
