// The WorkBuddy view against the mock bridge: connecting with the token from the keyring, the
// event stream read from the channel's raw chunks, prompts posted on the connection, artifacts
// fetched and saved where the user chose, and the refusals a user meets.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { calls, useHarness } from './harness';

const harness = useHarness();

const address = 'https://run-7.agents.workbuddy.example/acp/session';
const opened = { status: 200, handle: '4f1c2a9e-0b7d-4c3e-9a51-2d6f8e7b1c00', connectionId: 'conn-9' };

const argsOf = async (page: Page, command: string) => (await calls(page)).filter((call) => call.command === command).map((call) => call.args);
const stateText = (page: Page) => page.locator('[data-field="connection-state"]').textContent();
const bytesOf = (text: string) => Array.from(new TextEncoder().encode(text));

async function channelOf(page: Page): Promise<number> {
  const [open] = await argsOf(page, 'workbuddy_acp_open');
  return Number(String(open?.onEvent).replace('__CHANNEL__:', ''));
}
const send = (page: Page, channel: number, message: unknown) =>
  page.evaluate(([id, value]) => (window as any).__mock.sendToChannel(id, value), [channel, message] as const);

async function connected(page: Page) {
  await page.locator('input[name="acp-url"]').fill(address);
  await page.locator('[data-action="connect"]').click();
  await page.locator('[data-field="connection-state"][data-state="open"]').waitFor();
}

