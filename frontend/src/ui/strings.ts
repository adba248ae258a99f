// Texts of the shared components.
import { localized } from './language';

export const uiStrings = localized({
  en: {
    dismiss: 'Dismiss',
    notInThisBuild: 'This is not part of this build of Quarn yet.',
    cancel: 'Cancel',
    minimise: 'Minimise',
    maximise: 'Maximise or restore',
    close: 'Close',
    notices: 'Messages',
    retry: 'Try again',
  },
  zh: {
    dismiss: '关闭提示',
    notInThisBuild: '此版本的 Quarn 尚不支持此功能。',
    cancel: '取消',
    minimise: '最小化',
    maximise: '最大化或还原',
    close: '关闭',
    notices: '消息',
    retry: '重试',
  },
});
