// Helpers shared by the rules, statistics and settings pages.

import { ApiError } from "../api";
import { friendlyError } from "../lib/errors";
import { el } from "../ui/dom";
import { closeMenu, openMenu, type MenuItem } from "../ui/menu";
import "./procs.css";

/** A method of a later version answers 404: said calmly instead of as a fault. */
export function failText(err: unknown): string {
  return err instanceof ApiError && err.status === 404 ? "这个版本还没有这项功能" : friendlyError(err);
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
  const menu = el("div", "menu pp-menu");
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
