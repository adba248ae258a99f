// To-dos: the host stores whole records, so a change sends the record back with every field it
// had; the list updates the one item that changed.
import { useSignal } from '@preact/signals';
import type { Todo } from '../../host/answers';
import { asJson } from '../../host/values';
import { EmptyState, LoadFailure } from '../../ui/empty_state';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { KeyedList } from '../../ui/keyed_list';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { todoStrings as strings } from './strings';

const titleLimit = 500;

export function titleProblem(title: string): string | null {
  if (title.trim() === '') return strings.titleRequired;
  if (title.length > titleLimit) return strings.titleTooLong(titleLimit);
  return null;
}

export function TodosView() {
  const { host, notices, confirmations } = useWindow();
  const todos = useResource(() => notices.load(strings.loading, () => host.call('todo_list')));
  const title = useSignal('');
  const due = useSignal('');
  const titleError = useSignal<string | null>(null);
  const saving = useSignal(false);

  const replace = (saved: Todo) => {
    const list = todos.value.value ?? [];
    const at = list.findIndex((todo) => todo.id === saved.id);
    todos.value.value = at >= 0 ? list.map((todo, i) => (i === at ? saved : todo)) : [saved, ...list];
  };

  const add = async (event: Event) => {
    event.preventDefault();
    const problem = titleProblem(title.value);
    titleError.value = problem;
    if (problem) return;
    const todo: Record<string, string> = { title: title.value };
    if (due.value !== '') todo.dueDate = due.value;
    saving.value = true;
    const saved = await notices.run(strings.saving, () => host.call('todo_save', { todo }));
    saving.value = false;
    if (!saved.ok) return;
    replace(saved.value);
    title.value = '';
    due.value = '';
  };

  const toggle = async (todo: Todo, completed: boolean) => {
    const saved = await notices.run(strings.saving, () =>
      host.call('todo_save', { todo: { ...asJson(todo), completed } }),
    );
    // A failed save puts the box back as the list has it.
    replace(saved.ok ? saved.value : { ...todo });
  };

  const remove = async (todo: Todo) => {
    const confirmed = await confirmations.ask({
      title: strings.confirmTitle,
      message: strings.confirmMessage(todo.title),
      confirmLabel: strings.confirmButton,
    });
    if (!confirmed) return;
    const deleted = await notices.run(strings.deleting, () => host.call('todo_delete', { id: todo.id }));
    if (deleted.ok) todos.value.value = (todos.value.value ?? []).filter((item) => item.id !== todo.id);
  };

  const item = (todo: Todo) => {
    const done = todo.completed === true;
    const dueDate = typeof todo.dueDate === 'string' && todo.dueDate !== '' ? todo.dueDate : null;
    return (
      <li class={done ? 'todo done' : 'todo'} data-id={todo.id}>
        <input
          type="checkbox"
          checked={done}
          aria-label={strings.done(todo.title)}
          onChange={(event) => void toggle(todo, event.currentTarget.checked)}
        />
        <span class="todo-title">{todo.title}</span>
        {dueDate && <span class="todo-due">{strings.due(dueDate)}</span>}
        <button type="button" class="danger" data-action="delete" aria-label={strings.deleteLabel(todo.title)} onClick={() => void remove(todo)}>
          {strings.delete}
        </button>
      </li>
    );
  };

  const list = todos.value.value;
  return (
    <ViewSection name="todos" heading={strings.heading} refresh={{ label: strings.refresh, run: () => void todos.refresh() }}>
      <form class="todo-form" onSubmit={(event) => void add(event)} noValidate>
        <Field label={strings.titleLabel} error={titleError.value} quietLabel class="grow">
          {(control) => (
            <input
              {...control}
              type="text"
              name="title"
              placeholder={strings.titlePlaceholder}
              value={title.value}
              onInput={(event) => {
                title.value = event.currentTarget.value;
                if (titleError.value) titleError.value = titleProblem(title.value);
              }}
            />
          )}
        </Field>
        <Field label={strings.dueLabel} quietLabel>
          {(control) => (
            <input {...control} type="date" name="dueDate" value={due.value} onInput={(event) => (due.value = event.currentTarget.value)} />
          )}
        </Field>
        <button type="submit" disabled={saving.value}>
          {strings.add}
        </button>
      </form>
      {list && list.length > 0 && (
        <KeyedList items={list} keyOf={(todo) => todo.id} render={item} class="todos" label={strings.list} name="todos" />
      )}
      {list && list.length === 0 && (
        <EmptyState title={strings.empty}>
          <p>{strings.emptyHint}</p>
        </EmptyState>
      )}
      <LoadFailure resource={todos} title={strings.failed} />
    </ViewSection>
  );
}
