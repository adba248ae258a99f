// Texts of the bridge layer. `notAvailable` is the host's own text for a command that no module
// of this build binds, the same in every language; the others are the front end's.
import { localized } from '../ui/language';

const notAvailable = (command: string) => `${command} is not available in this build yet`;

export const bridgeStrings = localized({
  en: {
    noHost: 'The Quarn host is not reachable from this page',
    notAvailable,
    unreadableAnswer: (command: string, detail: string) =>
      `Quarn could not read the answer to ${command} (${detail}). Please report this with the feedback window.`,
    unreadableEvent: (event: string, detail: string) =>
      `Quarn could not read a ${event} message (${detail}). Please report this with the feedback window.`,
  },
  zh: {
    noHost: '此页面无法连接 Quarn 主程序',
    notAvailable,
    unreadableAnswer: (command: string, detail: string) =>
      `Quarn 无法读取 ${command} 的应答（${detail}）。请通过反馈窗口报告此问题。`,
    unreadableEvent: (event: string, detail: string) =>
      `Quarn 无法读取一条 ${event} 消息（${detail}）。请通过反馈窗口报告此问题。`,
  },
});
