// Texts of the main window's frame and of its answers to the tray's recording items.
import { localized } from '../../ui/language';

export const mainStrings = localized({
  en: {
    title: 'Quarn',
    views: 'Views',
    feedback: 'Feedback',
    about: 'About',
    tray: {
      progress: {
        start: 'Starting the recording…',
        pause: 'Pausing or resuming the recording…',
        stop: 'Stopping the recording…',
      },
      notInThisBuild: 'Recording is not part of this build of Quarn yet.',
    },
  },
  zh: {
    title: 'Quarn',
    views: '视图',
    feedback: '反馈',
    about: '关于',
    tray: {
      progress: {
        start: '正在开始录音…',
        pause: '正在暂停或继续录音…',
        stop: '正在停止录音…',
      },
      notInThisBuild: '此版本的 Quarn 尚不支持录音。',
    },
  },
});
