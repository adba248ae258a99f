// The chat action on a recording: its summary as a card in the bot's chat, offered while the bot
// has an app, a secret and a chat, and the user wants summaries offered.
import type { FeishuConfig, TranscriptionRecord } from '../../host/answers';
import { useResource } from '../../ui/hooks';
import { useWindow } from '../../ui/window_context';
import { botStrings as strings } from './strings';

// Whether summaries can go to a chat; read quietly, since the view that shows it is not the bot's.
export function useSummaryTarget(): boolean {
  const { host } = useWindow();
  const config = useResource<FeishuConfig>(() => host.call('feishu_config_get').catch(() => undefined));
  const current = config.value.value;
  return !!current && current.appId !== '' && current.hasSecret && current.targetChatId !== '' && current.pushSummary;
}

// The record's own summary when it has one, else its transcript; the host shortens long texts.
function summaryOf(record: TranscriptionRecord): string {
  if (record.summary && record.summary.trim() !== '') return record.summary;
  return record.transcriptText ?? '';
}

export function SendSummaryButton({ record, title }: { record: TranscriptionRecord; title: string }) {
  const { host, notices, confirmations } = useWindow();
  const send = async () => {
    const confirmed = await confirmations.ask({
      title: strings.sendTitle,
      message: strings.sendMessage(title),
      confirmLabel: strings.sendConfirm,
    });
    if (!confirmed) return;
    const sent = await notices.run(strings.sending, () =>
      host.call('feishu_send_summary_card', { title, summary: summaryOf(record), fileId: record.id }),
    );
    if (sent.ok) notices.info(strings.sent);
  };
  return (
    <button type="button" data-action="send-summary" aria-label={strings.sendSummaryLabel(title)} onClick={() => void send()}>
      {strings.sendSummary}
    </button>
  );
}
