// Modal dialogs of every page: a frame with title, body and buttons on a native <dialog>, which
// traps focus and closes on Escape unless the dialog is locked.

import { parseRate } from "../lib/format";
import { el } from "./dom";
import "./dialog.css";

export interface Dialog {
  root: HTMLDialogElement;
  body: HTMLElement;
  foot: HTMLElement;
  /** While set, Escape and the close button do nothing (a deployment runs). */
  locked: boolean;
  close(): void;
  button(label: string, kind: "primary" | "ghost" | "danger", run: () => void): HTMLButtonElement;
}

let dialogs = 0;

export function openDialog(title: string, wide = false, onClose?: () => void): Dialog {
  const root = el("dialog", `dlg${wide ? " dlg-wide" : ""}`);
  const head = el("div", "dlg-head");
  const h = el("h2", "", title);
  h.id = `dlg-${++dialogs}`;
  root.setAttribute("aria-labelledby", h.id);
  const x = el("button", "btn btn-ghost btn-xs dlg-x", "×");
  x.type = "button";
  x.title = "关闭";
  x.setAttribute("aria-label", "关闭");
  head.append(h, x);
  const body = el("div", "dlg-body");
  const foot = el("div", "dlg-foot");
  root.append(head, body, foot);
  document.body.append(root);
  const d: Dialog = {
    root,
    body,
    foot,
    locked: false,
    close() {
      if (d.locked || !root.isConnected) return;
      root.close();
      root.remove();
      onClose?.();
    },
    button(label, kind, run) {
      const b = el("button", `btn btn-sm ${kind === "primary" ? "btn-primary" : kind === "danger" ? "btn-danger" : "btn-ghost"}`, label);
      b.type = "button";
      b.addEventListener("click", run);
      foot.append(b);
      return b;
    },
  };
  x.addEventListener("click", () => d.close());
  root.addEventListener("cancel", (ev) => {
    ev.preventDefault();
    d.close();
  });
  root.showModal();
  return d;
}

/** A labelled input row inside a dialog body. */
export function field(label: string, input: HTMLElement, cls = ""): HTMLLabelElement {
  const row = el("label", `dlg-field ${cls}`);
  row.append(el("span", "dlg-field-label", label), input);
  return row;
}

export function input(value = "", placeholder = "", type = "text"): HTMLInputElement {
  const i = el("input", "text-input");
  i.type = type;
  i.value = value;
  if (placeholder) i.placeholder = placeholder;
  i.spellcheck = false;
  return i;
}

/** Resolves true only for the confirming button; a destructive confirmation is drawn as such. */
export function confirmDialog(
  title: string,
  text: string,
  ok = "确定",
  kind: "primary" | "danger" = "danger",
): Promise<boolean> {
  return new Promise((resolve) => {
    let answer = false;
    const d = openDialog(title, false, () => resolve(answer));
    d.body.append(el("p", "dlg-text", text));
    d.button("取消", "ghost", () => d.close());
    const b = d.button(ok, kind, () => {
      answer = true;
      d.close();
    });
    b.focus();
  });
}

/** Asks for a rate in KB/s; resolves null when cancelled. Bad input keeps the dialog open. */
export function numberDialog(title: string, initial: number, label = "KB/s（0 表示不限速）"): Promise<number | null> {
  return new Promise((resolve) => {
    let answer: number | null = null;
    const d = openDialog(title, false, () => resolve(answer));
    const box = input(String(initial), "0", "text");
    box.inputMode = "numeric";
    const err = el("p", "dlg-error");
    err.setAttribute("role", "alert");
    err.hidden = true;
    d.body.append(field(label, box), err);
    const submit = (): void => {
      const n = parseRate(box.value);
      if (n === null) {
        err.textContent = "请输入 0 或正整数；0 表示不限速。";
        err.hidden = false;
        box.focus();
        return;
      }
      answer = n;
      d.close();
    };
    box.addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") {
        ev.preventDefault();
        submit();
      }
    });
    d.button("取消", "ghost", () => d.close());
    d.button("确定", "primary", submit);
    box.select();
  });
}
