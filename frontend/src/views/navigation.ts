// The views of the main window, in the order its navigation lists them. Adding a view is one
// entry here: its id (the hash that opens it, #<id>), its label in the view's own texts, and its
// component, which gets the rest of the hash as `path` for the pages inside it.
import type { FunctionComponent } from 'preact';
import { BotView } from './bot/bot_view';
import { botStrings } from './bot/strings';
import { CardView } from './card/card_view';
import { cardStrings } from './card/strings';
import { InspirationView } from './inspiration/inspiration_view';
import { inspirationStrings } from './inspiration/strings';
import { LiveView } from './live/live_view';
import { liveStrings } from './live/strings';
import { ModelsView } from './models/models_view';
import { modelsStrings } from './models/strings';
import { RecordingsView } from './recordings/recordings_view';
import { recordingsStrings } from './recordings/strings';
import { StorageView } from './storage/storage_view';
import { storageStrings } from './storage/strings';
import { syncStrings } from './sync/strings';
import { SyncView } from './sync/sync_view';
import { todoStrings } from './todos/strings';
import { TodosView } from './todos/todos_view';
import { transcribeStrings } from './transcribe/strings';
import { TranscribeView } from './transcribe/transcribe_view';
import { workbuddyStrings } from './workbuddy/strings';
import { WorkBuddyView } from './workbuddy/workbuddy_view';

export interface MainViewProps {
  path: readonly string[];
}

export interface MainView {
  id: string;
  label: string;
  Component: FunctionComponent<MainViewProps>;
}

export const mainViews: readonly MainView[] = [
  { id: 'recordings', label: recordingsStrings.nav, Component: RecordingsView },
  { id: 'live', label: liveStrings.nav, Component: LiveView },
  { id: 'transcribe', label: transcribeStrings.nav, Component: TranscribeView },
  { id: 'card', label: cardStrings.nav, Component: CardView },
  { id: 'models', label: modelsStrings.nav, Component: ModelsView },
  { id: 'sync', label: syncStrings.nav, Component: SyncView },
  { id: 'workbuddy', label: workbuddyStrings.nav, Component: WorkBuddyView },
  { id: 'inspiration', label: inspirationStrings.nav, Component: InspirationView },
  { id: 'todos', label: todoStrings.nav, Component: TodosView },
  { id: 'bot', label: botStrings.nav, Component: BotView },
  { id: 'storage', label: storageStrings.nav, Component: StorageView },
];

// The view a hash names; the first view for any other hash.
export function mainViewOf(id: string): MainView {
  return mainViews.find((view) => view.id === id) ?? mainViews[0];
}
