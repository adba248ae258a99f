// Texts of the feedback window.
import { localized } from '../../ui/language';

export const feedbackStrings = localized({
  en: {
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
  },
  zh: {
    heading: '反馈',
    intro: '请描述发生了什么。Quarn 会把你的描述（以及你选择附带的日志）放进这台电脑上的报告文件夹，不会发送任何内容。',
    textLabel: '发生了什么？你原本期望怎样？',
    textRequired: '请先描述问题。',
    includeLogs: '附带日志',
    logsHint: (files: number) => `${files} 个日志文件；其中的主文件夹路径会替换为 ~。`,
    logsHintUnknown: '副本中的主文件夹路径会替换为 ~。',
    prepare: '生成报告',
    preparing: '正在生成报告…',
    countingLogs: '正在查找日志文件…',
    readyHeading: '报告已生成',
    gathered: '报告包含：',
    description: (characters: number) => `你的描述（report.md，${characters} 个字符）`,
    logs: (files: number) => `${files} 个日志文件，主文件夹路径已替换为 ~`,
    logsIncluded: '日志，主文件夹路径已替换为 ~',
    noLogs: '不含日志',
    folder: '文件夹',
    reveal: '在文件管理器中显示',
    revealing: '正在打开文件夹…',
  },
});
