// The chat bot view: the Feishu app the bot speaks as (its secret goes to the keyring through the
// host and is never shown again), the chat its messages go to, a connection test, and the bot's
// state as the host publishes it.
import { useSignal } from '@preact/signals';
import type { FeishuChat, FeishuConfig } from '../../host/answers';
import { LoadFailure, EmptyState } from '../../ui/empty_state';
import { Field } from '../../ui/field';
import { useHostEvent, useResource } from '../../ui/hooks';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { botStrings as strings } from './strings';

// The bot's state: loaded once, then followed through `feishu-state`.
function useBotState() {
  const { host, notices } = useWindow();
  const state = useResource(() => notices.load(strings.loading, () => host.call('feishu_state')));
  useHostEvent('feishu-state', (payload) => {
    state.value.value = payload;
  });
  return state.value;
}

function BotStatus() {
  const { host, notices } = useWindow();
  const stateSignal = useBotState();
  const state = stateSignal.value;
  if (!state) return null;
  const word = strings.states[state.state] ?? state.state;
  const running = state.state !== 'disabled' && state.state !== 'error';
  // Starting answers at once; the bot's progress arrives through `feishu-state`.
  const toggle = async () => {
    if (!running) {
      await notices.run(strings.starting, () => host.call('feishu_bot_start'));
      return;
    }
    const stopped = await notices.run(strings.stopping, () => host.call('feishu_bot_stop'));
    if (stopped.ok) stateSignal.value = stopped.value;
  };
  return (
    <div class="bot-control">
      <p class="bot-status" data-state={state.state} role="status">
        <span class="bot-dot" aria-hidden="true" />
        <span>
          {strings.status}: {word}
        </span>
        {state.reason === 'logged_out' && <span class="bot-reason"> — {strings.loggedOut}</span>}
        {state.error && <span class="bot-error">{state.error}</span>}
      </p>
      <button type="button" data-action={running ? 'stop-bot' : 'start-bot'} onClick={() => void toggle()}>
        {running ? strings.stop : strings.start}
      </button>
    </div>
  );
}

interface Draft {
  appId: string;
  secret: string;
  targetChatId: string;
  pushSummary: boolean;
}

const draftOf = (config: FeishuConfig): Draft => ({
  appId: config.appId,
  secret: '',
  targetChatId: config.targetChatId,
  pushSummary: config.pushSummary,
});

function ChatSelect(props: { draft: Draft; chats: readonly FeishuChat[] | null; onChange: (id: string) => void }) {
  const { draft, chats } = props;
  const listed = chats ?? [];
  const known = draft.targetChatId === '' || listed.some((chat) => chat.chat_id === draft.targetChatId);
  return (
    <Field label={strings.targetChat}>
      {(control) => (
        <select {...control} name="targetChatId" value={draft.targetChatId} onChange={(event) => props.onChange(event.currentTarget.value)}>
          <option value="">{strings.noChat}</option>
          {!known && <option value={draft.targetChatId}>{chats ? strings.notListed(draft.targetChatId) : draft.targetChatId}</option>}
          {listed.map((chat) => (
            <option key={chat.chat_id} value={chat.chat_id}>
              {chat.name ? `${chat.name} (${chat.chat_id})` : chat.chat_id}
            </option>
          ))}
        </select>
      )}
    </Field>
  );
}

