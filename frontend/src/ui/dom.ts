// Small DOM helpers. Text always goes in as text, never as markup.

export function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const e = document.getElementById(id);
  if (!e) throw new Error(`missing #${id}`);
  return e as T;
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  cls?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** Sets text only when it changed, so observers and highlights see real changes only. */
export function setText(e: Element, text: string): boolean {
  if (e.textContent === text) return false;
  e.textContent = text;
  return true;
}

/** Replays a CSS animation class on `e`. */
export function flash(e: Element, cls = "flash"): void {
  e.classList.remove(cls);
  void (e as HTMLElement).offsetWidth;
  e.classList.add(cls);
}
