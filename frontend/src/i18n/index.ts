import { Translator, TRANSLATED_ATTRIBUTES, type MutationLike, type NodeLike } from "./dom";

export { translateText } from "./translate";
export { NO_I18N } from "./dom";

export type Language = "zh" | "en";

const STORAGE_KEY = "velk.language";
const TITLES: Record<Language, string> = { zh: "VELK加速器", en: "VELK Accelerator" };

let language: Language = "zh";
let observer: MutationObserver | null = null;
const translator = new Translator();

// The stored choice; anything but "en" (including a storage that cannot be read) is Chinese.
export function storedLanguage(): Language {
  try {
    return globalThis.localStorage?.getItem(STORAGE_KEY) === "en" ? "en" : "zh";
  } catch {
    return "zh";
  }
}

export function currentLanguage(): Language {
  return language;
}

export function setLanguage(lang: Language, root: Document = document): void {
  language = lang;
  try {
    globalThis.localStorage?.setItem(STORAGE_KEY, lang === "en" ? "en" : "zh-CN");
  } catch {
    // A page without storage still switches; it only forgets the choice.
  }
  observer?.disconnect();
  observer = null;
  const top = root.documentElement as unknown as NodeLike;
  root.documentElement.lang = lang === "en" ? "en" : "zh-CN";
  root.title = TITLES[lang];
  if (lang === "zh") {
    translator.restoreTree(top);
    return;
  }
  translator.translateTree(top);
  const view = root.defaultView ?? globalThis;
  observer = new view.MutationObserver((records, obs) => {
    translator.handle(records as unknown as MutationLike[]);
    // Our own writes queued records of their own; they would only hit the memo check.
    obs.takeRecords();
  });
  observer.observe(root.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: [...TRANSLATED_ATTRIBUTES],
  });
}
