// Live recordings that Quarn could not save because it stopped while they ran: each can be saved
// (the host rebuilds its record from the folder) or discarded after a confirmation. Shown only
// while there is something to offer.
import type { RecoverableSession } from '../../host/answers';
import { formatTimestamp } from '../../format';
import { navigate } from '../../route';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { recordingsStrings as strings } from './strings';

export function RecoveryOffers({ onRecovered }: { onRecovered?: (recordId: string) => void }) {
  const { host, notices, confirmations } = useWindow();
  const offers = useResource(() => notices.load(strings.loading, () => host.call('live_translation_recoveries')));
  const list = offers.value.value;
  if (!list || list.length === 0) return null;

  const recover = async (session: RecoverableSession) => {
    const result = await notices.run(strings.recovering(session.title), () => host.call('live_translation_recover', { sessionId: session.sessionId }));
    await offers.refresh();
    if (!result.ok) return;
    notices.info(strings.recovered(session.title));
    onRecovered?.(result.value.recordId);
    navigate('recordings', result.value.recordId);
  };

  const discard = async (session: RecoverableSession) => {
    const confirmed = await confirmations.ask({
      title: strings.discardTitle,
      message: strings.discardMessage(session.title),
      confirmLabel: strings.discardButton,
    });
    if (!confirmed) return;
    await notices.run(strings.discarding, () => host.call('live_translation_discard_recovery', { sessionId: session.sessionId }));
    await offers.refresh();
  };

  return (
    <section class="recoveries" aria-labelledby="recoveries-heading" data-part="recoveries">
      <h3 id="recoveries-heading">{strings.recoveries}</h3>
      <p class="hint">{strings.recoveriesHint}</p>
      <ul>
        {list.map((session) => (
          <li key={session.sessionId} data-session={session.sessionId}>
            <span class="recovery-title">{session.title}</span>
            <span class="recovery-time">{strings.startedAt(formatTimestamp(session.startedAt))}</span>
            <button type="button" data-action="recover" aria-label={strings.recoverLabel(session.title)} onClick={() => void recover(session)}>
              {strings.recover}
            </button>
            <button type="button" class="danger" data-action="discard" aria-label={strings.discardLabel(session.title)} onClick={() => void discard(session)}>
              {strings.discard}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
