// The offline engines a file can be transcribed with on this computer, each with its models in
// the host's catalogue. The Apple-only engines are left out: the host refuses them here.
export interface EngineChoice {
  provider: 'whisper' | 'funasr' | 'vibeasr';
  models: readonly string[];
  // Whether the engine takes the expected number of speakers.
  speakers: boolean;
}

export const engines: readonly EngineChoice[] = [
  { provider: 'whisper', models: ['large-v3-turbo-q5_0', 'medium-q5_0', 'small-q5_1'], speakers: true },
  { provider: 'funasr', models: ['funasr-paraformer'], speakers: true },
  { provider: 'vibeasr', models: ['vibeasr-bitnet-1.5b'], speakers: false },
];

export interface TranscribeChoice {
  // 'configured' leaves the engine to the saved transcription settings.
  provider: EngineChoice['provider'] | 'configured';
  model: string;
  separateSpeakers: boolean;
  language: string;
  hotwordPackageId: string;
  expectedSpeakers: string;
}

// The options of local_transcription_start: the engine's configuration in the host's snake_case
// form, the rest in camelCase; what the user left open is left out.
export function transcribeOptions(choice: TranscribeChoice): Record<string, string | number | Record<string, string | number | boolean>> {
  const options: Record<string, string | number | Record<string, string | number | boolean>> = {};
  if (choice.language !== '') options.language = choice.language;
  if (choice.hotwordPackageId !== '') options.hotwordPackageId = choice.hotwordPackageId;
  const speakers = Number(choice.expectedSpeakers);
  if (choice.expectedSpeakers.trim() !== '' && Number.isInteger(speakers) && speakers > 0) options.expectedSpeakers = speakers;
  if (choice.provider === 'whisper') {
    options.providerConfig = { provider: 'whisper', model: choice.model, campp_diarization: choice.separateSpeakers };
  } else if (choice.provider !== 'configured') {
    options.providerConfig = { provider: choice.provider };
  }
  return options;
}

// The catalogue model a choice runs, for its installed state; none for the saved settings.
export function modelOf(choice: TranscribeChoice): { provider: string; id: string } | undefined {
  if (choice.provider === 'configured') return undefined;
  const engine = engines.find((each) => each.provider === choice.provider);
  return engine ? { provider: engine.provider, id: choice.provider === 'whisper' ? choice.model : engine.models[0] } : undefined;
}
