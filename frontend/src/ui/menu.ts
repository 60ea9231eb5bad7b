// Pop-up menus of buttons: arrow keys move, Escape or a click elsewhere closes.

import { el } from "./dom";
import { placeMenu } from "./place";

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

export interface MenuAt {
  /** A pointer position (a context menu) instead of below or above `anchor`. */
  x?: number;
  y?: number;
  /** "end": the menu's right edge lines up with the anchor's. */
  align?: "start" | "end";
}

/**
 * Puts an open menu inside the window, against the window itself so that no scrolling list
 * around it can clip it; with too little room it scrolls.
 */
function place(anchor: HTMLElement, menu: HTMLElement, at: MenuAt): void {
  menu.classList.add("menu-float");
  menu.style.removeProperty("--menu-room");
  menu.style.left = "0px";
  menu.style.top = "0px";
  menu.style.right = "";
  menu.style.bottom = "";
  const r = anchor.getBoundingClientRect();
  const box =
    at.x !== undefined && at.y !== undefined
      ? { left: at.x, right: at.x, top: at.y, bottom: at.y }
      : { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  const p = placeMenu(
    box,
    { width: menu.offsetWidth, height: menu.offsetHeight },
    { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight },
    at.align ?? "start",
  );
  menu.style.setProperty("--menu-room", `${p.maxHeight}px`);
  menu.style.left = `${p.left}px`;
  menu.style.top = `${p.top}px`;
}

/** Opens `items` in `menu` (a [role=menu] element placed next to `anchor`, or at a pointer). */
export function openMenu(anchor: HTMLElement, menu: HTMLElement, items: MenuItem[], at: MenuAt = {}): void {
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
  place(anchor, menu, at);
  anchor.setAttribute("aria-expanded", "true");
  const buttons = (): HTMLButtonElement[] => Array.from(menu.querySelectorAll("button"));
  buttons()[0]?.focus({ preventScroll: true });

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
  // Placed against the window, the menu would stay put while its anchor moves away.
  const onScroll = (ev: Event): void => {
    if (!(ev.target instanceof Node && menu.contains(ev.target))) closeMenu();
  };
  const onResize = (): void => closeMenu();
  menu.addEventListener("keydown", onKey);
  document.addEventListener("mousedown", onDown, true);
  document.addEventListener("scroll", onScroll, true);
  window.addEventListener("resize", onResize);
  closeOpen = () => {
    closeOpen = null;
    menu.hidden = true;
    anchor.setAttribute("aria-expanded", "false");
    menu.removeEventListener("keydown", onKey);
    document.removeEventListener("mousedown", onDown, true);
    document.removeEventListener("scroll", onScroll, true);
    window.removeEventListener("resize", onResize);
  };
}

/** A "⋯" button with its menu. */
export function menuButton(items: () => MenuItem[]): HTMLElement {
  const wrap = el("span", "row-menu-wrap");
  const b = el("button", "icon-btn", "⋯");
  b.type = "button";
  b.title = "更多操作";
  b.setAttribute("aria-label", "更多操作");
  b.setAttribute("aria-haspopup", "menu");
  const menu = el("div", "menu");
  menu.setAttribute("role", "menu");
  menu.hidden = true;
  b.addEventListener("click", () => {
    if (!menu.hidden) {
      closeMenu();
      return;
    }
    openMenu(b, menu, items(), { align: "end" });
  });
  wrap.append(b, menu);
  return wrap;
}