function Settings({ config, onSaved }: { config: FeishuConfig; onSaved: (config: FeishuConfig) => void }) {
  const { host, notices, confirmations } = useWindow();
  const draft = useSignal<Draft>(draftOf(config));
  const problem = useSignal<string | null>(null);
  const chats = useSignal<readonly FeishuChat[] | null>(null);
  const connection = useSignal<string | null>(null);
  const change = (patch: Partial<Draft>) => {
    draft.value = { ...draft.value, ...patch };
    if (patch.appId !== undefined) problem.value = null;
  };
  const d = draft.value;
  const dirty =
    d.secret.trim() !== '' || d.appId !== config.appId || d.targetChatId !== config.targetChatId || d.pushSummary !== config.pushSummary;

  // Answers whether the host holds what the form shows.
  const save = async (): Promise<boolean> => {
    if (d.appId.trim() === '') {
      problem.value = strings.appIdMissing;
      return false;
    }
    const secret = d.secret.trim();
    const saved = await notices.run(strings.saving, () =>
      host.call('feishu_config_save', {
        config: { appId: d.appId, targetChatId: d.targetChatId, enabled: config.enabled, pushSummary: d.pushSummary },
        ...(secret !== '' ? { secret } : {}),
      }),
    );
    if (!saved.ok) return false;
    draft.value = draftOf(saved.value);
    onSaved(saved.value);
    notices.info(strings.saved);
    return true;
  };
  const submit = (event: Event) => {
    event.preventDefault();
    void save();
  };
  const test = async () => {
    connection.value = null;
    if (dirty && !(await save())) return;
    const tested = await notices.run(strings.testing, () => host.call('feishu_test_connection'));
    if (tested.ok) connection.value = strings.connected(tested.value.botName, tested.value.openId);
  };
  const loadChats = async () => {
    if (dirty && !(await save())) return;
    const listed = await notices.run(strings.loadingChats, () => host.call('feishu_list_chats'));
    if (!listed.ok) return;
    chats.value = listed.value;
    notices.info(listed.value.length === 0 ? strings.noChats : strings.chatsLoaded(listed.value.length));
  };
  const reset = async () => {
    const confirmed = await confirmations.ask({
      title: strings.resetTitle,
      message: strings.resetMessage,
      confirmLabel: strings.resetConfirm,
    });
    if (!confirmed) return;
    const cleared = await notices.run(strings.resetting, () => host.call('feishu_config_reset'));
    if (!cleared.ok) return;
    draft.value = draftOf(cleared.value);
    chats.value = null;
    connection.value = null;
    onSaved(cleared.value);
    notices.info(strings.resetDone);
  };

  const configured = config.appId !== '' || config.hasSecret;
  return (
    <form class="bot-settings" aria-label={strings.heading} onSubmit={submit} noValidate>
      <Field label={strings.appId} error={problem.value}>
        {(control) => (
          <input
            {...control}
            type="text"
            name="appId"
            autocomplete="off"
            spellcheck={false}
            placeholder="cli_…"
            value={d.appId}
            onInput={(event) => change({ appId: event.currentTarget.value })}
          />
        )}
      </Field>
      <Field label={strings.secret} hint={config.hasSecret ? strings.secretStored : strings.secretMissing}>
        {(control) => (
          <input
            {...control}
            type="password"
            name="secret"
            autocomplete="off"
            placeholder={strings.secretPlaceholder}
            value={d.secret}
            onInput={(event) => change({ secret: event.currentTarget.value })}
          />
        )}
      </Field>
      <div class="bot-chat wide">
        <ChatSelect draft={d} chats={chats.value} onChange={(id) => change({ targetChatId: id })} />
        <button type="button" data-action="load-chats" onClick={() => void loadChats()}>
          {strings.loadChats}
        </button>
      </div>
      <label class="wide">
        <input
          type="checkbox"
          name="pushSummary"
          checked={d.pushSummary}
          onChange={(event) => change({ pushSummary: event.currentTarget.checked })}
        />{' '}
        {strings.pushSummary}
      </label>
      <div class="bot-actions wide">
        <button type="submit" class="primary" data-action="save">
          {strings.save}
        </button>
        <button type="button" data-action="test" onClick={() => void test()}>
          {strings.test}
        </button>
        {configured && (
          <button type="button" class="danger" data-action="reset" onClick={() => void reset()}>
            {strings.reset}
          </button>
        )}
      </div>
      {connection.value && (
        <p class="bot-connection wide" role="status">
          {connection.value}
        </p>
      )}
    </form>
  );
}

export function BotView() {
  const { host, notices } = useWindow();
  const available = host.availability.family('feishu_').value;
  const config = useResource(() => notices.load(strings.loading, () => host.call('feishu_config_get')));
  const current = config.value.value;
  return (
    <ViewSection name="bot" heading={strings.heading}>
      {!available && <EmptyState title={strings.unavailable} />}
      {available && (
        <>
          <p class="bot-intro">{strings.intro}</p>
          <BotStatus />
          {current && <Settings config={current} onSaved={(saved) => (config.value.value = saved)} />}
          <LoadFailure resource={config} title={strings.failed} />
        </>
      )}
    </ViewSection>
  );
}
