// Modal questions of the rules, statistics and settings pages: a confirmation and a rate box.
// Each resolves once; Escape and the cancel button resolve as "no".

import { ApiError } from "../api";
import { friendlyError } from "../lib/errors";
import { el } from "../ui/dom";
import { closeMenu, openMenu, type MenuItem } from "../ui/menu";
import { parseRate } from "./procs-model";
import "./procs.css";

let dialogs = 0;

function modal(title: string): { dlg: HTMLDialogElement; body: HTMLDivElement; actions: HTMLDivElement } {
  const dlg = el("dialog", "pp-dlg");
  const head = el("h2", "pp-dlg-title", title);
  head.id = `pp-dlg-${++dialogs}`;
  dlg.setAttribute("aria-labelledby", head.id);
  const body = el("div", "pp-dlg-body");
  const actions = el("div", "pp-dlg-actions");
  dlg.append(head, body, actions);
  document.body.append(dlg);
  return { dlg, body, actions };
}

function button(text: string, cls: string): HTMLButtonElement {
  const b = el("button", `btn btn-sm ${cls}`, text);
  b.type = "button";
  return b;
}

export function confirmDialog(title: string, text: string, ok = "确定"): Promise<boolean> {
  const { dlg, body, actions } = modal(title);
  body.append(el("p", "pp-dlg-text", text));
  const no = button("取消", "btn-ghost");
  const yes = button(ok, "btn-primary");
  actions.append(no, yes);
  return new Promise((resolve) => {
    const done = (v: boolean): void => {
      dlg.close();
      dlg.remove();
      resolve(v);
    };
    no.addEventListener("click", () => done(false));
    yes.addEventListener("click", () => done(true));
    dlg.addEventListener("cancel", (ev) => {
      ev.preventDefault();
      done(false);
    });
    dlg.showModal();
    yes.focus();
  });
}

/** Asks for a KB/s figure; null when cancelled. Only digits pass; the dialog stays open otherwise. */
export function rateDialog(title: string, label: string, initial: number): Promise<number | null> {
  const { dlg, body, actions } = modal(title);
  const input = el("input", "pp-input num");
  input.type = "text";
  input.inputMode = "numeric";
  input.value = String(initial);
  input.setAttribute("aria-label", label);
  const err = el("p", "pp-dlg-error", "");
  err.setAttribute("role", "alert");
  body.append(el("label", "pp-dlg-label", label), input, err);
  const no = button("取消", "btn-ghost");
  const yes = button("确定", "btn-primary");
  actions.append(no, yes);
  return new Promise((resolve) => {
    const done = (v: number | null): void => {
      dlg.close();
      dlg.remove();
      resolve(v);
    };
    const confirm = (): void => {
      const n = parseRate(input.value);
      if (n === null) {
        err.textContent = "请输入 0 或正整数；0 表示不限速。";
        input.focus();
        return;
      }
      done(n);
    };
    no.addEventListener("click", () => done(null));
    yes.addEventListener("click", confirm);
    input.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        confirm();
      }
    });
    dlg.addEventListener("cancel", (ev) => {
      ev.preventDefault();
      done(null);
    });
    dlg.showModal();
    input.select();
  });
}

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
