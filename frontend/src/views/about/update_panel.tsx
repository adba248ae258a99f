// Updates in the about window: check, show what was found with its notes, download with progress,
// then install and restart into the new version.
import { useState } from 'preact/hooks';
import { errorText } from '../../host/bridge';
import { useChannels } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { updateStrings as strings } from './update_strings';

interface FoundUpdate {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

type Phase =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'current' }
  | { kind: 'found'; update: FoundUpdate }
  | { kind: 'installing'; update: FoundUpdate; received: number; total: number | null }
  | { kind: 'restarting'; update: FoundUpdate }
  | { kind: 'failed'; text: string; update?: FoundUpdate };

function readUpdate(value: unknown): FoundUpdate | null {
  if (!value || typeof value !== 'object') return null;
  const found = value as Partial<FoundUpdate>;
  if (typeof found.rid !== 'number' || typeof found.version !== 'string') return null;
  return {
    rid: found.rid,
    version: found.version,
    currentVersion: typeof found.currentVersion === 'string' ? found.currentVersion : '',
    date: typeof found.date === 'string' ? found.date : null,
    body: typeof found.body === 'string' ? found.body : null,
  };
}

export function UpdatePanel() {
  const { host } = useWindow();
  const openChannel = useChannels();
  const [phase, setPhase] = useState<Phase>({ kind: 'idle' });

  const check = async () => {
    setPhase({ kind: 'checking' });
    try {
      const update = readUpdate(await host.plugin('plugin:updater|check'));
      setPhase(update ? { kind: 'found', update } : { kind: 'current' });
    } catch (reason) {
      setPhase({ kind: 'failed', text: errorText(reason) });
    }
  };

  const install = async (update: FoundUpdate) => {
    let received = 0;
    let total: number | null = null;
    setPhase({ kind: 'installing', update, received, total });
    const channel = openChannel((message) => {
      const event = message as { event?: string; data?: { contentLength?: number | null; chunkLength?: number } };
      if (event.event === 'Started') total = event.data?.contentLength ?? null;
      else if (event.event === 'Progress') received += event.data?.chunkLength ?? 0;
      else return;
      setPhase({ kind: 'installing', update, received, total });
    });
    try {
      await host.bridge.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
      channel.close();
      setPhase({ kind: 'restarting', update });
      await host.plugin('plugin:process|restart');
    } catch (reason) {
      channel.close();
      setPhase({ kind: 'failed', text: errorText(reason), update });
    }
  };

  const busy = phase.kind === 'checking' || phase.kind === 'installing' || phase.kind === 'restarting';
  const update = 'update' in phase ? phase.update : undefined;
  return (
    <section class="about-update" aria-label={strings.title}>
      {update && (
        <div class="update-found">
          <p data-field="update-version">{strings.available(update.version, update.currentVersion)}</p>
          {update.body && <p class="update-notes">{update.body}</p>}
        </div>
      )}
      {phase.kind === 'checking' && <p role="status">{strings.checking}</p>}
      {phase.kind === 'current' && <p role="status">{strings.current}</p>}
      {phase.kind === 'installing' && (
        <div role="status">
          <progress
            aria-label={strings.downloading}
            max={phase.total ?? undefined}
            value={phase.total ? Math.min(phase.received, phase.total) : undefined}
          />
          <p>{strings.progress(phase.received, phase.total)}</p>
        </div>
      )}
      {phase.kind === 'restarting' && <p role="status">{strings.restarting}</p>}
      {phase.kind === 'failed' && <p role="alert">{strings.failed(phase.text)}</p>}
      {update && phase.kind !== 'restarting' ? (
        <button type="button" data-action="install-update" disabled={busy} onClick={() => void install(update)}>
          {strings.install}
        </button>
      ) : (
        <button type="button" data-action="check-updates" disabled={busy} onClick={() => void check()}>
          {strings.check}
        </button>
      )}
    </section>
  );
}
