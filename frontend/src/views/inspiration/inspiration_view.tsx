// Inspirations: a composer for a new note (text, tags, pasted or picked images, one voice memo
// with its level meter) and the notes, newest first, with their images, memo, transcript and delete.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { Inspiration, StagedImage, VoiceMemo } from '../../host/answers';
import { formatDuration, formatTimestamp } from '../../format';
import { EmptyState, LoadFailure } from '../../ui/empty_state';
import { Field } from '../../ui/field';
import { useHostEvent, useResource, type Resource } from '../../ui/hooks';
import { KeyedList } from '../../ui/keyed_list';
import { pickPath } from '../../ui/pick_path';
import { ProgressLine } from '../../ui/progress_line';
import { ViewSection } from '../../ui/view_section';
import { useWindow } from '../../ui/window_context';
import { CloudSync } from './cloud_sync';
import { inspirationStrings as strings } from './strings';

const imageExtensions = ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'heic'];

export function tagsOf(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((tag) => tag.trim())
    .filter((tag, at, all) => tag !== '' && all.indexOf(tag) === at);
}

function tagTexts(note: Inspiration): string[] {
  return Array.isArray(note.tags) ? note.tags.filter((tag): tag is string => typeof tag === 'string') : [];
}

export function InspirationView() {
  const { host, notices } = useWindow();
  const notes = useResource(() => notices.load(strings.loading, () => host.call('inspiration_list')));
  const replace = (saved: Inspiration) => {
    const list = notes.value.value ?? [];
    const at = list.findIndex((note) => note.id === saved.id);
    notes.value.value = at >= 0 ? list.map((note, i) => (i === at ? saved : note)) : [saved, ...list];
  };
  const list = notes.value.value;
  return (
    <ViewSection name="inspiration" heading={strings.heading} refresh={{ label: strings.refresh, run: () => void notes.refresh() }}>
      <CloudSync onSynced={() => void notes.refresh()} />
      <Composer onSaved={replace} />
      {list && list.length > 0 && (
        <KeyedList
          items={list}
          keyOf={(note) => note.id}
          render={(note) => <NoteItem note={note} notes={notes} onChanged={replace} />}
          class="inspirations"
          label={strings.list}
          name="inspirations"
        />
      )}
      {list && list.length === 0 && (
        <EmptyState title={strings.empty}>
          <p>{strings.emptyHint}</p>
        </EmptyState>
      )}
      <LoadFailure resource={notes} title={strings.loadFailed} />
    </ViewSection>
  );
}

type VoicePhase = 'idle' | 'starting' | 'recording' | 'stopping';

