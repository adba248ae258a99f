// The frameless main window's own title bar: dragging, minimise, maximise and close all go
// through the window plug-in commands.
import { errorText } from '../bridge';
import type { WindowAction } from '../commands';
import type { ViewContext } from '../context';
import { button, el } from '../dom';

export function titleBar(context: ViewContext, title: string): HTMLElement {
  const act = (action: WindowAction) => {
    context.commands.window(action).catch((reason) => context.notices.error(errorText(reason)));
  };
  const drag = el(
    'div',
    {
      class: 'title-drag',
      attrs: { 'data-role': 'drag' },
      on: {
        mousedown: (event) => {
          if (event.button === 0 && event.detail === 1) act('start_dragging');
        },
        dblclick: () => act('toggle_maximize'),
      },
    },
    el('span', { class: 'title-text', text: title }),
  );
  const controls = el(
    'div',
    { class: 'title-controls' },
    button('—', () => act('minimize'), { 'aria-label': 'Minimise', 'data-action': 'minimize' }),
    button('☐', () => act('toggle_maximize'), { 'aria-label': 'Maximise', 'data-action': 'toggle_maximize' }),
    button('✕', () => act('close'), { 'aria-label': 'Close', 'data-action': 'close', class: 'close' }),
  );
  return el('header', { class: 'title-bar' }, drag, controls);
}
