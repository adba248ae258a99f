// Hotword terms as the user writes them: one a line, "term => replacement" to replace the term
// in transcripts. A term the package had switched off stays off when its line is kept.
import type { HotwordPackage } from '../../host/answers';

export type HotwordTerm = { term: string; replacement?: string; enabled: boolean };

const arrow = '=>';

export function termsToText(terms: HotwordPackage['terms']): string {
  return (terms ?? [])
    .filter((term) => typeof term.term === 'string' && term.term.trim() !== '')
    .map((term) => (term.replacement && term.replacement.trim() !== '' ? `${term.term} ${arrow} ${term.replacement}` : term.term))
    .join('\n');
}

export function textToTerms(text: string, previous: HotwordPackage['terms'] = []): HotwordTerm[] {
  const off = new Set((previous ?? []).filter((term) => term.enabled === false).map((term) => term.term));
  const terms: HotwordTerm[] = [];
  for (const line of text.split('\n')) {
    const at = line.indexOf(arrow);
    const term = (at >= 0 ? line.slice(0, at) : line).trim();
    const replacement = at >= 0 ? line.slice(at + arrow.length).trim() : '';
    if (term === '') continue;
    terms.push({ term, ...(replacement !== '' && { replacement }), enabled: !off.has(term) });
  }
  return terms;
}
