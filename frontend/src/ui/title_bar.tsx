// The frameless window's own title bar: dragging, minimise, maximise and close through the window
// plug-in commands of the calling window.
import { errorText } from '../host/bridge';
import type { WindowAction } from '../host/commands';
import { uiStrings } from './strings';
import { useWindow } from './window_context';

export function TitleBar({ title }: { title: string }) {
  const { host, notices } = useWindow();
  const act = (action: WindowAction) => {
    host.window(action).catch((reason: unknown) => notices.error(errorText(reason)));
  };
  return (
    <header class="title-bar">
      <div
        class="title-drag"
        data-role="drag"
        onMouseDown={(event) => {
          if (event.button === 0 && event.detail === 1) act('start_dragging');
        }}
        onDblClick={() => act('toggle_maximize')}
      >
        <span class="title-text">{title}</span>
      </div>
      <div class="title-controls">
        <button type="button" aria-label={uiStrings.minimise} title={uiStrings.minimise} data-action="minimize" onClick={() => act('minimize')}>
          —
        </button>
        <button
          type="button"
          aria-label={uiStrings.maximise}
          title={uiStrings.maximise}
          data-action="toggle_maximize"
          onClick={() => act('toggle_maximize')}
        >
          ☐
        </button>
        <button type="button" aria-label={uiStrings.close} title={uiStrings.close} data-action="close" class="close" onClick={() => act('close')}>
          ✕
        </button>
      </div>
    </header>
  );
}
