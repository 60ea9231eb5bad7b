// Placeholder until the English rendering lands: stores the choice and marks the document.
export type Language = "en" | "zh";
let current: Language = "zh";
export function setLanguage(lang: Language): void {
  current = lang;
  document.documentElement.lang = lang === "en" ? "en" : "zh-CN";
}
export function currentLanguage(): Language {
  return current;
}
