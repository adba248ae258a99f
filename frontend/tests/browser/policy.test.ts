// The page's content security policy: only the app's own scripts run.
import { describe, expect, it } from 'vitest';
import { useHarness } from './harness';

const harness = useHarness();

type Violation = { directive: string; blocked: string };
const violations = (page: import('playwright-core').Page) =>
  page.evaluate(() => (window as unknown as { __violations: Violation[] }).__violations);

describe('content security policy', () => {
  it('refuses an inline script in the page', async () => {
    const page = await harness.open('', {}, (html) =>
      html.replace('</body>', '<script>window.__inlineRan = true</script></body>'),
    );
    await page.locator('[data-view="recordings"]').waitFor();
    await page.waitForFunction(() => (window as any).__violations.length > 0);
    expect(await page.evaluate(() => (window as any).__inlineRan)).toBeUndefined();
    expect(await violations(page)).toContainEqual({ directive: 'script-src-elem', blocked: 'inline' });
    await page.close();
  });

  it('lets the same inline script run once the policy is taken out, so the refusal above is the policy', async () => {
    const page = await harness.open('', {}, (html) =>
      html
        .replace(/<meta\s+http-equiv="Content-Security-Policy"[^>]*>/s, '')
        .replace('</body>', '<script>window.__inlineRan = true</script></body>'),
    );
    await page.locator('[data-view="recordings"]').waitFor();
    expect(await page.evaluate(() => (window as any).__inlineRan)).toBe(true);
    await page.close();
  });

  it('refuses inline event handlers and scripts from elsewhere', async () => {
    const page = await harness.open('');
    await page.locator('[data-view="recordings"]').waitFor();
    await page.evaluate(() => {
      const foreign = document.createElement('script');
      foreign.src = 'http://elsewhere.test/x.js';
      document.body.append(foreign);
      const handler = document.createElement('div');
      handler.setAttribute('onclick', 'window.__handlerRan = true');
      document.body.append(handler);
      handler.click();
    });
    await page.waitForFunction(() => (window as any).__violations.length >= 2);
    expect(await page.evaluate(() => (window as any).__handlerRan)).toBeUndefined();
    const directives = (await violations(page)).map((v) => v.directive);
    expect(directives).toEqual(expect.arrayContaining(['script-src-elem', 'script-src-attr']));
    await page.close();
  });
});
