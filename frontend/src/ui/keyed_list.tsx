// A list whose items keep their elements across updates: each is matched by its key, so a
// refresh moves, adds and removes items instead of building the list again.
import { Fragment, h, type ComponentChildren } from 'preact';

export interface KeyedListProps<T> {
  items: readonly T[];
  keyOf: (item: T) => string;
  // Renders one item as an element that fits the container (<li> for lists, <tr> for tbody).
  render: (item: T) => ComponentChildren;
  as?: 'ul' | 'ol' | 'tbody';
  class?: string;
  label?: string;
  // For tests and the host's page scripts: names the list.
  name?: string;
}

export function KeyedList<T>({ items, keyOf, render, as = 'ul', class: className, label, name }: KeyedListProps<T>) {
  return h(
    as,
    { class: className, 'aria-label': label, 'data-list': name },
    items.map((item) => <Fragment key={keyOf(item)}>{render(item)}</Fragment>),
  );
}
