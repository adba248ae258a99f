// The edit under way: which operation, since when (the host's `audio-editor-progress` beats move
// the shown time), and its cancel. The host runs one edit at a time and answers the stored record.
import { useSignal } from '@preact/signals';
import type { TranscriptionRecord } from '../../host/answers';
import { errorText } from '../../host/bridge';
import { useHostEvent } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { editorStrings as strings } from './strings';

export type Operation = 'trim' | 'merge' | 'silence' | 'enhance';

// The host's answer to a cancelled edit.
const cancelledByHost = '已取消';

export interface RunningEdit {
  operation: Operation;
  startedAt: number;
  elapsedMs: number;
  cancelling: boolean;
}

export function useEditorJob() {
  const { host, notices } = useWindow();
  const running = useSignal<RunningEdit | null>(null);

  useHostEvent('audio-editor-progress', (progress) => {
    const current = running.value;
    if (current && progress.phase === 'processing') running.value = { ...current, elapsedMs: Date.now() - current.startedAt };
  });

  // The record the edit stored; none when it failed (the user has been told) or was cancelled.
  const run = async (operation: Operation, edit: () => Promise<TranscriptionRecord>): Promise<TranscriptionRecord | undefined> => {
    running.value = { operation, startedAt: Date.now(), elapsedMs: 0, cancelling: false };
    try {
      return await edit();
    } catch (reason) {
      const text = errorText(reason);
      if (text === cancelledByHost) notices.info(strings.cancelled);
      else notices.error(text);
      return undefined;
    } finally {
      running.value = null;
    }
  };

  const cancel = async () => {
    if (!running.value) return;
    running.value = { ...running.value, cancelling: true };
    await host.call('audio_editor_cancel').catch((reason: unknown) => notices.error(errorText(reason)));
  };

  return { running, run, cancel };
}
