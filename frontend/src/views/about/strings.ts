// Texts of the about window.
import { localized } from '../../ui/language';

export const aboutStrings = localized({
  en: {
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
  },
  zh: {
    name: 'Quarn',
    logo: 'Quarn 标志',
    tagline: '录制会议与语音笔记，实时转写和翻译，并保存你的笔记。',
    local: '除非你开启同步，录音、转写和笔记都只保存在这台电脑上。',
    reading: '正在读取版本…',
    version: (version: string) => `版本 ${version}`,
    details: '关于此版本',
    build: '构建',
    platform: '平台',
    platforms: { linux: 'Linux', win32: 'Windows', darwin: 'macOS' } as Record<string, string>,
    feedback: '发送反馈…',
    logs: '打开日志文件夹',
    openingLogs: '正在打开日志文件夹…',
  },
});
