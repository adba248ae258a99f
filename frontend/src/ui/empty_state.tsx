// What a list shows when it has nothing, or could not be loaded: never a blank area.
import type { ComponentChildren } from 'preact';
import type { Resource } from './hooks';
import { uiStrings } from './strings';

export function EmptyState({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <div class="empty-state" role="note">
      <p class="empty-title">{title}</p>
      {children}
    </div>
  );
}

// Shown while nothing could be loaded (the reason is in the notices), with a way to try again.
export function LoadFailure<T>({ resource, title }: { resource: Resource<T>; title: string }) {
  if (resource.value.value !== undefined || resource.status.value !== 'failed') return null;
  return (
    <EmptyState title={title}>
      <button type="button" data-action="retry" onClick={() => void resource.refresh()}>
        {uiStrings.retry}
      </button>
    </EmptyState>
  );
}
