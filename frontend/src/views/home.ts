// Home: the stored transcription records, newest first, each playable with its tracks.
import type { TranscriptionRecord } from '../commands';
import type { View, ViewContext } from '../context';
import { button, el, replaceChildren } from '../dom';
import { viewSection } from './section';
import { formatDuration, formatTimestamp } from '../format';

export function homeView(context: ViewContext): View {
  const player = el('audio', { class: 'player', attrs: { controls: '', preload: 'metadata' } });
  const nowPlaying = el('p', { class: 'now-playing' });
  const list = el('ul', { class: 'records', attrs: { 'data-list': 'transcriptions' } });
  const empty = el('p', { class: 'empty', text: 'No recordings yet.' });
  empty.hidden = true; // shown only after a list came back empty
  const playerBox = el('div', { class: 'player-box' }, nowPlaying, player);
  playerBox.hidden = true;
  const element = viewSection(
    'home',
    'Recordings',
    () => refresh(),
    list,
    empty,
    playerBox,
  );

  async function play(label: string, mediaId: string): Promise<void> {
    await context.notices.run('Opening audio…', async () => {
      player.src = context.bridge.playableUrl(mediaId);
      nowPlaying.textContent = label;
      playerBox.hidden = false;
      await player.play().catch(() => undefined); // autoplay may be refused; the controls stay usable
    });
  }

  function recordItem(record: TranscriptionRecord): HTMLLIElement {
    const title = typeof record.title === 'string' && record.title.trim() !== '' ? record.title : record.id;
    const details = [formatTimestamp(record.createdAt), formatDuration(record.durationMs), record.status ?? '']
      .filter((part) => part !== '')
      .join(' · ');
    const tracks = Array.isArray(record.trackManifest?.tracks) ? record.trackManifest.tracks : [];
    const trackButtons = tracks
      .filter((track) => typeof track?.file === 'string')
      .map((track) =>
        button(track.id || track.file, () => void play(`${title} — ${track.file}`, `${record.id}/${track.file}`), {
          class: 'track',
          'data-track': track.file,
        }),
      );
    return el(
      'li',
      { class: 'record', attrs: { 'data-id': record.id } },
      el('div', { class: 'record-title', text: title }),
      el('div', { class: 'record-details', text: details }),
      el(
        'div',
        { class: 'record-actions' },
        button('Play', () => void play(title, record.id), { 'data-action': 'play' }),
        ...trackButtons,
      ),
    );
  }

  async function refresh(): Promise<void> {
    const records = await context.notices.run('Loading recordings…', context.commands.transcriptions);
    if (!records) return;
    replaceChildren(list, ...records.filter((record) => typeof record?.id === 'string').map(recordItem));
    empty.hidden = list.childElementCount > 0;
  }

  void context.bridge.listen('local-transcription-updated', () => void refresh());
  return { element, refresh };
}
