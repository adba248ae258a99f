// The merge: this recording and the ones the user adds, in the order they are joined, each
// movable and removable; at least two make a merge.
import { useSignal } from '@preact/signals';
import type { TranscriptionRecord } from '../../host/answers';
import { formatDuration } from '../../format';
import { Field } from '../../ui/field';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { recordTitle } from '../recordings/records';
import { editorStrings as strings } from './strings';

interface Chosen {
  key: number;
  id: string;
  title: string;
  durationMs?: number;
}

export function MergeList({ record, onMerge }: { record: TranscriptionRecord; onMerge: (sources: string[]) => void }) {
  const { host, notices } = useWindow();
  const records = useResource(() => notices.load(strings.addRecording, () => host.call('local_transcription_list')));
  const chosen = useSignal<readonly Chosen[]>([
    { key: 0, id: record.id, title: `${recordTitle(record)} (${strings.thisRecording})`, durationMs: record.durationMs },
  ]);
  const nextKey = useSignal(1);
  const pick = useSignal('');
  const tried = useSignal(false);
  // Recordings with audio; the same one may be joined more than once.
  const candidates = (records.value.value ?? []).filter((each) => each.sourcePath);

  const add = () => {
    const found = candidates.find((each) => each.id === pick.value);
    if (!found) return;
    chosen.value = [...chosen.value, { key: nextKey.value, id: found.id, title: recordTitle(found), durationMs: found.durationMs }];
    nextKey.value += 1;
    pick.value = '';
  };
  const move = (index: number, by: number) => {
    const list = [...chosen.value];
    const [item] = list.splice(index, 1);
    list.splice(index + by, 0, item);
    chosen.value = list;
  };
  const remove = (index: number) => (chosen.value = chosen.value.filter((_, at) => at !== index));
  const enough = chosen.value.length >= 2;

  return (
    <section class="editor-part merge" aria-labelledby="merge-heading">
      <h3 id="merge-heading">{strings.merge}</h3>
      <p class="intro">{strings.mergeIntro}</p>
      <ol class="merge-list" aria-label={strings.mergeOrder}>
        {chosen.value.map((item, index) => (
          <li key={item.key} data-id={item.id}>
            <span class="merge-title">{item.title}</span>
            <span class="merge-length">{formatDuration(item.durationMs)}</span>
            <span class="merge-actions">
              <button type="button" data-action="move-up" aria-label={strings.moveUp(item.title)} disabled={index === 0} onClick={() => move(index, -1)}>
                ↑
              </button>
              <button
                type="button"
                data-action="move-down"
                aria-label={strings.moveDown(item.title)}
                disabled={index === chosen.value.length - 1}
                onClick={() => move(index, 1)}
              >
                ↓
              </button>
              <button type="button" data-action="remove" aria-label={strings.remove(item.title)} onClick={() => remove(index)}>
                ×
              </button>
            </span>
          </li>
        ))}
      </ol>
      <form
        class="merge-add"
        noValidate
        onSubmit={(event) => {
          event.preventDefault();
          add();
        }}
      >
        <Field label={strings.addRecording} quietLabel class="grow">
          {(control) => (
            <select {...control} name="merge-pick" value={pick.value} onChange={(event) => (pick.value = event.currentTarget.value)}>
              <option value="">{strings.choose}</option>
              {candidates.map((each) => (
                <option key={each.id} value={each.id}>
                  {`${recordTitle(each)}${each.durationMs ? ` (${formatDuration(each.durationMs)})` : ''}`}
                </option>
              ))}
            </select>
          )}
        </Field>
        <button type="submit" data-action="add-to-merge" disabled={pick.value === ''}>
          {strings.add}
        </button>
      </form>
      {tried.value && !enough && (
        <p class="field-error" role="alert">
          {strings.needTwo}
        </p>
      )}
      <div class="form-actions">
        <button
          type="button"
          data-action="merge"
          onClick={() => {
            tried.value = true;
            if (enough) onMerge(chosen.value.map((item) => item.id));
          }}
        >
          {strings.mergeButton}
        </button>
      </div>
    </section>
  );
}
