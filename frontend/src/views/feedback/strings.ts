// Texts of the feedback window.
export const feedbackStrings = {
  heading: 'Feedback',
  intro: 'Describe what happened. Quarn puts your text and, if you like, its logs into a report folder on this computer; nothing is sent.',
  textLabel: 'What happened? What did you expect?',
  textRequired: 'Describe the problem first.',
  includeLogs: 'Include the logs',
  logsHint: (files: number) =>
    files === 1 ? '1 log file; your home folder is replaced by ~.' : `${files} log files; your home folder is replaced by ~.`,
  logsHintUnknown: 'Your home folder is replaced by ~ in the copies.',
  prepare: 'Prepare report',
  preparing: 'Preparing the report…',
  countingLogs: 'Looking for log files…',
  readyHeading: 'Report ready',
  gathered: 'What the report holds:',
  description: (characters: number) => `Your description (report.md, ${characters} characters)`,
  logs: (files: number) =>
    files === 1 ? '1 log file, with your home folder replaced by ~' : `${files} log files, with your home folder replaced by ~`,
  logsIncluded: 'The logs, with your home folder replaced by ~',
  noLogs: 'No logs',
  folder: 'Folder',
  reveal: 'Show in file manager',
  revealing: 'Opening the folder…',
};
