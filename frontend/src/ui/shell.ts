// The frame: navigation between pages, the theme and the language.

import { currentLanguage, setLanguage } from "../i18n";
import { hooks, state, type Page } from "../state";
import { byId } from "./dom";

export const kLanguageKey = "velk.language";
export const kThemeKey = "velk.theme";
export const kGuideKey = "velk.guide";
export const kPageKey = "velk.page";

export type Theme = "dark" | "light";

export function remember(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage may be off; the choice then lasts for this page only
  }
}

export function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function forget(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // nothing stored then
  }
}

export function showPage(p: Page): void {
  state.page = p;
  for (const sec of document.querySelectorAll<HTMLElement>(".page")) {
    sec.hidden = sec.id !== `page-${p}`;
  }
  for (const b of document.querySelectorAll<HTMLElement>(".nav")) {
    if (b.dataset["page"] === p) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  byId("app").querySelector(".pages")?.scrollTo(0, 0);
  for (const h of hooks.pageShown) h(p);
}

export function applyTheme(t: Theme): void {
  document.documentElement.dataset["theme"] = t;
  byId("tb-theme").textContent = t === "dark" ? "夜间" : "日间";
  byId("theme-dark").setAttribute("aria-pressed", String(t === "dark"));
  byId("theme-light").setAttribute("aria-pressed", String(t === "light"));
}

export function setTheme(t: Theme): void {
  remember(kThemeKey, t);
  applyTheme(t);
}

export function currentTheme(): Theme {
  return document.documentElement.dataset["theme"] === "light" ? "light" : "dark";
}

export function chooseLanguage(lang: "en" | "zh"): void {
  remember(kLanguageKey, lang === "en" ? "en" : "zh-CN");
  document.title = lang === "en" ? "VELK Accelerator" : "VELK加速器";
  setLanguage(lang);
  byId("lang-zh").setAttribute("aria-pressed", String(lang === "zh"));
  byId("lang-en").setAttribute("aria-pressed", String(lang === "en"));
}

export function bindShell(): void {
  for (const b of document.querySelectorAll<HTMLElement>(".nav")) {
    b.addEventListener("click", () => showPage(b.dataset["page"] as Page));
  }
  byId("tb-theme").addEventListener("click", () => setTheme(currentTheme() === "dark" ? "light" : "dark"));
  byId("theme-dark").addEventListener("click", () => setTheme("dark"));
  byId("theme-light").addEventListener("click", () => setTheme("light"));
  byId("lang-zh").addEventListener("click", () => chooseLanguage("zh"));
  byId("lang-en").addEventListener("click", () => chooseLanguage("en"));
}

/** Theme and language as stored; Chinese and the dark theme by default. */
export function applyStoredLook(): void {
  applyTheme(stored(kThemeKey) === "light" ? "light" : "dark");
  const lang = stored(kLanguageKey) === "en" ? "en" : "zh";
  if (lang !== currentLanguage() || lang === "en") chooseLanguage(lang);
}
