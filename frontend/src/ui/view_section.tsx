// A view of the main window: its heading, a refresh button when it shows host data, its content.
import type { ComponentChildren } from 'preact';

export interface ViewSectionProps {
  name: string;
  heading: string;
  refresh?: { label: string; run: () => void };
  // 'fill' makes the view as tall as the window's content area, for a list that scrolls itself.
  class?: string;
  children: ComponentChildren;
}

export function ViewSection({ name, heading, refresh, class: className, children }: ViewSectionProps) {
  return (
    <section class={['view', className ?? ''].join(' ').trim()} data-view={name} aria-labelledby={`${name}-heading`}>
      <div class="view-head">
        <h2 id={`${name}-heading`}>{heading}</h2>
        {refresh && (
          <button type="button" data-action="refresh" onClick={refresh.run}>
            {refresh.label}
          </button>
        )}
      </div>
      {children}
    </section>
  );
}
