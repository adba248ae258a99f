// Which page a window shows: the host opens every window on index.html?window=<label>; the main
// window's view and the page inside it follow the hash, #<view>/<part>/<part>.

export const windowLabels = ['main', 'about', 'feedback', 'recording-island', 'live-subtitles'] as const;
export type WindowLabel = (typeof windowLabels)[number];

export function windowFromSearch(search: string): WindowLabel {
  const label = new URLSearchParams(search).get('window');
  return (windowLabels as readonly string[]).includes(label ?? '') ? (label as WindowLabel) : 'main';
}

export interface MainRoute {
  view: string;
  // The page inside the view, for example a recording's id; empty for the view's first page.
  path: readonly string[];
}

export function routeFromHash(hash: string): MainRoute {
  const [view = '', ...path] = hash.replace(/^#\/?/, '').split('/');
  return { view: safeDecode(view), path: path.filter((part) => part !== '').map(safeDecode) };
}

// The link to a view or a page inside it; each part is encoded, so ids may hold any character.
export function routeHref(view: string, ...path: readonly string[]): string {
  return `#${[view, ...path].map(encodeURIComponent).join('/')}`;
}

export function navigate(view: string, ...path: readonly string[]): void {
  window.location.hash = routeHref(view, ...path);
}

function safeDecode(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}
