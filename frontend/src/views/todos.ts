// To-dos: the host stores whole records; a change sends the record back with every field it had.
import type { Todo } from '../commands';
import type { View, ViewContext } from '../context';
import { button, el, replaceChildren } from '../dom';
import { viewSection } from './section';

export function todosView(context: ViewContext): View {
  const { commands, notices } = context;
  const titleInput = el('input', {
    attrs: { type: 'text', name: 'title', placeholder: 'New to-do', 'aria-label': 'To-do title', maxlength: '500' },
  });
  const dueInput = el('input', { attrs: { type: 'date', name: 'dueDate', 'aria-label': 'Due date' } });
  const form = el(
    'form',
    { class: 'todo-form', on: { submit: (event) => void add(event) } },
    titleInput,
    dueInput,
    el('button', { text: 'Add', attrs: { type: 'submit' } }),
  );
  const list = el('ul', { class: 'todos', attrs: { 'data-list': 'todos' } });
  const empty = el('p', { class: 'empty', text: 'Nothing to do.' });
  empty.hidden = true; // shown only after a list came back empty
  const element = viewSection('todos', 'To-dos', () => refresh(), form, list, empty);

  async function add(event: SubmitEvent): Promise<void> {
    event.preventDefault();
    const title = titleInput.value;
    if (title.trim() === '') {
      notices.error('Write a title for the to-do first.');
      return;
    }
    const todo: Todo = { title };
    if (dueInput.value !== '') todo.dueDate = dueInput.value;
    const saved = await notices.run('Saving to-do…', () => commands.todoSave(todo));
    if (!saved) return;
    form.reset();
    await refresh();
  }

  async function toggle(todo: Todo, completed: boolean): Promise<void> {
    await notices.run('Saving to-do…', () => commands.todoSave({ ...todo, completed }));
    await refresh(); // also puts the box back when the save failed
  }

  async function remove(todo: Todo): Promise<void> {
    if (typeof todo.id !== 'string') return;
    const id = todo.id;
    await notices.run('Deleting to-do…', () => commands.todoDelete(id));
    await refresh();
  }

  function todoItem(todo: Todo): HTMLLIElement {
    const done = todo.completed === true;
    const check = el('input', {
      attrs: { type: 'checkbox', 'aria-label': 'Done' },
      on: { change: () => void toggle(todo, check.checked) },
    });
    check.checked = done;
    return el(
      'li',
      { class: done ? 'todo done' : 'todo', attrs: { 'data-id': String(todo.id ?? '') } },
      check,
      el('span', { class: 'todo-title', text: typeof todo.title === 'string' ? todo.title : '' }),
      typeof todo.dueDate === 'string' && todo.dueDate !== '' && el('span', { class: 'todo-due', text: todo.dueDate }),
      button('Delete', () => void remove(todo), { class: 'danger', 'data-action': 'delete' }),
    );
  }

  async function refresh(): Promise<void> {
    const todos = await notices.run('Loading to-dos…', commands.todoList);
    if (!todos) return;
    replaceChildren(list, ...todos.filter((todo) => todo && typeof todo === 'object').map(todoItem));
    empty.hidden = list.childElementCount > 0;
  }

  return { element, refresh };
}
