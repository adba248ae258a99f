// Storage: space per category, free space, clearing the disposable categories (after an in-app
// confirmation) and showing each category's folder.
import { formatBytes } from '../../format';
import { LoadFailure } from '../../ui/empty_state';
import { useResource } from '../../ui/hooks';
import { KeyedList } from '../../ui/keyed_list';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { storageStrings as strings } from './strings';

// Only these hold data that can be thrown away.
const clearable = new Set(['recovery', 'logs']);

const categoryName = (id: string) => strings.categories[id] ?? id;

export function StorageView() {
  const { host, notices, confirmations } = useWindow();
  const usage = useResource(() => notices.load(strings.measuring, () => host.call('storage_usage')));

  const clear = async (category: string) => {
    const name = categoryName(category);
    const confirmed = await confirmations.ask({
      title: strings.confirmTitle(name),
      message: strings.confirmMessage(name),
      confirmLabel: strings.confirmButton,
    });
    if (!confirmed) return;
    const done = await notices.run(strings.clearing(name), () => host.call('storage_clear', { category }));
    if (done.ok) notices.info(strings.cleared(name));
    await usage.refresh();
  };

  const reveal = (category: string) => notices.run(strings.opening, () => host.call('storage_reveal', { category }));

  const current = usage.value.value;
  return (
    <ViewSection name="storage" heading={strings.heading} refresh={{ label: strings.refresh, run: () => void usage.refresh() }}>
      {current && (
        <>
          <p class="storage-summary">{strings.summary(formatBytes(current.totalBytes), formatBytes(current.freeBytes))}</p>
          <table class="storage">
            <thead>
              <tr>
                <th scope="col">{strings.category}</th>
                <th scope="col">{strings.size}</th>
                <th scope="col">
                  <span class="visually-hidden">{strings.actions}</span>
                </th>
              </tr>
            </thead>
            <KeyedList
              as="tbody"
              name="storage"
              items={current.categories}
              keyOf={(category) => category.id}
              render={(category) => {
                const name = categoryName(category.id);
                return (
                  <tr data-category={category.id}>
                    <th scope="row">{name}</th>
                    <td class="bytes">{formatBytes(category.bytes)}</td>
                    <td class="actions">
                      <button type="button" data-action="reveal" aria-label={strings.showLabel(name)} onClick={() => void reveal(category.id)}>
                        {strings.show}
                      </button>
                      {clearable.has(category.id) && (
                        <button
                          type="button"
                          class="danger"
                          data-action="clear"
                          aria-label={strings.clearLabel(name)}
                          onClick={() => void clear(category.id)}
                        >
                          {strings.clear}
                        </button>
                      )}
                    </td>
                  </tr>
                );
              }}
            />
          </table>
        </>
      )}
      <LoadFailure resource={usage} title={strings.failed} />
    </ViewSection>
  );
}
