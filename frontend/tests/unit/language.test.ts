import { describe, expect, it } from 'vitest';
import { languageOf } from '../../src/ui/language';

describe('languageOf', () => {
  it.each([
    [['zh-CN', 'en-US'], 'zh'],
    [['zh-TW'], 'zh'],
    [['zh'], 'zh'],
    [['ZH_cn'], 'zh'],
    [['', 'zh-Hans'], 'zh'],
    [['en-US', 'zh-CN'], 'en'],
    [['de-DE'], 'en'],
    [['zhx'], 'en'],
    [[], 'en'],
  ])('%j -> %s', (preferred, language) => {
    expect(languageOf(preferred)).toBe(language);
  });
});
