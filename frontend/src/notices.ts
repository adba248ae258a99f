// Messages for the user: a command's error is always shown, and long operations show progress
// until they finish.
import { errorText } from './bridge';
import { el } from './dom';

export class Notices {
  readonly element: HTMLElement;
  constructor() {
    this.element = el('div', { class: 'notices', attrs: { 'aria-live': 'polite' } });
  }

  error(text: string): void {
    this.show('error', text, 'alert');
  }

  info(text: string): void {
    this.show('info', text, 'status');
  }

  clear(): void {
    for (const node of Array.from(this.element.querySelectorAll('.notice'))) node.remove();
  }

  // Runs an operation with a progress line; its failure becomes an error message.
  async run<T>(label: string, operation: () => Promise<T>): Promise<T | undefined> {
    const line = el(
      'div',
      { class: 'progress', attrs: { role: 'status' } },
      el('progress', { attrs: { 'aria-label': label } }),
      el('span', { text: label }),
    );
    this.element.prepend(line);
    try {
      return await operation();
    } catch (reason) {
      this.error(errorText(reason));
      return undefined;
    } finally {
      line.remove();
    }
  }

  private show(kind: 'error' | 'info', text: string, role: string): void {
    const notice = el(
      'div',
      { class: `notice ${kind}`, attrs: { role } },
      el('span', { class: 'notice-text', text }),
      el('button', {
        class: 'notice-dismiss',
        text: '×',
        attrs: { type: 'button', 'aria-label': 'Dismiss' },
        on: { click: () => notice.remove() },
      }),
    );
    this.element.append(notice);
  }
}
