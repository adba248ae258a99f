// A long list that renders only the rows in view (and a few beyond), each of one fixed height,
// inside its own scrolling box. The arrow keys, Home and End move the focus from row to row and
// scroll it into view, so the keyboard reaches every row although most are not rendered.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

export interface VirtualListProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  rowHeight: number;
  // Renders one row's content; the row element around it carries the focus.
  render: (item: T) => ComponentChildren;
  label: string;
  // For tests and the host's page scripts: names the list.
  name?: string;
  class?: string;
}

const overscan = 6;

export function VirtualList<T>({ items, keyOf, rowHeight, render, label, name, class: className }: VirtualListProps<T>) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });

  useLayoutEffect(() => {
    const element = box.current;
    if (!element) return;
    const measure = () => setView({ top: element.scrollTop, height: element.clientHeight || 600 });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const first = Math.max(0, Math.floor(view.top / rowHeight) - overscan);
  const last = Math.min(items.length, Math.ceil((view.top + view.height) / rowHeight) + overscan);

  // Focus the row at `index`, rendering it first when it is out of view.
  const focusRow = (index: number) => {
    const element = box.current;
    if (!element || items.length === 0) return;
    const at = Math.max(0, Math.min(items.length - 1, index));
    const rowTop = at * rowHeight;
    if (rowTop < element.scrollTop) element.scrollTop = rowTop;
    else if (rowTop + rowHeight > element.scrollTop + element.clientHeight) element.scrollTop = rowTop + rowHeight - element.clientHeight;
    setView({ top: element.scrollTop, height: element.clientHeight || 600 });
    requestAnimationFrame(() => element.querySelector<HTMLElement>(`[data-index="${at}"] [data-row-focus]`)?.focus());
  };

  const onKeyDown = (event: KeyboardEvent) => {
    const row = (event.target as HTMLElement).closest<HTMLElement>('[data-index]');
    if (!row) return;
    const index = Number(row.dataset.index);
    const page = Math.max(1, Math.floor((box.current?.clientHeight ?? rowHeight) / rowHeight) - 1);
    const moves: Record<string, number> = {
      ArrowDown: index + 1,
      ArrowUp: index - 1,
      PageDown: index + page,
      PageUp: index - page,
      Home: 0,
      End: items.length - 1,
    };
    if (!(event.key in moves)) return;
    event.preventDefault();
    focusRow(moves[event.key]);
  };

  return (
    <div
      ref={box}
      class={['virtual-list', className ?? ''].join(' ').trim()}
      onScroll={(event) => setView({ top: event.currentTarget.scrollTop, height: event.currentTarget.clientHeight || 600 })}
      onKeyDown={onKeyDown}
    >
      <ul aria-label={label} data-list={name} style={{ height: `${items.length * rowHeight}px` }}>
        {items.slice(first, last).map((item, offset) => {
          const index = first + offset;
          return (
            <li
              key={keyOf(item)}
              data-index={index}
              aria-setsize={items.length}
              aria-posinset={index + 1}
              style={{ top: `${index * rowHeight}px`, height: `${rowHeight}px` }}
            >
              {render(item)}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
