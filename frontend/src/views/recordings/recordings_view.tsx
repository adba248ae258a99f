// Recordings: every stored transcription record (live sessions, transcribed files, edits) as a
// list, one recording's page at #recordings/<id> and its audio editor at #recordings/<id>/edit.
// The list follows the host's `local-transcription-updated`.
import { useEffect, useRef } from 'preact/hooks';
import { useHostEvent, useResource } from '../../ui/hooks';
import { ViewSection } from '../../ui/view_section';
import { EditorPage } from '../editor/editor_page';
import { useWindow } from '../../ui/window_context';
import type { MainViewProps } from '../navigation';
import { RecordingList } from './recording_list';
import { RecordingPage } from './recording_page';
import { recordingsStrings as strings } from './strings';

export function RecordingsView({ path }: MainViewProps) {
  const { host, notices } = useWindow();
  const available = host.availability.family('local_transcription_').value;
  const records = useResource(() => notices.load(strings.loading, () => host.call('local_transcription_list')));
  useHostEvent('local-transcription-updated', () => void records.refresh());
  const id = path[0];
  // Back on the list after a recording's page, which may have changed or deleted it: read it again.
  const shownPage = useRef(id);
  useEffect(() => {
    if (shownPage.current !== undefined && id === undefined) void records.refresh();
    shownPage.current = id;
  }, [id, records]);

  return (
    <ViewSection
      name="recordings"
      heading={strings.heading}
      class={id === undefined ? 'fill' : undefined}
      refresh={available && id === undefined ? { label: strings.refresh, run: () => void records.refresh() } : undefined}
    >
      {id === undefined ? (
        <RecordingList records={records} available={available} />
      ) : path[1] === 'edit' ? (
        <EditorPage key={id} id={id} />
      ) : (
        <RecordingPage key={id} id={id} />
      )}
    </ViewSection>
  );
}
