// @vitest-environment jsdom
// Messages: information fades, errors stay until dismissed, a few at most, no repeats; running
// work shows while it runs; a command this build lacks never shows as an error.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandError } from '../../src/host/bridge';
import { NoticeArea } from '../../src/ui/notice_area';
import { Notices } from '../../src/ui/notices';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const texts = (notices: Notices) => notices.shown.value.map((notice) => `${notice.kind}:${notice.text}`);

describe('notices', () => {
  it('lets information fade and keeps errors', () => {
    const notices = new Notices({ infoMs: 5000, maxShown: 3 });
    notices.info('Saved.');
    notices.error('Disk full');
    vi.advanceTimersByTime(4999);
    expect(texts(notices)).toEqual(['info:Saved.', 'error:Disk full']);
    vi.advanceTimersByTime(1);
    expect(texts(notices)).toEqual(['error:Disk full']);
    vi.advanceTimersByTime(60_000);
    expect(texts(notices)).toEqual(['error:Disk full']);
  });

  it.each([
    ['the oldest information goes first', ['e:a', 'i:b', 'e:c', 'e:d'], ['error:a', 'error:c', 'error:d']],
    ['then the oldest error', ['e:a', 'e:b', 'e:c', 'e:d'], ['error:b', 'error:c', 'error:d']],
    ['new information shows over older errors', ['e:a', 'e:b', 'e:c', 'i:d'], ['error:b', 'error:c', 'info:d']],
    ['the same text shows once, as the newest', ['e:a', 'e:b', 'e:a'], ['error:b', 'error:a']],
  ])('shows three at most: %s', (_case, added, shown) => {
    const notices = new Notices({ infoMs: 5000, maxShown: 3 });
    for (const entry of added) {
      const [kind, text] = entry.split(':');
      if (kind === 'e') notices.error(text);
      else notices.info(text);
    }
    expect(texts(notices)).toEqual(shown);
  });

  it('shows running work until it ends, and its failure', async () => {
    const notices = new Notices();
    let fail: (reason: unknown) => void = () => undefined;
    const running = notices.run('Saving…', () => new Promise((_resolve, reject) => (fail = reject)));
    expect(notices.tasks.value.map((task) => task.label)).toEqual(['Saving…']);
    fail(new CommandError('todo_save', 'Todo title is required'));
    expect(await running).toEqual({ ok: false });
    expect(notices.tasks.value).toEqual([]);
    expect(texts(notices)).toEqual(['error:Todo title is required']);
  });

  it('tells work that succeeded with an empty answer from work that failed', async () => {
    const notices = new Notices();
    expect(await notices.run('Removing…', () => Promise.resolve(null))).toEqual({ ok: true, value: null });
    expect(await notices.run('Removing…', () => Promise.resolve(undefined))).toEqual({ ok: true, value: undefined });
    expect(texts(notices)).toEqual([]);
  });

  it('says a command this build lacks as information when asked for, and not at all when loading', async () => {
    const notices = new Notices();
    const lacking = () => Promise.reject(new CommandError('todo_list', 'todo_list is not available in this build yet'));
    await notices.load('Loading…', lacking);
    expect(texts(notices)).toEqual([]);
    await notices.run('Loading…', lacking, 'Not in this build.');
    expect(texts(notices)).toEqual(['info:Not in this build.']);
  });

  it('renders errors as alerts that a button dismisses, and stops its timers when disposed', () => {
    const notices = new Notices();
    render(<NoticeArea notices={notices} />);
    act(() => {
      notices.error('<b>Permission denied</b>');
      notices.info('Cleared.');
    });
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('<b>Permission denied</b>');
    expect(alert.querySelector('b')).toBeNull();
    expect(screen.getByRole('status').textContent).toContain('Cleared.');
    act(() => void fireEvent.click(alert.querySelector('button')!));
    expect(screen.queryByRole('alert')).toBeNull();
    notices.dispose();
    vi.advanceTimersByTime(10_000);
    expect(texts(notices)).toEqual(['info:Cleared.']);
  });
});
