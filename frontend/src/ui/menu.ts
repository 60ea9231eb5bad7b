// Pop-up menus of buttons: arrow keys move, Escape or a click elsewhere closes.

import { el } from "./dom";

export interface MenuItem {
  label: string;
  /** Shown as is, never translated (addresses). */
  raw?: boolean;
  current?: boolean;
  run: () => void;
}

let closeOpen: (() => void) | null = null;

export function closeMenu(): void {
  closeOpen?.();
}

/** Opens `items` in `menu` (a [role=menu] element placed next to `anchor`). */
export function openMenu(anchor: HTMLElement, menu: HTMLElement, items: MenuItem[]): void {
  closeMenu();
  menu.replaceChildren(
    ...items.map((it) => {
      const b = el("button", `menu-item${it.current ? " current" : ""}`, it.label);
      b.type = "button";
      b.setAttribute("role", "menuitem");
      if (it.raw) b.setAttribute("data-no-i18n", "");
      b.addEventListener("click", () => {
        closeMenu();
        it.run();
      });
      return b;
    }),
  );
  menu.hidden = false;
  anchor.setAttribute("aria-expanded", "true");
  const buttons = (): HTMLButtonElement[] => Array.from(menu.querySelectorAll("button"));
  buttons()[0]?.focus();

  const onKey = (ev: KeyboardEvent): void => {
    const list = buttons();
    const i = list.indexOf(document.activeElement as HTMLButtonElement);
    if (ev.key === "Escape") {
      ev.preventDefault();
      closeMenu();
      anchor.focus();
    } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      const step = ev.key === "ArrowDown" ? 1 : -1;
      list[(i + step + list.length) % list.length]?.focus();
    } else if (ev.key === "Tab") {
      closeMenu();
    }
  };
  const onDown = (ev: MouseEvent): void => {
    const t = ev.target as Node;
    if (!menu.contains(t) && !anchor.contains(t)) closeMenu();
  };
  menu.addEventListener("keydown", onKey);
  document.addEventListener("mousedown", onDown, true);
  closeOpen = () => {
    closeOpen = null;
    menu.hidden = true;
    anchor.setAttribute("aria-expanded", "false");
    menu.removeEventListener("keydown", onKey);
    document.removeEventListener("mousedown", onDown, true);
  };
}

/**
 * A "⋯" button with its menu. The menu is placed against the window, so the scrolling list
 * it sits in cannot clip it.
 */
export function menuButton(items: () => MenuItem[]): HTMLElement {
  const wrap = el("span", "row-menu-wrap");
  const b = el("button", "icon-btn", "⋯");
  b.type = "button";
  b.title = "更多操作";
  b.setAttribute("aria-label", "更多操作");
  b.setAttribute("aria-haspopup", "menu");
  const menu = el("div", "menu menu-float");
  menu.setAttribute("role", "menu");
  menu.hidden = true;
  b.addEventListener("click", () => {
    if (!menu.hidden) {
      closeMenu();
      return;
    }
    openMenu(b, menu, items());
    const r = b.getBoundingClientRect();
    const below = window.innerHeight - r.bottom;
    menu.style.right = `${Math.max(8, window.innerWidth - r.right)}px`;
    if (below < menu.offsetHeight + 8 && r.top > below) {
      menu.style.top = "";
      menu.style.bottom = `${window.innerHeight - r.top + 4}px`;
    } else {
      menu.style.bottom = "";
      menu.style.top = `${r.bottom + 4}px`;
    }
  });
  wrap.append(b, menu);
  return wrap;
}
