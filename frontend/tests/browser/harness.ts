// Headless Chromium on the built front end: frontend/dist is served at a fixed origin through
// request interception (no port, no network), the mock bridge is injected before the page runs.
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';
import { commandKinds, pluginKeys } from '../../src/generated/commands';
import { bridgeStrings } from '../../src/host/strings';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = join(here, '..', '..', 'dist');
export const origin = 'http://quarn.test';

const contentTypes: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

const chromiumFlags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface MockConfig {
  responses?: Record<string, { value?: unknown; error?: unknown; hold?: true }>;
  todos?: Record<string, unknown>[];
  secrets?: Record<string, string>;
  storage?: Record<string, string>;
  transcriptions?: Record<string, unknown>[];
  playableMedia?: boolean;
  recoveries?: { sessionId: string; title: string; startedAt: string }[];
  inspirations?: Record<string, unknown>[];
  card?: {
    adapter?: boolean;
    cards?: Record<string, unknown>[];
    device?: Record<string, unknown>;
    manufacturerCodeSet?: boolean;
    liveFeedEnabled?: boolean;
    savedDevice?: { id: string; name: string } | null;
  };
}

// What the host answers to a command this build does not bind, for every command the mock lacks.
const unavailable = Object.fromEntries(
  [...Object.keys(commandKinds), ...pluginKeys].map((command) => [command, bridgeStrings.notAvailable(command)]),
);

export interface Harness {
  open(search: string, config?: MockConfig, html?: (text: string) => string): Promise<Page>;
  close(): Promise<void>;
}

export interface HarnessOptions {
  // The desktop's language as the page sees it (navigator.languages), en-US unless given.
  locale?: string;
}

export async function startHarness(options: HarnessOptions = {}): Promise<Harness> {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('frontend/dist is missing: build it first');
  const profile = mkdtempSync(join(tmpdir(), 'quarn-chromium-'));
  const context: BrowserContext = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
    locale: options.locale ?? 'en-US',
  });
  let rewriteHtml: ((text: string) => string) | undefined;
  const browserDialogs: string[] = [];

  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) return route.abort();
    const path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, '');
    const file = join(distDir, path === '' ? 'index.html' : path);
    if (!file.startsWith(distDir) || !existsSync(file)) return route.fulfill({ status: 404, body: '' });
    let body: string | Buffer = readFileSync(file);
    if (extname(file) === '.html' && rewriteHtml) body = rewriteHtml(body.toString('utf8'));
    return route.fulfill({ status: 200, body, contentType: contentTypes[extname(file)] ?? 'application/octet-stream' });
  });

  return {
    async open(search, config = {}, html) {
      rewriteHtml = html;
      const page = await context.newPage();
      page.setDefaultTimeout(10000);
      // The page must never use the browser's own dialogs: any that opens fails the test.
      page.on('dialog', (dialog) => {
        browserDialogs.push(dialog.message());
        void dialog.dismiss();
      });
      await page.addInitScript((value) => {
        (window as unknown as { __mockConfig: unknown }).__mockConfig = value;
      }, { unavailable, ...config });
      await page.addInitScript({ path: join(here, 'mock_bridge.js') });
      await page.goto(`${origin}/index.html${search}`);
      return page;
    },
    async close() {
      await context.close();
      expect(browserDialogs, 'the page opened a browser dialog').toEqual([]);
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface Call {
  command: string;
  args: Record<string, unknown> | null;
}

export function calls(page: Page): Promise<Call[]> {
  return page.evaluate(() => (window as unknown as { __mock: { calls: Call[] } }).__mock.calls);
}

export async function commandsCalled(page: Page): Promise<string[]> {
  return (await calls(page)).map((call) => call.command);
}

export function emit(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(
    ([name, value]) => (window as unknown as { __mock: { emit(e: unknown, p: unknown): void } }).__mock.emit(name, value),
    [event, payload] as const,
  );
}

// One browser per test file: started before its tests, closed after them.
export function useHarness(options: HarnessOptions = {}): Pick<Harness, 'open'> {
  let harness: Harness | undefined;
  beforeAll(async () => {
    harness = await startHarness(options);
  });
  afterAll(async () => {
    await harness?.close();
  });
  const started = () => {
    if (!harness) throw new Error('the browser did not start');
    return harness;
  };
  return { open: (...args) => started().open(...args) };
}
