// The speech provider a live session streams to: its endpoint, provider id, languages, audio
// sources and devices are kept in the page's storage; its key only in the system's credential
// store (through the secure_ commands), never beside them.
import * as v from 'valibot';
import type { Host } from '../../host/commands';
import type { AudioSource, ConnectionDescriptor, StartRequest } from '../../host/records';
import { liveStrings as strings } from './strings';

export const providerKeyAccount = 'quarn_live_provider_key';
// Tencent signs its address with a SecretId and a SecretKey instead of one key.
export const tencentSecretIdAccount = 'quarn_live_tencent_secret_id';
export const tencentSecretKeyAccount = 'quarn_live_tencent_secret_key';
const storageKey = 'quarn.live.provider';

// The provider ids the host knows, in the order the form lists them.
export const providerIds = ['direct', 'dashscope', 'volc', 'tencent'] as const;
// Earlier builds saved Volcengine under an id the host refuses.
const savedProviderIds: Record<string, string> = { volcengine: 'volc' };

const Settings = v.object({
  provider: v.fallback(
    v.pipe(
      v.string(),
      v.transform((id) => savedProviderIds[id] ?? id),
      v.picklist(providerIds),
    ),
    'direct',
  ),
  endpoint: v.fallback(v.string(), ''),
  // Tencent's AppId: the last segment of its address's path.
  appId: v.fallback(v.string(), ''),
  sourceLanguage: v.fallback(v.string(), 'zh'),
  targetLanguage: v.fallback(v.string(), 'en'),
  audioSources: v.fallback(v.array(v.picklist(['mic', 'system'])), ['mic', 'system']),
  micDeviceId: v.fallback(v.nullable(v.string()), null),
  systemDeviceId: v.fallback(v.nullable(v.string()), null),
});
export type ProviderSettings = v.InferOutput<typeof Settings>;

export const defaultSettings: ProviderSettings = v.parse(Settings, {});

// What was saved, read leniently: a member that does not fit takes its default.
export function loadSettings(storage: Pick<Storage, 'getItem'> = localStorage): ProviderSettings {
  try {
    const saved: unknown = JSON.parse(storage.getItem(storageKey) ?? '{}');
    const result = v.safeParse(Settings, saved && typeof saved === 'object' ? saved : {});
    return result.success ? result.output : defaultSettings;
  } catch {
    return defaultSettings;
  }
}

export function saveSettings(settings: ProviderSettings, storage: Pick<Storage, 'setItem'> = localStorage): void {
  storage.setItem(storageKey, JSON.stringify(settings));
}

export interface SettingsProblems {
  endpoint?: string;
  appId?: string;
  sourceLanguage?: string;
  targetLanguage?: string;
  audioSources?: string;
}

const languagePattern = /^[A-Za-z]{2,3}([-_][A-Za-z0-9]{2,8})*$/;

// Secure WebSocket only; plain ws only to this computer, as the host accepts it.
export function checkSettings(settings: ProviderSettings): SettingsProblems {
  const problems: SettingsProblems = {};
  let url: URL | null = null;
  try {
    url = new URL(settings.endpoint.trim());
  } catch {
    url = null;
  }
  const loopback = url && ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  if (!url || !(url.protocol === 'wss:' || (url.protocol === 'ws:' && loopback))) problems.endpoint = strings.endpointInvalid;
  if (settings.provider === 'tencent' && !/^[0-9A-Za-z_-]+$/.test(settings.appId.trim())) problems.appId = strings.appIdInvalid;
  if (!languagePattern.test(settings.sourceLanguage.trim())) problems.sourceLanguage = strings.languageInvalid;
  if (!languagePattern.test(settings.targetLanguage.trim())) problems.targetLanguage = strings.languageInvalid;
  if (settings.audioSources.length === 0) problems.audioSources = strings.sourcesMissing;
  return problems;
}

async function storedSecret(host: Host, account: string): Promise<string | null> {
  const value = await host.call('secure_get_secret', { account });
  return typeof value === 'string' && value.trim() !== '' ? value : null;
}

// Tencent's address ends in the AppId: wss://<host>/asr/v2/<AppId>.
export function tencentUrl(endpoint: string, appId: string): string {
  return `${endpoint.trim().replace(/\/+$/, '')}/${encodeURIComponent(appId.trim())}`;
}

// One connection per audio source, each with the credentials read afresh from the credential
// store: one key, or Tencent's SecretId and SecretKey.
export async function connectionsFor(host: Host, settings: ProviderSettings): Promise<ConnectionDescriptor[]> {
  let credentials: Pick<ConnectionDescriptor, 'apiKey' | 'extra'>;
  let url = settings.endpoint.trim();
  if (settings.provider === 'tencent') {
    const secretId = await storedSecret(host, tencentSecretIdAccount);
    const secretKey = await storedSecret(host, tencentSecretKeyAccount);
    credentials = { apiKey: null, extra: { secretId: secretId ?? '', secretKey: secretKey ?? '' } };
    url = tencentUrl(url, settings.appId);
  } else {
    credentials = { apiKey: await storedSecret(host, providerKeyAccount) };
  }
  return settings.audioSources.map((source: AudioSource) => ({ source, url, provider: settings.provider, ...credentials }));
}

// Session ids are 1 to 128 letters, digits, ".", "_" and "-".
export function newSessionId(now: Date, random: () => number): string {
  const stamp = now.toISOString().replace(/[-:]/g, '').replace(/\..*$/, '');
  const suffix = Math.floor(random() * 0xffffffff).toString(16).padStart(8, '0');
  return `live-${stamp}-${suffix}`;
}

export function startRequestFor(
  settings: ProviderSettings,
  connections: ConnectionDescriptor[],
  title: string,
  now: Date,
  random: () => number,
): StartRequest {
  return {
    sessionId: newSessionId(now, random),
    title,
    sourceLanguage: settings.sourceLanguage.trim(),
    targetLanguage: settings.targetLanguage.trim(),
    epoch: 1,
    connections,
    audioSources: settings.audioSources,
    micDeviceId: settings.micDeviceId,
    systemDeviceId: settings.systemDeviceId,
    dualChannel: true,
    voiceEnhancement: false,
  };
}
