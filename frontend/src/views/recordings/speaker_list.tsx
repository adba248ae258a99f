// The speakers of a transcript: each can be renamed (the name shows wherever the speaker spoke)
// and saved as a voiceprint, so that later transcriptions name that voice by themselves.
import { useSignal } from '@preact/signals';
import { Field } from '../../ui/field';
import { useWindow } from '../../ui/window_context';
import type { Speaker, SpeakerNames } from './records';
import { recordingsStrings as strings } from './strings';

export interface SpeakerListProps {
  recordId: string;
  speakers: readonly Speaker[];
  names: SpeakerNames;
  onRename: (key: string, name: string) => void;
}

export function SpeakerList({ recordId, speakers, names, onRename }: SpeakerListProps) {
  return (
    <section class="speakers" aria-labelledby="speakers-heading">
      <h3 id="speakers-heading">{strings.speakers}</h3>
      <ul>
        {speakers.map((speaker) => (
          <SpeakerRow key={speaker.key} recordId={recordId} speaker={speaker} name={names[speaker.key] ?? speaker.storedName} onRename={onRename} />
        ))}
      </ul>
    </section>
  );
}

function SpeakerRow({ recordId, speaker, name, onRename }: { recordId: string; speaker: Speaker; name: string; onRename: SpeakerListProps['onRename'] }) {
  const { host, notices } = useWindow();
  const editing = useSignal(false);
  const draft = useSignal(name);
  const error = useSignal<string | null>(null);
  const shown = name.trim() !== '' ? name : strings.unknownSpeaker;

  const submit = (event: Event) => {
    event.preventDefault();
    const value = draft.value.trim();
    if (value === '') {
      error.value = strings.nameRequired;
      return;
    }
    editing.value = false;
    if (value !== name) onRename(speaker.key, value);
  };

  const saveVoiceprint = async () => {
    const saved = await notices.run(strings.savingVoiceprint(shown), () =>
      host.call('local_transcription_create_voiceprint', {
        input: { sampleRecordId: recordId, name: shown, sampleSegmentIds: speaker.segmentIds },
      }),
    );
    if (saved.ok) notices.info(strings.voiceprintSaved(shown));
  };

  if (editing.value) {
    return (
      <li data-speaker={speaker.key}>
        <form class="speaker-form" onSubmit={submit}>
          <Field label={strings.speakerName} error={error.value} quietLabel>
            {(control) => (
              <input
                {...control}
                name="speaker-name"
                value={draft.value}
                maxLength={80}
                ref={(element) => element?.focus()}
                onInput={(event) => {
                  draft.value = event.currentTarget.value;
                  error.value = null;
                }}
                onKeyDown={(event) => {
                  if (event.key === 'Escape') {
                    event.preventDefault();
                    editing.value = false;
                  }
                }}
              />
            )}
          </Field>
          <button type="submit" data-action="save-speaker">
            {strings.save}
          </button>
          <button type="button" data-action="cancel-speaker" onClick={() => (editing.value = false)}>
            {strings.cancel}
          </button>
        </form>
      </li>
    );
  }

  return (
    <li data-speaker={speaker.key}>
      <span class="speaker-name">{shown}</span>
      <button
        type="button"
        data-action="rename-speaker"
        aria-label={strings.renameLabel(shown)}
        onClick={() => {
          draft.value = name;
          error.value = null;
          editing.value = true;
        }}
      >
        {strings.rename}
      </button>
      {speaker.segmentIds.length > 0 && (
        <button type="button" data-action="save-voiceprint" aria-label={strings.voiceprintLabel(shown)} onClick={() => void saveVoiceprint()}>
          {strings.voiceprint}
        </button>
      )}
    </li>
  );
}
