// The recordings on the card: read the list, download one (progress, cancel), delete one after a
// confirmation, and open a downloaded recording for transcription.
import { useSignal } from '@preact/signals';
import type { CardFile, CardTransfer, RecordingCardState } from '../../host/answers';
import { formatBytes, formatDuration } from '../../format';
import { navigate } from '../../route';
import { EmptyState } from '../../ui/empty_state';
import type { Resource } from '../../ui/hooks';
import { KeyedList } from '../../ui/keyed_list';
import { ProgressLine } from '../../ui/progress_line';
import { useWindow } from '../../ui/window_context';
import { cardStrings as strings } from './strings';

interface Props {
  state: RecordingCardState;
  resource: Resource<RecordingCardState>;
}

const running = (transfer: CardTransfer | null | undefined) => transfer !== null && transfer !== undefined && !transfer.finished;

export function CardFiles({ state, resource }: Props) {
  const { host, notices, confirmations } = useWindow();
  const listing = useSignal(false);
  const listed = useSignal(state.files.length > 0);
  const files = state.files;
  const transfer = state.transfer ?? null;

  const readList = async () => {
    listing.value = true;
    try {
      const done = await notices.run(strings.listing, () => host.call('recording_card_list_files'));
      if (done.ok) listed.value = true;
      await resource.refresh();
    } finally {
      listing.value = false;
    }
  };

  const download = async (file: CardFile) => {
    await notices.run(strings.startingDownload(file.name), () =>
      host.call('recording_card_download', { sn: file.sn, name: file.name, size: file.size, frameBytes: file.frameBytes, autoDelete: false }),
    );
  };

  const cancel = async () => {
    await notices.run(strings.canceling, () => host.call('recording_card_cancel_download'));
  };

  const remove = async (file: CardFile) => {
    const confirmed = await confirmations.ask({
      title: strings.deleteTitle(file.name),
      message: strings.deleteMessage,
      confirmLabel: strings.deleteButton,
    });
    if (!confirmed) return;
    const done = await notices.run(strings.deleting(file.name), () => host.call('recording_card_delete_file', { sn: file.sn, name: file.name }));
    if (done.ok) notices.info(strings.deleted(file.name));
    await resource.refresh();
  };

  const transcribe = async (done: CardTransfer) => {
    const frameBytes = files.find((file) => file.sn === done.sn && file.name === done.name)?.frameBytes ?? 80;
    const source = await notices.run(strings.preparing, () =>
      host.call('recording_card_transcribe_source', { name: done.name, sn: done.sn, frameBytes }),
    );
    if (source.ok) navigate('transcribe', source.value);
  };

  return (
    <section aria-labelledby="card-files-heading" data-part="files">
      <div class="card-scan-head">
        <h3 id="card-files-heading">{strings.files}</h3>
        <button type="button" data-action="list-files" disabled={listing.value} onClick={() => void readList()}>
          {listed.value ? strings.readFilesAgain : strings.readFiles}
        </button>
      </div>
      {listing.value && <ProgressLine label={strings.listing} />}
      {transfer && <TransferLine transfer={transfer} onCancel={() => void cancel()} onTranscribe={() => void transcribe(transfer)} />}
      {files.length === 0 ? (
        <EmptyState title={listed.value ? strings.noFiles : strings.filesNotRead}>
          {!listed.value && <p>{strings.filesNotReadHint}</p>}
        </EmptyState>
      ) : (
        <KeyedList
          as="ul"
          name="card-files"
          class="card-list card-files"
          items={files}
          keyOf={(file) => `${file.sn}/${file.name}`}
          render={(file) => (
            <li data-file={file.name}>
              <span class="card-name">{file.name}</span>
              <span class="card-detail">{fileDetail(file)}</span>
              <button
                type="button"
                data-action="download"
                disabled={running(transfer)}
                aria-label={`${strings.download} ${file.name}`}
                onClick={() => void download(file)}
              >
                {strings.download}
              </button>
              <button
                type="button"
                class="danger"
                data-action="delete"
                disabled={running(transfer)}
                aria-label={`${strings.delete} ${file.name}`}
                onClick={() => void remove(file)}
              >
                {strings.delete}
              </button>
            </li>
          )}
        />
      )}
    </section>
  );
}

function fileDetail(file: CardFile): string {
  const parts = [formatBytes(file.size)];
  if (file.startTimestamp !== null && file.endTimestamp !== null && file.endTimestamp >= file.startTimestamp)
    parts.push(formatDuration((file.endTimestamp - file.startTimestamp) * 1000));
  return parts.join(' · ');
}

interface TransferProps {
  transfer: CardTransfer;
  onCancel: () => void;
  onTranscribe: () => void;
}

function TransferLine({ transfer, onCancel, onTranscribe }: TransferProps) {
  if (!transfer.finished) {
    const share = transfer.totalBytes > 0 ? Math.min(1, transfer.receivedBytes / transfer.totalBytes) : undefined;
    return (
      <div class="card-transfer" data-part="transfer">
        <ProgressLine
          label={strings.downloading(transfer.name, formatBytes(transfer.receivedBytes), formatBytes(transfer.totalBytes))}
          value={share}
        />
        <button type="button" data-action="cancel-download" onClick={onCancel}>
          {strings.cancel}
        </button>
      </div>
    );
  }
  if (transfer.error === 'canceled') return <p class="hint" data-part="transfer">{strings.downloadCanceled(transfer.name)}</p>;
  if (transfer.error) return <p class="field-error" data-part="transfer">{strings.downloadFailed(transfer.name, transfer.error)}</p>;
  return (
    <div class="card-transfer" data-part="transfer">
      <p class="hint" data-field="downloaded">{strings.downloaded(transfer.name, transfer.wavPath ?? '')}</p>
      <button type="button" data-action="transcribe" onClick={onTranscribe}>
        {strings.transcribe}
      </button>
    </div>
  );
}