function Composer({ onSaved }: { onSaved: (note: Inspiration) => void }) {
  const { host, notices } = useWindow();
  const text = useSignal('');
  const tags = useSignal('');
  const staged = useSignal<StagedImage[]>([]);
  const stagingCount = useSignal(0);
  const memo = useSignal<VoiceMemo | null>(null);
  const phase = useSignal<VoicePhase>('idle');
  const level = useSignal(0);
  const elapsed = useSignal(0);
  const saving = useSignal(false);
  const problem = useSignal<string | null>(null);

  // A memo still recording (the view was left and opened again) goes on showing.
  useEffect(() => {
    host.call('inspiration_voice_state').then(
      (state) => {
        if (state.state === 'recording' && phase.value === 'idle') {
          phase.value = 'recording';
          elapsed.value = state.elapsedMs;
        }
      },
      () => undefined,
    );
  }, [host]);

  useHostEvent('inspiration-voice-event', (payload) => {
    if (payload.type === 'levels') {
      level.value = payload.level;
      elapsed.value = payload.elapsedMs;
      return;
    }
    notices.error(payload.message);
    phase.value = 'idle';
    // The failed memo is of no use: its folder goes.
    void host.call('inspiration_voice_cancel').catch(() => undefined);
  });

  const stage = async (operation: () => Promise<StagedImage>) => {
    stagingCount.value++;
    const result = await notices.run(strings.staging, operation);
    stagingCount.value--;
    if (result.ok) staged.value = [...staged.value, result.value];
  };
  const paste = (event: ClipboardEvent) => {
    const files = [...(event.clipboardData?.files ?? [])].filter((file) => file.type.startsWith('image/'));
    if (files.length === 0) return;
    event.preventDefault();
    for (const file of files)
      void stage(async () => host.call('inspiration_stage_image', new Uint8Array(await file.arrayBuffer())));
  };
  const pick = async () => {
    const path = await pickPath(host, { title: strings.pickTitle, filters: [{ name: strings.imageFilter, extensions: imageExtensions }] });
    if (path) await stage(() => host.call('inspiration_stage_image_from_path', { path }));
  };

  const record = async () => {
    phase.value = 'starting';
    level.value = 0;
    elapsed.value = 0;
    const started = await notices.run(strings.starting, () => host.call('inspiration_voice_start'));
    phase.value = started.ok && started.value.state === 'recording' ? 'recording' : 'idle';
  };
  const stop = async () => {
    phase.value = 'stopping';
    const stopped = await notices.run(strings.stopping, () => host.call('inspiration_voice_stop'));
    phase.value = 'idle';
    if (stopped.ok) memo.value = stopped.value;
  };
  const discard = async () => {
    if (phase.value === 'recording') {
      phase.value = 'stopping';
      await notices.run(strings.stopping, () => host.call('inspiration_voice_cancel'));
      phase.value = 'idle';
    }
    memo.value = null;
  };

  const save = async (event: Event) => {
    event.preventDefault();
    if (text.value.trim() === '' && staged.value.length === 0 && !memo.value) {
      problem.value = strings.nothingToSave;
      return;
    }
    problem.value = null;
    const inspiration: Record<string, unknown> = { text: text.value, tags: tagsOf(tags.value) };
    if (staged.value.length > 0) inspiration.pendingImages = staged.value.map((image) => ({ sourcePath: image.path }));
    if (memo.value) {
      inspiration.pendingAudioPath = memo.value.audioPath;
      inspiration.pendingAudioDurationMs = memo.value.durationMs;
    }
    saving.value = true;
    const saved = await notices.run(strings.saving, () => host.call('inspiration_save', { inspiration: inspiration as never }));
    saving.value = false;
    if (!saved.ok) return;
    onSaved(saved.value);
    notices.info(strings.saved);
    text.value = '';
    tags.value = '';
    staged.value = [];
    memo.value = null;
  };

  const busy = phase.value !== 'idle' && phase.value !== 'recording';
  return (
    <form class="inspiration-form" onSubmit={(event) => void save(event)} noValidate>
      <Field label={strings.textLabel} error={problem.value} quietLabel class="grow">
        {(control) => (
          <textarea
            {...control}
            name="text"
            rows={3}
            placeholder={strings.textPlaceholder}
            value={text.value}
            onInput={(event) => (text.value = event.currentTarget.value)}
            onPaste={paste}
          />
        )}
      </Field>
      <Field label={strings.tagsLabel} quietLabel>
        {(control) => (
          <input {...control} type="text" name="tags" placeholder={strings.tagsPlaceholder} value={tags.value} onInput={(event) => (tags.value = event.currentTarget.value)} />
        )}
      </Field>
      {staged.value.length > 0 && (
        <ul class="staged-images" aria-label={strings.list}>
          {staged.value.map((image, at) => (
            <li key={image.path} data-staged={image.path}>
              <img src={image.url} alt={strings.image(at + 1)} />
              <button type="button" data-action="remove-image" aria-label={strings.removeImage(at + 1)} onClick={() => (staged.value = staged.value.filter((other) => other !== image))}>
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
      {stagingCount.value > 0 && <ProgressLine label={strings.staging} />}
      <div class="memo-line">
        {phase.value === 'recording' ? (
          <>
            <button type="button" data-action="stop-memo" onClick={() => void stop()}>
              {strings.stop}
            </button>
            <meter class="level" min={0} max={1} value={level.value} aria-label={strings.level} />
            <span data-field="memo-elapsed">{strings.recording(formatDuration(elapsed.value))}</span>
            <button type="button" data-action="discard-memo" onClick={() => void discard()}>
              {strings.discard}
            </button>
          </>
        ) : memo.value ? (
          <>
            <span data-field="memo-ready">{strings.memoReady(formatDuration(memo.value.durationMs))}</span>
            <button type="button" data-action="discard-memo" onClick={() => void discard()}>
              {strings.discard}
            </button>
          </>
        ) : (
          <button type="button" data-action="record-memo" disabled={busy} onClick={() => void record()}>
            {strings.record}
          </button>
        )}
        {busy && <ProgressLine label={phase.value === 'starting' ? strings.starting : strings.stopping} />}
        <button type="button" data-action="pick-image" onClick={() => void pick()}>
          {strings.pickImage}
        </button>
        <button type="submit" data-action="save" disabled={saving.value || phase.value !== 'idle'}>
          {strings.save}
        </button>
      </div>
    </form>
  );
}

// A stored image through the local-media scheme (the host builds its address).
function NoteImage({ id, file, label }: { id: string; file: string; label: string }) {
  const { host } = useWindow();
  const url = useResource(() => host.call('inspiration_image_url', { id, file }).catch(() => undefined));
  const src = url.value.value;
  return typeof src === 'string' ? <img src={src} alt={label} data-file={file} /> : null;
}

function NoteItem({ note, notes, onChanged }: { note: Inspiration; notes: Resource<Inspiration[]>; onChanged: (note: Inspiration) => void }) {
  const { host, notices, confirmations } = useWindow();
  const transcribing = useSignal(false);
  const media = (id: string) => {
    try {
      return host.bridge.playableUrl(id);
    } catch {
      return undefined;
    }
  };

  const transcribe = async () => {
    transcribing.value = true;
    onChanged({ ...note, transcriptStatus: 'pending' });
    const done = await notices.run(strings.transcribing, () => host.call('inspiration_transcribe', { id: note.id }));
    transcribing.value = false;
    if (done.ok) onChanged(done.value);
    else void notes.refresh();
  };
  const remove = async () => {
    const confirmed = await confirmations.ask({ title: strings.confirmTitle, message: strings.confirmMessage, confirmLabel: strings.confirmButton });
    if (!confirmed) return;
    const deleted = await notices.run(strings.deleting, () => host.call('inspiration_delete', { id: note.id }));
    if (deleted.ok) notes.value.value = (notes.value.value ?? []).filter((item) => item.id !== note.id);
  };

  const images = (note.images ?? []).filter((image) => image.file !== '');
  const status = note.transcriptStatus;
  return (
    <li class="inspiration" data-id={note.id}>
      <div class="inspiration-head">
        <span class="inspiration-time">{formatTimestamp(note.createdAt)}</span>
        {tagTexts(note).map((tag) => (
          <span class="tag" key={tag}>
            {tag}
          </span>
        ))}
      </div>
      {note.text && <p class="inspiration-text">{note.text}</p>}
      {images.length > 0 && (
        <div class="inspiration-images">
          {images.map((image, at) => (
            <NoteImage key={image.file} id={note.id} file={image.file} label={strings.image(at + 1)} />
          ))}
        </div>
      )}
      {note.audio && (
        <div class="inspiration-memo">
          <audio class="player" controls preload="metadata" aria-label={strings.memo} src={media(note.id)} data-media={note.id} />
          <span>{formatDuration(note.audio.durationMs ?? 0)}</span>
          <button type="button" data-action="transcribe" disabled={transcribing.value} onClick={() => void transcribe()}>
            {strings.transcribe}
          </button>
        </div>
      )}
      {transcribing.value && <ProgressLine label={strings.transcribing} />}
      {status === 'pending' && !transcribing.value && <p class="transcript-status">{strings.transcriptPending}</p>}
      {status === 'failed' && <p class="transcript-status error">{strings.transcriptFailed(note.transcriptError ?? '')}</p>}
      {status === 'unavailable' && <p class="transcript-status">{strings.transcriptUnavailable(note.transcriptError ?? '')}</p>}
      {note.transcript && <blockquote class="transcript">{note.transcript}</blockquote>}
      <button type="button" class="danger" data-action="delete" onClick={() => void remove()}>
        {strings.delete}
      </button>
    </li>
  );
}
