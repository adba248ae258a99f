import { describe, expect, it } from 'vitest';
import { termsToText, textToTerms } from '../../src/views/models/hotword_terms';

describe('hotword terms', () => {
  it.each([
    ['', []],
    ['Quarn', [{ term: 'Quarn', enabled: true }]],
    ['  vellum kit =>  VellumKit \n\n', [{ term: 'vellum kit', replacement: 'VellumKit', enabled: true }]],
    ['a => \n => b\nc=>d=>e', [{ term: 'a', enabled: true }, { term: 'c', replacement: 'd=>e', enabled: true }]],
    ['张三 => 张珊', [{ term: '张三', replacement: '张珊', enabled: true }]],
  ])('%j reads as %j', (text, terms) => {
    expect(textToTerms(text)).toEqual(terms);
  });

  it('keeps a term that was switched off switched off', () => {
    expect(textToTerms('a\nb', [{ term: 'b', enabled: false }])).toEqual([
      { term: 'a', enabled: true },
      { term: 'b', enabled: false },
    ]);
  });

  it('writes terms back as the user wrote them', () => {
    const terms = [{ term: 'a' }, { term: 'b', replacement: 'B' }, { term: '  ' }, { replacement: 'x' }, { term: 'c', replacement: ' ' }];
    expect(termsToText(terms)).toBe('a\nb => B\nc');
    expect(textToTerms(termsToText(terms))).toEqual([
      { term: 'a', enabled: true },
      { term: 'b', replacement: 'B', enabled: true },
      { term: 'c', enabled: true },
    ]);
  });
});
