import { describe, expect, it } from 'vitest';
import { mainViewFromHash, windowFromSearch } from '../../src/route';

describe('windowFromSearch', () => {
  it.each([
    ['', 'main'],
    ['?window=about', 'about'],
    ['?window=feedback&x=1', 'feedback'],
    ['?window=recording-island', 'recording-island'],
    ['?window=live-subtitles', 'live-subtitles'],
    ['?window=About', 'main'],
    ['?window=', 'main'],
    ['?window=settings', 'main'],
  ])('%s -> %s', (search, label) => {
    expect(windowFromSearch(search)).toBe(label);
  });
});

describe('mainViewFromHash', () => {
  it.each([
    ['', 'home'],
    ['#todos', 'todos'],
    ['#storage', 'storage'],
    ['#nothing', 'home'],
  ])('%s -> %s', (hash, view) => {
    expect(mainViewFromHash(hash)).toBe(view);
  });
});
