// Texts of the about window's updates.
import { localized } from '../../ui/language';

const megabytes = (bytes: number) => (bytes / (1024 * 1024)).toFixed(1);

export const updateStrings = localized({
  en: {
    title: 'Updates',
    check: 'Check for updates',
    checking: 'Checking for updates…',
    current: 'Quarn is up to date.',
    available: (version: string, current: string) =>
      current ? `Version ${version} is available (you have ${current}).` : `Version ${version} is available.`,
    install: 'Install and restart',
    downloading: 'Downloading the update',
    progress: (received: number, total: number | null) =>
      total
        ? `Downloading… ${Math.floor((100 * Math.min(received, total)) / total)}% of ${megabytes(total)} MB`
        : `Downloading… ${megabytes(received)} MB`,
    restarting: 'Installed. Restarting Quarn…',
    failed: (text: string) => `The update did not work: ${text}`,
  },
  zh: {
    title: '更新',
    check: '检查更新',
    checking: '正在检查更新…',
    current: 'Quarn 已是最新版本。',
    available: (version: string, current: string) =>
      current ? `有新版本 ${version}（当前 ${current}）。` : `有新版本 ${version}。`,
    install: '安装并重启',
    downloading: '正在下载更新',
    progress: (received: number, total: number | null) =>
      total
        ? `正在下载… ${Math.floor((100 * Math.min(received, total)) / total)}%，共 ${megabytes(total)} MB`
        : `正在下载… ${megabytes(received)} MB`,
    restarting: '已安装，正在重启 Quarn…',
    failed: (text: string) => `更新失败：${text}`,
  },
});
