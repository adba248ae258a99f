// Meeting detection's settings. The host keeps them only in memory, so the window stores them and
// hands them over at every start (applySavedMeetingConfig).
import * as v from 'valibot';
import type { Host } from '../../host/commands';
import { syncStrings as strings } from './strings';

const storageKey = 'quarn.meetingDetector';

const App = v.object({ id: v.string(), name: v.string(), processNames: v.array(v.string()) });
const Config = v.object({
  enabled: v.fallback(v.boolean(), false),
  startDebounceSecs: v.fallback(v.number(), 15),
  endGraceSecs: v.fallback(v.number(), 90),
  apps: v.fallback(v.array(App), []),
});
export type MeetingConfig = v.InferOutput<typeof Config>;
export type MeetingApp = v.InferOutput<typeof App>;

// Applications that hold meetings, by their Linux process names; the user edits the list.
export const suggestedApps: MeetingApp[] = [
  { id: 'zoom', name: 'Zoom', processNames: ['zoom', 'ZoomWebinar'] },
  { id: 'teams', name: 'Microsoft Teams', processNames: ['teams', 'teams-for-linux'] },
  { id: 'wemeet', name: '腾讯会议', processNames: ['wemeetapp'] },
  { id: 'feishu', name: '飞书', processNames: ['feishu', 'lark'] },
  { id: 'dingtalk', name: '钉钉', processNames: ['dingtalk'] },
];

export const defaultMeetingConfig: MeetingConfig = { enabled: false, startDebounceSecs: 15, endGraceSecs: 90, apps: suggestedApps };

export function loadMeetingConfig(storage: Pick<Storage, 'getItem'> = localStorage): MeetingConfig | undefined {
  try {
    const saved = storage.getItem(storageKey);
    if (saved === null) return undefined;
    const read = v.safeParse(Config, JSON.parse(saved));
    return read.success ? read.output : undefined;
  } catch {
    return undefined;
  }
}

export function saveMeetingConfig(config: MeetingConfig, storage: Pick<Storage, 'setItem'> = localStorage): void {
  storage.setItem(storageKey, JSON.stringify(config));
}

// Reads what the settings bundle of another device carries; anything else is no config.
export function readMeetingConfig(value: unknown): MeetingConfig | undefined {
  const read = v.safeParse(Config, value);
  return read.success ? read.output : undefined;
}

export function appsToText(apps: readonly MeetingApp[]): string {
  return apps.map((app) => `${app.name}: ${app.processNames.join(', ')}`).join('\n');
}

// One application a line, "name: process, process"; the first line that does not read is named.
export function textToApps(text: string): { apps: MeetingApp[] } | { error: string } {
  const apps: MeetingApp[] = [];
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const at = line.lastIndexOf(':');
    const name = at > 0 ? line.slice(0, at).trim() : '';
    const processNames = at > 0 ? line.slice(at + 1).split(',').map((each) => each.trim()).filter((each) => each !== '') : [];
    if (name === '' || processNames.length === 0) return { error: strings.appsInvalid(line) };
    const known = suggestedApps.find((app) => app.name === name);
    apps.push({ id: known?.id ?? name.toLowerCase().replace(/\s+/g, '-'), name, processNames });
  }
  return { apps };
}

// The host's DetectorConfig for a saved config.
export function detectorConfig(config: MeetingConfig) {
  return {
    enabled: config.enabled,
    startDebounceSecs: config.startDebounceSecs,
    endGraceSecs: config.endGraceSecs,
    apps: config.apps.map((app) => ({ id: app.id, name: app.name, processNames: app.processNames })),
  };
}

export async function applySavedMeetingConfig(host: Host): Promise<void> {
  const saved = loadMeetingConfig();
  if (saved) await host.call('meeting_detector_set_config', { config: detectorConfig(saved) });
}
