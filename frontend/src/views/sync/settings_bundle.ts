// The settings that WebDAV carries between this user's computers: the live provider's choices
// (not the devices, which belong to one computer, nor the key, which stays in the keyring) and
// meeting detection.
import * as v from 'valibot';
import { loadSettings, saveSettings } from '../live/provider_settings';
import { loadMeetingConfig, readMeetingConfig, saveMeetingConfig } from './meeting_config';

export function settingsBundle() {
  const { micDeviceId: _mic, systemDeviceId: _system, ...live } = loadSettings();
  const meetings = loadMeetingConfig();
  return { exportedAt: new Date().toISOString(), live, ...(meetings && { meetings }) };
}

const Bundle = v.looseObject({ live: v.optional(v.record(v.string(), v.unknown())), meetings: v.optional(v.unknown()) });

// Takes the bundle the server's side won with; the devices of this computer stay.
export function applySettingsBundle(value: unknown): boolean {
  const read = v.safeParse(Bundle, value);
  if (!read.success) return false;
  if (read.output.live) {
    const here = loadSettings();
    saveSettings({ ...here, ...read.output.live, micDeviceId: here.micDeviceId, systemDeviceId: here.systemDeviceId });
    // Read back through the settings' own reader, so a foreign member never stays.
    saveSettings(loadSettings());
  }
  const meetings = readMeetingConfig(read.output.meetings);
  if (meetings) saveMeetingConfig(meetings);
  return true;
}
