// The built start page: its policy allows scripts only from the app itself, and it carries no
// inline script that such a policy would refuse.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { distDir } from '../browser/harness';

const html = readFileSync(join(distDir, 'index.html'), 'utf8');

function policy(): Map<string, string[]> {
  const content = /http-equiv="Content-Security-Policy"\s+content="([^"]*)"/.exec(html)?.[1] ?? '';
  return new Map(
    content
      .split(';')
      .map((directive) => directive.trim().split(/\s+/))
      .filter((parts) => parts[0] !== '')
      .map(([name, ...sources]) => [name, sources]),
  );
}

describe('built start page', () => {
  it.each([
    ['script-src', ["'self'", 'app:']],
    ['img-src', ["'self'", 'app:', 'local-media:', 'blob:', 'data:']],
    ['object-src', ["'none'"]],
    ['base-uri', ["'none'"]],
  ])('%s allows exactly %j', (directive, sources) => {
    expect(policy().get(directive)).toEqual(sources);
  });

  it('lets media come from the loopback media endpoint as well', () => {
    expect(policy().get('media-src')).toEqual(
      expect.arrayContaining(["'self'", 'app:', 'local-media:', 'blob:', 'data:', 'http://127.0.0.1:*']),
    );
  });

  it('has no inline script and no unsafe source', () => {
    const scripts = html.match(/<script\b[^>]*>/g) ?? [];
    expect(scripts.length).toBeGreaterThan(0);
    for (const tag of scripts) expect(tag).toMatch(/\bsrc="\/assets\/[^"]+\.js"/);
    expect(html).not.toMatch(/unsafe-(inline|eval|hashes)/);
    expect(html).not.toMatch(/\son[a-z]+=/i);
  });
});
