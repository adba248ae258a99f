// Which view a window shows: the host opens every window on index.html?window=<label>.

export const windowLabels = ['main', 'about', 'feedback', 'recording-island', 'live-subtitles'] as const;
export type WindowLabel = (typeof windowLabels)[number];

export function windowFromSearch(search: string): WindowLabel {
  const label = new URLSearchParams(search).get('window');
  return (windowLabels as readonly string[]).includes(label ?? '') ? (label as WindowLabel) : 'main';
}

export const mainViews = ['home', 'live', 'todos', 'storage'] as const;
export type MainView = (typeof mainViews)[number];

export function mainViewFromHash(hash: string): MainView {
  const view = hash.replace(/^#/, '');
  return (mainViews as readonly string[]).includes(view) ? (view as MainView) : 'home';
}