describe('the WorkBuddy view', () => {
  it('connects with the kept token, shows the streamed events in order and ends with the stream', async () => {
    const page = await harness.open('#workbuddy', {
      secrets: { quarn_workbuddy_token: 'kept-token' },
      responses: { workbuddy_acp_open: { value: opened } },
    });
    await page.locator('.field-hint', { hasText: 'A token is kept in the keyring' }).waitFor();
    await connected(page);
    expect(await stateText(page)).toBe('Connected (connection conn-9).');
    const channel = await channelOf(page);
    expect(await argsOf(page, 'workbuddy_acp_open')).toEqual([{ url: address, token: 'kept-token', onEvent: `__CHANNEL__:${channel}` }]);

    // Pieces cut inside a character and inside an event, as the network delivers them.
    const stream = bytesOf('event: message\ndata: {"text":"你好"}\n\ndata: second\n\n');
    for (const piece of [stream.slice(0, 30), stream.slice(30, 31), stream.slice(31)]) await send(page, channel, { kind: 'chunk', bytes: piece });
    const events = page.locator('.stream-events li');
    await events.nth(1).waitFor();
    expect(await events.locator('pre').allTextContents()).toEqual(['{"text":"你好"}', 'second']);

    await send(page, channel, { kind: 'closed' });
    await page.locator('[data-field="connection-state"][data-state="ended"]').waitFor();
    expect(await stateText(page)).toBe('The agent ended the connection.');
    expect(await page.evaluate(() => (window as any).__mock.openChannels())).toBe(0);
    expect(await page.locator('[data-action="send"]').isDisabled()).toBe(true);
    // The token was never shown.
    expect(await page.content()).not.toContain('kept-token');
    await page.close();
  });

  it('sends a prompt as the agent protocol asks and shows the answer, then disconnects', async () => {
    const page = await harness.open('#workbuddy', {
      secrets: { quarn_workbuddy_token: 'kept-token' },
      responses: {
        workbuddy_acp_open: { value: opened },
        workbuddy_acp_post: { value: { status: 200, body: '{"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}}' } },
        workbuddy_acp_close: { value: null },
      },
    });
    await connected(page);
    await page.locator('[data-action="send"]').click();
    await page.locator('[data-part="prompt"] .field-error', { hasText: 'Write a message first.' }).waitFor();
    await page.locator('textarea[name="prompt"]').fill('Summarise my last meeting');
    await page.locator('[data-action="send"]').click();
    await page.locator('.exchanges li .item-name', { hasText: 'Answer 200' }).waitFor();
    const [post] = await argsOf(page, 'workbuddy_acp_post');
    expect(post?.handle).toBe(opened.handle);
    expect(JSON.parse(String(post?.body))).toEqual({
      jsonrpc: '2.0',
      id: 1,
      method: 'session/prompt',
      params: { prompt: [{ type: 'text', text: 'Summarise my last meeting' }] },
    });
    expect(await page.locator('.exchanges pre').textContent()).toContain('end_turn');
    expect(await page.locator('textarea[name="prompt"]').inputValue()).toBe('');

    // A message of the user's own, checked before it goes.
    await page.locator('input[name="raw-message"]').check();
    await page.locator('textarea[name="prompt"]').fill('[1]');
    await page.locator('[data-action="send"]').click();
    await page.locator('[data-part="prompt"] .field-error', { hasText: '"jsonrpc": "2.0"' }).waitFor();
    await page.locator('textarea[name="prompt"]').fill('{"jsonrpc":"2.0","id":"x","method":"session/cancel"}');
    await page.locator('[data-action="send"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.filter((c: any) => c.command === 'workbuddy_acp_post').length === 2);
    expect((await argsOf(page, 'workbuddy_acp_post'))[1]?.body).toBe('{"jsonrpc":"2.0","id":"x","method":"session/cancel"}');

    await page.locator('[data-action="disconnect"]').click();
    await page.locator('[data-field="connection-state"][data-state="idle"]').waitFor();
    expect(await argsOf(page, 'workbuddy_acp_close')).toEqual([{ handle: opened.handle }]);
    // Disconnecting is not connecting again.
    expect(await argsOf(page, 'workbuddy_acp_open')).toHaveLength(1);
    expect(await page.evaluate(() => (window as any).__mock.openChannels())).toBe(0);
    await page.close();
  });

  it('keeps a typed token in the keyring only and tells what went wrong', async () => {
    const page = await harness.open('#workbuddy', {
      responses: { workbuddy_acp_open: { value: { status: 401, handle: null, connectionId: null } } },
    });
    await page.locator('.field-hint', { hasText: 'No token is kept yet.' }).waitFor();
    await page.locator('input[name="acp-url"]').fill('http://run-7.agents.workbuddy.example/acp');
    await page.locator('[data-action="connect"]').click();
    await page.locator('.field-error', { hasText: 'Enter an address that starts with https://.' }).waitFor();
    await page.locator('.field-error', { hasText: 'Enter your access token.' }).waitFor();
    expect(await argsOf(page, 'workbuddy_acp_open')).toEqual([]);

    await page.locator('input[name="acp-url"]').fill(address);
    await page.locator('input[name="acp-token"]').fill(' typed-token ');
    await page.locator('[data-action="connect"]').click();
    await page.locator('[data-field="connection-state"][data-state="refused"]').waitFor();
    expect(await stateText(page)).toBe('WorkBuddy refused the connection (status 401). Check the address and the token.');
    expect(await page.evaluate(() => (window as any).__mock.secrets())).toEqual({ quarn_workbuddy_token: 'typed-token' });
    expect(await page.locator('input[name="acp-token"]').inputValue()).toBe('');
    expect(await page.evaluate(() => (window as any).__mock.openChannels())).toBe(0);
    // The address is kept by the window for next time.
    expect(await page.evaluate(() => localStorage.getItem('quarn.workbuddy'))).toContain(address);
    await page.close();
  });

  it('shows the host’s refusal and a stream that broke off', async () => {
    const page = await harness.open('#workbuddy', {
      secrets: { quarn_workbuddy_token: 'kept-token' },
      responses: { workbuddy_acp_open: { error: 'untrusted WorkBuddy cloud URL' } },
    });
    await page.locator('input[name="acp-url"]').fill('https://elsewhere.example/acp');
    await page.locator('[data-action="connect"]').click();
    await page.locator('.notice.error', { hasText: 'untrusted WorkBuddy cloud URL' }).waitFor();
    expect(await stateText(page)).toBe('Not connected.');
    await page.close();

    const second = await harness.open('#workbuddy', {
      secrets: { quarn_workbuddy_token: 'kept-token' },
      responses: { workbuddy_acp_open: { value: opened } },
    });
    await connected(second);
    const channel = await channelOf(second);
    await send(second, channel, { kind: 'chunk', bytes: bytesOf('data: partial\n\n') });
    await send(second, channel, { kind: 'error', message: 'WorkBuddy connection interrupted' });
    await send(second, channel, { kind: 'closed' });
    await second.locator('[data-field="stream-error"]', { hasText: 'WorkBuddy connection interrupted' }).waitFor();
    expect(await stateText(second)).toBe('The connection broke off.');
    expect(await second.locator('.stream-events pre').allTextContents()).toEqual(['partial']);
    await second.close();
  });

  it('saves an artifact where the user chose in the save dialog', async () => {
    const page = await harness.open('#workbuddy', {
      secrets: { quarn_workbuddy_token: 'kept-token' },
      responses: {
        workbuddy_cloud_resource: { value: { status: 200, body: null, bytes: [137, 80, 78, 71], mimeType: 'image/png' } },
        'plugin:dialog|save': { value: '/home/u/Downloads/chart.png' },
        workbuddy_cloud_save_bytes: { value: null },
      },
    });
    const url = 'https://box-1.sandbox.workbuddy.example/out/chart.png?sig=abc';
    await page.locator('input[name="artifact-url"]').fill(url);
    await page.locator('[data-action="save-artifact"]').click();
    await page.locator('.notice.info', { hasText: 'Saved to /home/u/Downloads/chart.png.' }).waitFor();
    expect(await argsOf(page, 'workbuddy_cloud_resource')).toEqual([{ url, token: 'kept-token', binary: true }]);
    expect((await argsOf(page, 'plugin:dialog|save'))[0]).toMatchObject({ options: { defaultPath: 'chart.png' } });
    expect(await argsOf(page, 'workbuddy_cloud_save_bytes')).toEqual([{ bytes: [137, 80, 78, 71], path: '/home/u/Downloads/chart.png' }]);
    await page.close();
  });

  it('saves nothing when the service refuses the artifact or the user cancels', async () => {
    const refused = await harness.open('#workbuddy', {
      secrets: { quarn_workbuddy_token: 'kept-token' },
      responses: { workbuddy_cloud_resource: { value: { status: 404, body: null, bytes: [110, 111], mimeType: null } } },
    });
    await refused.locator('input[name="artifact-url"]').fill('https://box-1.sandbox.workbuddy.example/out/gone.png');
    await refused.locator('[data-action="save-artifact"]').click();
    await refused.locator('.notice.error', { hasText: 'WorkBuddy did not hand over the artifact (status 404).' }).waitFor();
    expect(await argsOf(refused, 'plugin:dialog|save')).toEqual([]);
    await refused.close();

    const cancelled = await harness.open('#workbuddy', {
      secrets: { quarn_workbuddy_token: 'kept-token' },
      responses: {
        workbuddy_cloud_resource: { value: { status: 200, body: null, bytes: [1], mimeType: null } },
        'plugin:dialog|save': { value: null },
      },
    });
    await cancelled.locator('input[name="artifact-url"]').fill('https://box-1.sandbox.workbuddy.example/out/a.bin');
    await cancelled.locator('[data-action="save-artifact"]').click();
    await cancelled.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'plugin:dialog|save'));
    expect(await argsOf(cancelled, 'workbuddy_cloud_save_bytes')).toEqual([]);
    await cancelled.close();
  });
  it('calls the service API with the kept token and shows any answer, refusing a bad path or body first', async () => {
    const page = await harness.open('#workbuddy', {
      secrets: { quarn_workbuddy_token: 'kept-token' },
      responses: { workbuddy_openapi: { value: { status: 401, body: '{"code":401,"message":"bad token"}' } } },
    });
    const part = page.locator('[data-part="api"]');
    await part.locator('input[name="api-path"]').fill('https://elsewhere.example/agents');
    await part.locator('textarea[name="api-body"]').fill('{not json');
    await part.locator('[data-action="call-api"]').click();
    await part.locator('.field-error', { hasText: 'Enter a path that starts with /' }).waitFor();
    await part.locator('.field-error', { hasText: 'The body is not valid JSON.' }).waitFor();
    expect(await argsOf(page, 'workbuddy_openapi')).toEqual([]);

    await part.locator('select[name="api-method"]').selectOption('POST');
    await part.locator('input[name="api-path"]').fill('/tasks?limit=5');
    await part.locator('textarea[name="api-body"]').fill('{"title":"x"}');
    await part.locator('[data-action="call-api"]').click();
    await part.locator('[data-field="api-answer"] .item-name', { hasText: 'Answer 401' }).waitFor();
    expect(await part.locator('[data-field="api-answer"] pre').textContent()).toContain('bad token');
    expect(await argsOf(page, 'workbuddy_openapi')).toEqual([
      { req: { path: '/tasks?limit=5', method: 'POST', body: '{"title":"x"}', accessToken: 'kept-token' } },
    ]);
    // No body: none is sent.
    await part.locator('select[name="api-method"]').selectOption('GET');
    await part.locator('textarea[name="api-body"]').fill('');
    await part.locator('[data-action="call-api"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.filter((c: any) => c.command === 'workbuddy_openapi').length === 2);
    expect((await argsOf(page, 'workbuddy_openapi'))[1]).toEqual({ req: { path: '/tasks?limit=5', method: 'GET', body: null, accessToken: 'kept-token' } });
    expect(await page.content()).not.toContain('kept-token');
    await page.close();
  });
});
