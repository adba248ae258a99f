// The main window answers agents' tool calls (`quarn-mcp-request`) through desktop_mcp_complete,
// whichever view is open; other windows leave them to main.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { calls, emit, useHarness } from './harness';

const harness = useHarness();

// Bounded by time, not by rounds: a loaded machine answers each round slowly.
async function completions(page: Page, count: number) {
  for (const deadline = Date.now() + 15_000; Date.now() < deadline; ) {
    const done = (await calls(page)).filter((call) => call.command === 'desktop_mcp_complete');
    if (done.length >= count) return done.map((call) => call.args as { requestId: string; result: { content: { text: string }[]; isError?: boolean } });
    await page.waitForTimeout(50);
  }
  throw new Error(`fewer than ${count} answers`);
}

describe('tool calls from agents', () => {
  it('are answered from the stored to-dos, and a bad call as a tool error', async () => {
    const page = await harness.open('#storage', {
      todos: [
        { id: 'todo:1', title: 'Send the minutes', completed: false, createdAt: '2026-01-02T00:00:00.000Z' },
        { id: 'todo:2', title: 'Book the room', completed: true, createdAt: '2026-01-01T00:00:00.000Z' },
      ],
      responses: { desktop_mcp_complete: { value: null } },
    });
    await page.locator('[data-view="storage"]').waitFor();
    await page.waitForFunction(() => (window as any).__mock.listenerCount('quarn-mcp-request') > 0, undefined, { timeout: 15_000 });
    await emit(page, 'quarn-mcp-request', { requestId: 'req-1', name: 'list_local_todos', arguments: { status: 'open' } });
    await emit(page, 'quarn-mcp-request', { requestId: 'req-2', name: 'get_local_meeting', arguments: {} });
    const answers = await completions(page, 2);
    const first = answers.find((a) => a.requestId === 'req-1')!;
    expect(JSON.parse(first.result.content[0].text)).toEqual({
      total: 1,
      todos: [{ id: 'todo:1', title: 'Send the minutes', done: false, dueDate: null, createdAt: '2026-01-02T00:00:00.000Z' }],
    });
    expect(first.result.isError).toBeUndefined();
    expect(answers.find((a) => a.requestId === 'req-2')!.result).toEqual({
      content: [{ type: 'text', text: 'The argument "id" is required.' }],
      isError: true,
    });
    // Nothing for the user to see.
    expect(await page.locator('.notice').count()).toBe(0);
    await page.close();
  });

  it('are left to main by the other windows', async () => {
    const page = await harness.open('?window=about', { responses: { get_app_info: { value: { version: '1', build: null, platform: 'linux', sandboxed: false } } } });
    await page.locator('.version:not(:empty)').waitFor();
    expect(await page.evaluate(() => (window as any).__mock.listenerCount('quarn-mcp-request'))).toBe(0);
    await page.close();
  });
});
