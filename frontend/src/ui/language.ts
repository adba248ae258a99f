// The language of the window: Chinese on a Chinese desktop, English otherwise. The host hands
// the desktop's languages to the web view, so the page reads them from `navigator.languages`;
// it is fixed for the life of the page, so every table of texts is chosen once, on import.
export const languages = ['en', 'zh'] as const;
export type Language = (typeof languages)[number];

// The first language the desktop prefers decides: Chinese for any zh tag, English otherwise.
export function languageOf(preferred: readonly string[]): Language {
  const first = preferred.find((tag) => tag.trim() !== '')?.trim().toLowerCase() ?? '';
  return first === 'zh' || first.startsWith('zh-') || first.startsWith('zh_') ? 'zh' : 'en';
}

function desktopLanguages(): readonly string[] {
  if (typeof navigator === 'undefined') return [];
  return navigator.languages?.length ? navigator.languages : [navigator.language ?? ''];
}

export const language: Language = languageOf(desktopLanguages());

// What the page's lang attribute says, so fonts pick the right glyphs for Chinese text.
export const languageTag: Record<Language, string> = { en: 'en', zh: 'zh-CN' };

// A view's texts in both languages; the Chinese table must have every text the English one has,
// with the same parameters. Answers the table of the window's language.
export function localized<T>(texts: { en: T; zh: NoInfer<T> }): T {
  return texts[language];
}
