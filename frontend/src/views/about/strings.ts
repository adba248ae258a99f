// Texts of the about window.
export const aboutStrings = {
  name: 'Quarn',
  logo: 'Quarn logo',
  tagline: 'Records meetings and voice notes, transcribes and translates them live, and keeps your notes.',
  local: 'Your recordings, transcripts and notes stay on this computer unless you sync them.',
  reading: 'Reading the version…',
  version: (version: string) => `Version ${version}`,
  details: 'About this build',
  build: 'Build',
  platform: 'Platform',
  platforms: { linux: 'Linux', win32: 'Windows', darwin: 'macOS' } as Record<string, string>,
  feedback: 'Send feedback…',
  logs: 'Open logs folder',
  openingLogs: 'Opening the logs folder…',
};
