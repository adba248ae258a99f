// On a Chinese desktop the window speaks Chinese: the navigation, the views and the shared
// components; the host's own texts stay as the host sends them.
import { describe, expect, it } from 'vitest';
import { useHarness } from './harness';

const harness = useHarness({ locale: 'zh-CN' });

describe('a Chinese desktop', () => {
  it('shows the main window in Chinese, with the page marked as Chinese', async () => {
    const page = await harness.open('#todos', { responses: { todo_save: { error: 'Todo title is required' } } });
    await page.locator('[data-view="todos"] h2', { hasText: '待办事项' }).waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('zh-CN');
    expect(await page.locator('[data-tab="recordings"]').textContent()).toBe('录音');
    expect(await page.locator('[data-tab="todos"][aria-current="page"]').textContent()).toBe('待办');
    await page.locator('input[name="title"]').fill('写会议纪要');
    await page.locator('.todo-form button[type="submit"]').click();
    // The host's text is shown as it came.
    await page.locator('.notice.error', { hasText: 'Todo title is required' }).waitFor();
    expect(await page.locator('.notice-dismiss').getAttribute('aria-label')).toBe('关闭提示');
    await page.close();
  });
});

describe('every view in Chinese', () => {
  it.each([
    ['recordings', '录音'],
    ['live', '实时翻译'],
    ['transcribe', '转写文件'],
    ['card', '录音卡'],
    ['models', '模型'],
    ['sync', '同步与连接'],
    ['todos', '待办事项'],
    ['storage', '存储空间'],
  ])('#%s is headed %s and fits the window without sideways scrolling', async (view, heading) => {
    const page = await harness.open(`#${view}`, {
      transcriptions: [],
      responses: {
        webdav_config_get: { value: { enabled: false, url: '', username: '', remotePath: 'Quarn', autoSync: false, allowSelfSigned: false, lastSyncAt: null, hasPassword: false } },
        vault_config_get: { value: { enabled: false, path: null } },
        desktop_mcp_get: { value: { enabled: false, port: 27125, token: 'x'.repeat(64) } },
      },
    });
    await page.setViewportSize({ width: 690, height: 450 });
    await page.locator(`[data-view="${view}"] h2`, { hasText: heading }).waitFor();
    const overflow = await page.evaluate(() => {
      const content = document.querySelector('.content')!;
      return content.scrollWidth - content.clientWidth;
    });
    expect(overflow).toBeLessThanOrEqual(0);
    await page.close();
  });
});

describe('the audio editor in Chinese', () => {
  it('speaks Chinese and fits the window without sideways scrolling', async () => {
    const page = await harness.open('#recordings/local%3Aa/edit', {
      transcriptions: [{ id: 'local:a', title: '周会', durationMs: 600_000, sourcePath: '/r/a.wav', createdAt: '2026-01-01T00:00:00.000Z' }],
    });
    await page.setViewportSize({ width: 690, height: 450 });
    await page.locator('.editor .recording-title', { hasText: '编辑“周会”' }).waitFor();
    expect(await page.locator('#trim-heading').textContent()).toBe('裁剪');
    expect(await page.locator('[data-action="enhance"]').textContent()).toBe('增强人声');
    expect(await page.locator('[data-action="merge"]').textContent()).toBe('合并');
    const overflow = await page.evaluate(() => {
      const content = document.querySelector('.content')!;
      return content.scrollWidth - content.clientWidth;
    });
    expect(overflow).toBeLessThanOrEqual(0);
    await page.close();
  });
});
