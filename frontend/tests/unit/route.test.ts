import { describe, expect, it } from 'vitest';
import { routeFromHash, routeHref, windowFromSearch } from '../../src/route';
import { mainViewOf, mainViews } from '../../src/views/navigation';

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

describe('routeFromHash', () => {
  it.each([
    ['', '', []],
    ['#todos', 'todos', []],
    ['#/storage', 'storage', []],
    ['#recordings/local%3Alive%3Aa', 'recordings', ['local:live:a']],
    ['#recordings/a%2Fb//c/', 'recordings', ['a/b', 'c']],
    ['#recordings/%E0%A4%A', 'recordings', ['%E0%A4%A']],
  ])('%s -> %s %j', (hash, view, path) => {
    expect(routeFromHash(hash)).toEqual({ view, path });
  });

  it('reads back every link it makes', () => {
    for (const id of ['local:live:a', 'a/b #?%', '录音 1']) {
      expect(routeFromHash(routeHref('recordings', id))).toEqual({ view: 'recordings', path: [id] });
    }
  });
});

describe('the main views', () => {
  it('have distinct ids and labels, and an unknown id opens the first', () => {
    expect(new Set(mainViews.map((view) => view.id)).size).toBe(mainViews.length);
    expect(mainViews.every((view) => view.label.trim() !== '')).toBe(true);
    expect(mainViewOf('nothing')).toBe(mainViews[0]);
    expect(mainViewOf('todos').id).toBe('todos');
  });
});
