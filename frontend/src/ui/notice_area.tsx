// The window's messages and running work, over the bottom of the content so that nothing moves
// when they come and go.
import type { Notices } from './notices';
import { ProgressLine } from './progress_line';
import { uiStrings } from './strings';

export function NoticeArea({ notices }: { notices: Notices }) {
  const tasks = notices.tasks.value;
  const shown = notices.shown.value;
  return (
    <div class="notices" aria-label={uiStrings.notices}>
      {tasks.map((task) => (
        <ProgressLine key={`task-${task.id}`} label={task.label} />
      ))}
      {shown.map((notice) => (
        <div key={notice.id} class={`notice ${notice.kind}`} role={notice.kind === 'error' ? 'alert' : 'status'}>
          <span class="notice-text">{notice.text}</span>
          <button
            type="button"
            class="notice-dismiss"
            aria-label={uiStrings.dismiss}
            title={uiStrings.dismiss}
            onClick={() => notices.dismiss(notice.id)}
          >
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
