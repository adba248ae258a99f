// The main window's lists against the mock bridge: to-dos and storage (recordings in recordings.test.ts); errors and
// progress are shown, and outside text stays text.
import { describe, expect, it } from 'vitest';
import { calls, commandsCalled, useHarness } from './harness';

const harness = useHarness();

const hostileText = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

describe('to-dos', () => {
  it('adds, completes and deletes through the host commands', async () => {
    const page = await harness.open('#todos');
    await page.locator('[data-view="todos"]').waitFor();
    await page.locator('input[name="title"]').fill('Write the minutes');
    await page.locator('.todo-form button[type="submit"]').click();
    const item = page.locator('.todo', { hasText: 'Write the minutes' });
    await item.waitFor();

    await item.locator('input[type="checkbox"]').check();
    await page.locator('.todo.done', { hasText: 'Write the minutes' }).waitFor();
    await page.locator('.todo.done [data-action="delete"]').click();
    const dialog = page.locator('[role="alertdialog"]');
    expect(await dialog.textContent()).toContain('“Write the minutes” will be deleted');
    await dialog.locator('[data-action="confirm"]').click();
    await item.waitFor({ state: 'detached' });

    const saves = (await calls(page)).filter((call) => call.command === 'todo_save');
    expect(saves[0].args).toEqual({ todo: { title: 'Write the minutes' } });
    expect(saves[1].args?.todo).toMatchObject({ id: 'todo:1', title: 'Write the minutes', completed: true });
    expect((await calls(page)).find((call) => call.command === 'todo_delete')?.args).toEqual({ id: 'todo:1' });
    await page.close();
  });

  it('works from the keyboard alone', async () => {
    const page = await harness.open('');
    await page.locator('[data-view="recordings"]').waitFor();
    await page.locator('[data-tab="todos"]').focus();
    await page.keyboard.press('Enter');
    await page.locator('[data-view="todos"]').waitFor();
    await page.locator('input[name="title"]').focus();
    await page.keyboard.type('Plan the review');
    await page.keyboard.press('Enter');
    await page.locator('.todo', { hasText: 'Plan the review' }).waitFor();
    await page.locator('.todo input[type="checkbox"]').focus();
    await page.keyboard.press('Space');
    await page.locator('.todo.done').waitFor();
    await page.keyboard.press('Tab'); // to Delete
    await page.keyboard.press('Enter');
    await page.locator('[role="alertdialog"]').waitFor();
    await page.keyboard.press('Tab'); // from Cancel to Delete
    await page.keyboard.press('Enter');
    await page.locator('.todo').waitFor({ state: 'detached' });
    expect((await calls(page)).map((call) => call.command)).toEqual(
      expect.arrayContaining(['todo_save', 'todo_save', 'todo_delete']),
    );
    await page.close();
  });

  it('refuses a blank title beside the field before calling the host', async () => {
    const page = await harness.open('#todos');
    const title = page.locator('input[name="title"]');
    await title.fill('   ');
    await page.locator('.todo-form button[type="submit"]').click();
    const message = page.locator('.field-error', { hasText: 'Write a title' });
    await message.waitFor();
    expect(await title.getAttribute('aria-invalid')).toBe('true');
    expect(await title.getAttribute('aria-describedby')).toBe(await message.getAttribute('id'));
    expect(await commandsCalled(page)).not.toContain('todo_save');
    await title.fill('Call Ana');
    await message.waitFor({ state: 'detached' });
    await page.close();
  });

  it('keeps a to-do when the deletion is cancelled, with Escape as well', async () => {
    const page = await harness.open('#todos', {
      todos: [{ id: 'todo:k', title: 'Keep me', createdAt: '2026-01-01T00:00:00.000Z', completed: false }],
    });
    const remove = page.locator('.todo [data-action="delete"]');
    await remove.click();
    await page.locator('[role="alertdialog"] [data-action="cancel"]').click();
    await remove.click();
    // Focus moves in an effect after the render: wait for it (bounded) rather than read it at once.
    const focusReaches = (action: string) =>
      page.waitForFunction((a) => document.activeElement?.getAttribute('data-action') === a, action, { timeout: 5000 });
    await focusReaches('cancel');
    await page.keyboard.press('Escape');
    await page.locator('[role="alertdialog"]').waitFor({ state: 'detached' });
    await focusReaches('delete');
    expect(await commandsCalled(page)).not.toContain('todo_delete');
    await page.close();
  });

  it('sends back every field a to-do came with', async () => {
    const stored = { id: 'todo:s', title: 'Synced', createdAt: '2026-01-01T00:00:00.000Z', completed: false, source: 'webdav', tags: ['a'] };
    const page = await harness.open('#todos', { todos: [stored] });
    await page.locator('.todo input[type="checkbox"]').check();
    await page.locator('.todo.done').waitFor();
    const save = (await calls(page)).find((call) => call.command === 'todo_save');
    expect(save?.args?.todo).toEqual({ ...stored, completed: true });
    await page.close();
  });

  it("shows the host's error text when a save fails", async () => {
    const page = await harness.open('#todos', { responses: { todo_save: { error: 'Todo title is required' } } });
    await page.locator('input[name="title"]').fill('x');
    await page.locator('.todo-form button[type="submit"]').click();
    await page.locator('.notice.error[role="alert"]', { hasText: 'Todo title is required' }).waitFor();
    await page.close();
  });

  it('renders a stored title as text, never as markup', async () => {
    const page = await harness.open('#todos', {
      todos: [{ id: 'todo:x', title: hostileText, createdAt: '2026-01-01T00:00:00.000Z', completed: false }],
    });
    const title = page.locator('.todo-title');
    await title.waitFor();
    expect(await title.textContent()).toBe(hostileText);
    expect(await page.locator('.todos img, .todos b').count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    await page.close();
  });
});

describe('storage', () => {
  const usage = {
    categories: [
      { id: 'stt', bytes: 0 },
      { id: 'recovery', bytes: 2048 },
      { id: 'logs', bytes: 1536 },
    ],
    freeBytes: 1073741824,
    totalBytes: 3584,
  };

  it('lists categories, clears the clearable ones and reveals folders', async () => {
    const page = await harness.open('#storage', {
      responses: { storage_usage: { value: usage }, storage_clear: { value: null }, storage_reveal: { value: null } },
    });
    const logs = page.locator('tr[data-category="logs"]');
    await logs.waitFor();
    expect(await logs.locator('.bytes').textContent()).toBe('1.5 KB');
    expect(await page.locator('.storage-summary').textContent()).toContain('1.0 GB free');
    expect(await page.locator('tr[data-category="stt"] [data-action="clear"]').count()).toBe(0);

    await logs.locator('[data-action="clear"]').click();
    await page.locator('[role="alertdialog"]', { hasText: 'Clear Logs?' }).waitFor();
    expect(await commandsCalled(page)).not.toContain('storage_clear');
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('.notice.info', { hasText: 'Logs cleared.' }).waitFor();
    await page.locator('tr[data-category="stt"] [data-action="reveal"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'storage_reveal'));
    const made = (await calls(page)).filter((call) => call.command.startsWith('storage_') && call.command !== 'storage_usage');
    expect(made).toEqual([
      { command: 'storage_clear', args: { category: 'logs' } },
      { command: 'storage_reveal', args: { category: 'stt' } },
    ]);
    await page.close();
  });

  it('shows progress while the host measures, and its error when clearing fails', async () => {
    const page = await harness.open('#storage', {
      responses: { storage_usage: { hold: true, value: usage }, storage_clear: { error: 'Permission denied (os error 13)' } },
    });
    await page.locator('.progress', { hasText: 'Measuring storage' }).waitFor();
    await page.evaluate(() => (window as any).__mock.release('storage_usage'));
    await page.locator('.progress').waitFor({ state: 'detached' });
    await page.locator('tr[data-category="recovery"] [data-action="clear"]').click();
    await page.locator('[role="alertdialog"] [data-action="confirm"]').click();
    await page.locator('.notice.error', { hasText: 'Permission denied (os error 13)' }).waitFor();
    await page.close();
  });
});

describe('feedback', () => {
  const logTail = { value: { dir: '/data/logs', tail: '', truncated: true, files: 2 } };

  it('prepares a report, shows what it gathered and offers its folder', async () => {
    const page = await harness.open('?window=feedback', {
      responses: {
        diagnostics_read_logs: logTail,
        diagnostics_prepare_report: { value: { dir: '/data/reports/report-1' } },
        storage_reveal: { value: null },
      },
    });
    await page.locator('#logs-hint', { hasText: '2 log files' }).waitFor();
    await page.locator('textarea[name="markdown"]').fill('The window froze.');
    await page.locator('.feedback-form button[type="submit"]').click();
    await page.locator('[data-field="report-dir"]', { hasText: '/data/reports/report-1' }).waitFor();
    expect(await page.locator('.report-result').textContent()).toContain('report.md, 17 characters');
    expect(await page.locator('[data-field="report-logs"]').textContent()).toBe('2 log files, with your home folder replaced by ~');
    await page.locator('[data-action="reveal-report"]').click();
    await page.waitForFunction(() => (window as any).__mock.calls.some((c: any) => c.command === 'storage_reveal'));
    const made = (await calls(page)).filter((call) => call.command !== 'diagnostics_read_logs');
    expect(made).toEqual([
      { command: 'diagnostics_prepare_report', args: { markdown: 'The window froze.', attachments: [], includeLogs: true } },
      { command: 'storage_reveal', args: { category: 'reports' } },
    ]);
    expect((await calls(page))[0]).toEqual({ command: 'diagnostics_read_logs', args: { maxBytes: 0 } });
    await page.close();
  });

  it('asks for a description beside the field and leaves the logs out when unticked', async () => {
    const page = await harness.open('?window=feedback', {
      responses: { diagnostics_read_logs: logTail, diagnostics_prepare_report: { value: { dir: '/r' } } },
    });
    await page.locator('.feedback-form button[type="submit"]').click();
    await page.locator('.field-error', { hasText: 'Describe the problem first.' }).waitFor();
    await page.locator('textarea[name="markdown"]').fill('x');
    await page.locator('input[name="includeLogs"]').uncheck();
    await page.locator('.feedback-form button[type="submit"]').click();
    await page.locator('[data-field="report-logs"]', { hasText: 'No logs' }).waitFor();
    expect((await calls(page)).find((call) => call.command === 'diagnostics_prepare_report')?.args?.includeLogs).toBe(false);
    await page.close();
  });
});
