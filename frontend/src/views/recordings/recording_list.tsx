// All recordings, newest first, searchable by title and transcript; only the rows in view are
// rendered, so a thousand recordings scroll as smoothly as ten.
import { useComputed, useSignal } from '@preact/signals';
import type { TranscriptionRecord } from '../../host/answers';
import { formatDuration, formatTimestamp } from '../../format';
import { routeHref } from '../../route';
import { EmptyState, LoadFailure } from '../../ui/empty_state';
import type { Resource } from '../../ui/hooks';
import { VirtualList } from '../../ui/virtual_list';
import { matchesQuery, recordTitle, statusText } from './records';
import { RecoveryOffers } from './recovery_offers';
import { recordingsStrings as strings } from './strings';

const rowHeight = 58;

function RecordRow({ record }: { record: TranscriptionRecord }) {
  const details = [formatTimestamp(record.createdAt), formatDuration(record.durationMs)].filter((part) => part !== '').join(' · ');
  return (
    <a class="record-row" href={routeHref('recordings', record.id)} data-id={record.id} data-row-focus>
      <span class="record-title">{recordTitle(record)}</span>
      <span class="record-details">
        <span>{details}</span>
        {record.status && (
          <span class="status" data-status={record.status}>
            {statusText(record.status)}
          </span>
        )}
      </span>
    </a>
  );
}

export function RecordingList({ records, available }: { records: Resource<readonly TranscriptionRecord[]>; available: boolean }) {
  const query = useSignal('');
  const all = records.value.value;
  const shown = useComputed(() => (records.value.value ?? []).filter((record) => matchesQuery(record, query.value)));

  return (
    <>
      {available && <RecoveryOffers onRecovered={() => void records.refresh()} />}
      {all && all.length > 0 && (
        <div class="list-tools">
          <input
            type="search"
            name="search"
            aria-label={strings.search}
            placeholder={strings.searchPlaceholder}
            value={query.value}
            onInput={(event) => (query.value = event.currentTarget.value)}
            onKeyDown={(event) => {
              if (event.key === 'Escape' && query.value !== '') {
                event.preventDefault();
                query.value = '';
              }
            }}
          />
          <span class="list-count" aria-live="polite">
            {strings.count(shown.value.length, all.length)}
          </span>
        </div>
      )}
      {all && shown.value.length > 0 && (
        <VirtualList
          items={shown.value}
          keyOf={(record) => record.id}
          rowHeight={rowHeight}
          render={(record) => <RecordRow record={record} />}
          label={strings.list}
          name="transcriptions"
          class="records"
        />
      )}
      {all && all.length > 0 && shown.value.length === 0 && (
        <EmptyState title={strings.noMatch(query.value.trim())}>
          <button type="button" data-action="clear-search" onClick={() => (query.value = '')}>
            {strings.clearSearch}
          </button>
        </EmptyState>
      )}
      {(!available || (all && all.length === 0)) && (
        <EmptyState title={strings.empty}>
          <p>{strings.emptyHint}</p>
          <p class="empty-actions">
            <a href={routeHref('transcribe')}>{strings.transcribeFile}</a>
            <a href={routeHref('live')}>{strings.startLive}</a>
          </p>
        </EmptyState>
      )}
      {available && <LoadFailure resource={records} title={strings.failed} />}
    </>
  );
}
