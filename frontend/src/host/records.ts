// The records that commands take as arguments, by the name the host's command table gives them.
// A record the table names that is missing here fails the type check of the generated commands.
import type { JsonObject } from './values';

export type AudioSource = 'mic' | 'system';

export interface ConnectionDescriptor {
  source: AudioSource;
  url: string;
  provider?: string | null;
  apiKey?: string | null;
  extra?: Record<string, string> | null;
}

export interface StartRequest {
  sessionId: string;
  title: string;
  sourceLanguage: string;
  targetLanguage: string;
  epoch: number;
  connections: ConnectionDescriptor[];
  audioSources?: AudioSource[];
  micDeviceId?: string | null;
  systemDeviceId?: string | null;
  dualChannel?: boolean | null;
  voiceEnhancement?: boolean | null;
}

export interface ResumeRequest {
  sessionId: string;
  epoch: number;
  connections: ConnectionDescriptor[];
}

export interface SetModeRequest extends ResumeRequest {
  sourceLanguage: string;
  targetLanguage: string;
}

// A card as a scan lists it; recording_card_connect takes it back as it came.
export interface DiscoveredDevice {
  id: string;
  name: string;
  rssi: number | null;
  deviceCode: string;
  protocolVersion: number;
  sku: string | null;
  hasStorage: boolean;
  hasMeetingRecording: boolean;
}

export interface TrayUpdatePayload {
  recording: boolean;
  paused: boolean;
  elapsed_secs: number;
}

// The chat bot's configuration as a save sends it; the secret travels beside it, never inside.
export interface FeishuConfig {
  appId: string;
  targetChatId: string;
  enabled: boolean;
  pushSummary: boolean;
}

// Records whose members the views do not fill in yet travel as plain objects.
export interface CommandRecords {
  StartRequest: StartRequest;
  ResumeRequest: ResumeRequest;
  SetModeRequest: SetModeRequest;
  TrayUpdatePayload: TrayUpdatePayload;
  DetectorConfig: JsonObject;
  TranscribeConfig: JsonObject;
  DiscoveredDevice: DiscoveredDevice;
  SignedOssPut: JsonObject;
  VaultConfig: JsonObject;
  VaultNote: JsonObject;
  WebdavConfig: JsonObject;
  FeishuConfig: FeishuConfig;
  WorkBuddyRelayRequest: JsonObject;
}
