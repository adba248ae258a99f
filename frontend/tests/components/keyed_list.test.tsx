// @vitest-environment jsdom
// A keyed list keeps each item's element across updates: a refresh moves, adds and removes.
import { cleanup, render } from '@testing-library/preact';
import { afterEach, expect, it } from 'vitest';
import { KeyedList } from '../../src/ui/keyed_list';

afterEach(cleanup);

type Item = { id: string; title: string };
const list = (items: Item[]) => (
  <KeyedList items={items} keyOf={(item) => item.id} render={(item) => <li data-id={item.id}>{item.title}</li>} name="items" />
);

it('keeps the elements of items that stay', () => {
  const view = render(list([{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }, { id: 'c', title: 'C' }]));
  const [a, , c] = [...view.container.querySelectorAll('li')];
  view.rerender(list([{ id: 'c', title: 'C2' }, { id: 'x', title: 'X' }, { id: 'a', title: 'A' }]));
  const after = [...view.container.querySelectorAll('li')];
  expect(after.map((li) => li.textContent)).toEqual(['C2', 'X', 'A']);
  expect(after[0]).toBe(c);
  expect(after[2]).toBe(a);
  expect(view.container.querySelector('ul')?.dataset.list).toBe('items');
});
