// What offline transcription still needs on this computer (the whisper program, ffmpeg, where
// model files go), with the setup guide of docs/offline-transcription.md folded below it.
import { useEffect } from 'preact/hooks';
import guide from '../../../../docs/offline-transcription.md?raw';
import { LoadFailure } from '../../ui/empty_state';
import { useResource } from '../../ui/hooks';
import { MarkdownText } from '../../ui/markdown_text';
import { useWindow } from '../../ui/window_context';
import { modelsStrings as strings } from './strings';

// The guide's own title is the fold's summary.
const guideBody = guide.replace(/^# [^\n]*\n/, '');

export function OfflineSetup({ generation }: { generation: number }) {
  const { host, notices } = useWindow();
  const status = useResource(() => notices.load(strings.setupLoading, () => host.call('local_stt_setup_status')));
  // An installation may have brought the runtime's programs.
  useEffect(() => {
    if (generation > 0) void status.refresh();
  }, [generation]);
  const found = status.value.value;
  return (
    <section aria-labelledby="setup-heading" data-part="setup">
      <h3 id="setup-heading">{strings.setup}</h3>
      {found && (
        <ul class="setup-checks">
          <li data-check="whisper-cli" data-ok={found.whisperCliPath ? 'yes' : 'no'}>
            {found.whisperCliPath ? (
              strings.whisperFound(found.whisperCliPath)
            ) : (
              <>
                {strings.whisperMissing} <code>{strings.whisperPlaces(found.runtimeDir)}</code>
              </>
            )}
          </li>
          <li data-check="ffmpeg" data-ok={found.ffmpegPath ? 'yes' : 'no'}>
            {found.ffmpegPath ? strings.ffmpegFound(found.ffmpegPath) : strings.ffmpegMissing}
          </li>
          <li data-check="models-folder">{strings.modelsFolder(found.modelsDir)}</li>
        </ul>
      )}
      <LoadFailure resource={status} title={strings.setupFailed} />
      <details class="setup-guide" data-part="guide" open={found !== undefined && !found.whisperCliPath}>
        <summary>{strings.guide}</summary>
        <MarkdownText text={guideBody} firstLevel={3} />
      </details>
    </section>
  );
}
