// The chat bot view and the chat action on recordings against the mock bridge: the app's secret
// goes to the host and is never shown, the chat comes from the bot's own list, the state follows
// the host's events, and a recording's summary goes to the chat only after a confirmation.
import { describe, expect, it } from 'vitest';
import { calls, commandsCalled, emit, useHarness } from './harness';

const harness = useHarness();

const blank = { appId: '', targetChatId: '', enabled: false, pushSummary: true, hasSecret: false };
const configured = { appId: 'cli_app', targetChatId: 'oc_team', enabled: false, pushSummary: true, hasSecret: true };
const stopped = { state: 'disabled', error: null, reason: null, updatedAt: '2026-01-01T00:00:00.000Z' };

const botResponses = (config: object, extra: Record<string, unknown> = {}) => ({
  responses: { feishu_config_get: { value: config }, feishu_state: { value: stopped }, ...extra },
});

describe('chat bot settings', () => {
  it('saves the app id and the secret, which never comes back to the page', async () => {
    const page = await harness.open(
      '#bot',
      botResponses(blank, { feishu_config_save: { value: { ...blank, appId: 'cli_new', hasSecret: true } } }),
    );
    await page.locator('[data-view="bot"] .bot-status', { hasText: 'Stopped' }).waitFor();
    await page.locator('.field-hint', { hasText: 'No secret is stored yet.' }).waitFor();
    await page.locator('input[name="appId"]').fill('cli_new');
    await page.locator('input[name="secret"]').fill('  s3cret-value ');
    await page.locator('[data-action="save"]').click();
    await page.locator('.notice.info', { hasText: 'Chat bot settings saved.' }).waitFor();
    await page.locator('.field-hint', { hasText: 'A secret is stored in the system keyring.' }).waitFor();

    const save = (await calls(page)).find((call) => call.command === 'feishu_config_save');
    expect(save?.args).toEqual({
      config: { appId: 'cli_new', targetChatId: '', enabled: false, pushSummary: true },
      secret: 's3cret-value',
    });
    expect(await page.locator('input[name="secret"]').inputValue()).toBe('');
    expect(await page.locator('input[name="secret"]').getAttribute('type')).toBe('password');
    expect(await page.content()).not.toContain('s3cret-value');
    await page.close();
  });

  it('keeps the stored secret when the field stays empty, and asks for the app id first', async () => {
    const page = await harness.open('#bot', botResponses(configured, { feishu_config_save: { value: configured } }));
    const appId = page.locator('input[name="appId"]');
    await appId.waitFor();
    expect(await appId.inputValue()).toBe('cli_app');
    await appId.fill('  ');
    await page.locator('[data-action="save"]').click();
    await page.locator('.field-error', { hasText: 'Enter the app’s ID.' }).waitFor();
    expect(await commandsCalled(page)).not.toContain('feishu_config_save');

    await appId.fill('cli_app');
    await page.locator('input[name="pushSummary"]').uncheck();
    await page.locator('[data-action="save"]').click();
    await page.locator('.notice.info', { hasText: 'Chat bot settings saved.' }).waitFor();
    const save = (await calls(page)).find((call) => call.command === 'feishu_config_save');
    expect(save?.args).toEqual({ config: { appId: 'cli_app', targetChatId: 'oc_team', enabled: false, pushSummary: false } });
    await page.close();
  });

  it('chooses the chat from the bot’s own chats and keeps one that is not among them', async () => {
    const chats = [
      { chat_id: 'oc_one', name: 'Weekly sync' },
      { chat_id: 'oc_two', name: '<b>产品</b>' },
    ];
    const page = await harness.open(
      '#bot',
      botResponses(configured, {
        feishu_list_chats: { value: chats },
        feishu_config_save: { value: { ...configured, targetChatId: 'oc_two' } },
      }),
    );
    const select = page.locator('select[name="targetChatId"]');
    await select.waitFor();
    expect(await select.inputValue()).toBe('oc_team');
    await page.locator('[data-action="load-chats"]').click();
    await page.locator('.notice.info', { hasText: 'The bot is in 2 chats.' }).waitFor();
    expect(await select.locator('option').allTextContents()).toEqual([
      'No chat chosen',
      'oc_team (not among the bot’s chats)',
      'Weekly sync (oc_one)',
      '<b>产品</b> (oc_two)',
    ]);
    expect(await page.locator('.bot-settings b').count()).toBe(0);
    await select.selectOption('oc_two');
    await page.locator('[data-action="save"]').click();
    await page.locator('.notice.info', { hasText: 'Chat bot settings saved.' }).waitFor();
    const save = (await calls(page)).find((call) => call.command === 'feishu_config_save');
    expect((save?.args?.config as { targetChatId: string }).targetChatId).toBe('oc_two');
    await page.close();
  });

  it('tests the connection and shows what the host says when it fails', async () => {
    const page = await harness.open(
      '#bot',
      botResponses(configured, { feishu_test_connection: { value: { botName: 'Quarn 助手', ok: true, openId: 'ou_bot' } } }),
    );
    await page.locator('[data-action="test"]').click();
    await page.locator('.bot-connection', { hasText: 'Connected as Quarn 助手 (ou_bot).' }).waitFor();
    expect(await commandsCalled(page)).not.toContain('feishu_config_save');
    await page.close();

    const failing = await harness.open(
      '#bot',
      botResponses(configured, { feishu_test_connection: { error: 'Feishu token failed: code=10014, msg=app secret invalid' } }),
    );
    await failing.locator('[data-action="test"]').click();
    await failing.locator('.notice.error', { hasText: 'Feishu token failed: code=10014, msg=app secret invalid' }).waitFor();
    expect(await failing.locator('.bot-connection').count()).toBe(0);
    await failing.close();
  });

  it('follows the state the host publishes', async () => {
    const page = await harness.open('#bot', botResponses(configured));
    await page.locator('.bot-status[data-state="disabled"]').waitFor();
    await emit(page, 'feishu-state', { state: 'connecting', error: null, reason: null, updatedAt: '2026-01-01T00:00:01.000Z' });
    await page.locator('.bot-status[data-state="connecting"]', { hasText: 'Connecting…' }).waitFor();
    await emit(page, 'feishu-state', {
      state: 'error',
      error: 'Feishu App Secret is not configured',
      reason: null,
      updatedAt: '2026-01-01T00:00:02.000Z',
    });
    await page.locator('.bot-status[data-state="error"] .bot-error', { hasText: 'Feishu App Secret is not configured' }).waitFor();
    await emit(page, 'feishu-state', { state: 'nonsense' });
    await page.locator('.bot-status[data-state="error"]').waitFor();
    await emit(page, 'feishu-state', { state: 'disabled', error: null, reason: 'logged_out', updatedAt: '2026-01-01T00:00:03.000Z' });
    await page.locator('.bot-status', { hasText: 'Signed out' }).waitFor();
    await page.close();
  });

  it('removes the app only after a confirmation', async () => {
    const page = await harness.open('#bot', botResponses(configured, { feishu_config_reset: { value: blank } }));
    await page.locator('[data-action="reset"]').click();
    await page.locator('[role="alertdialog"] [data-action="cancel"]').click();
    expect(await commandsCalled(page)).not.toContain('feishu_config_reset');
    await page.locator('[data-action="reset"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('.notice.info', { hasText: 'The app’s ID and secret were removed.' }).waitFor();
    expect(await page.locator('input[name="appId"]').inputValue()).toBe('');
    expect(await page.locator('[data-action="reset"]').count()).toBe(0);
    await page.close();
  });

  it('says so when this build has no chat bot', async () => {
    const page = await harness.open('#bot');
    await page.locator('[data-view="bot"] .empty-state', { hasText: 'This build has no chat bot.' }).waitFor();
    expect(await page.locator('.notice.error').count()).toBe(0);
    await page.close();
  });
});

describe('summaries of recordings', () => {
  const record = {
    id: 'local:live:abc',
    title: 'Weekly sync',
    createdAt: '2026-01-02T03:04:05.000Z',
    durationMs: 65000,
    status: 'completed',
    transcriptText: 'We agreed on the plan.',
  };
  const summarised = { ...record, id: 'local:live:def', summary: 'Decisions: ship it' };
  const sendCard = { value: { code: 0, msg: 'success', data: { message_id: 'om_1' } } };

  it('sends a recording’s summary to the chat after a confirmation', async () => {
    const page = await harness.open('#recordings/local%3Alive%3Aabc', {
      transcriptions: [record, summarised],
      responses: { feishu_config_get: { value: configured }, feishu_send_summary_card: sendCard },
    });
    const send = page.locator('.recording [data-action="send-summary"]');
    await send.click();
    await page.locator('[role="alertdialog"]', { hasText: 'A card with “Weekly sync” and its summary' }).waitFor();
    await page.locator('[role="alertdialog"] [data-action="cancel"]').click();
    expect(await commandsCalled(page)).not.toContain('feishu_send_summary_card');
    await send.click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('.notice.info', { hasText: 'The summary was sent to the chat.' }).waitFor();
    await page.evaluate(() => (location.hash = '#recordings/local%3Alive%3Adef'));
    await page.locator('.recording[data-id="local:live:def"] [data-action="send-summary"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.waitForFunction(
      () => (window as any).__mock.calls.filter((c: any) => c.command === 'feishu_send_summary_card').length === 2,
    );
    const sent = (await calls(page)).filter((call) => call.command === 'feishu_send_summary_card');
    expect(sent.map((call) => call.args)).toEqual([
      { title: 'Weekly sync', summary: 'We agreed on the plan.', fileId: 'local:live:abc' },
      { title: 'Weekly sync', summary: 'Decisions: ship it', fileId: 'local:live:def' },
    ]);
    await page.close();
  });

  it('offers no chat action while the bot has no chat, or summaries are not wanted', async () => {
    for (const config of [undefined, { ...configured, targetChatId: '' }, { ...configured, pushSummary: false }]) {
      const responses: Record<string, unknown> = {};
      if (config) responses.feishu_config_get = { value: config };
      const page = await harness.open('#recordings/local%3Alive%3Aabc', { transcriptions: [record], responses } as never);
      await page.locator('.recording[data-id="local:live:abc"]').waitFor();
      await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'feishu_config_get'));
      expect(await page.locator('[data-action="send-summary"]').count()).toBe(0);
      expect(await page.locator('.notice.error').count()).toBe(0);
      await page.close();
    }
  });
});
