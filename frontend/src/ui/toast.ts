import { ToastGate, kToastMax } from "../lib/toasts";
import { byId, el } from "./dom";

export type ToastKind = "good" | "bad" | "plain";

const gate = new ToastGate();
const kBadMs = 4500;
const kPlainMs = 2400;
const kFadeMs = 300;

function dismiss(t: HTMLElement): void {
  if (t.classList.contains("out")) return;
  t.classList.add("out");
  window.setTimeout(() => t.remove(), kFadeMs);
}

export function toast(text: string, kind: ToastKind = "plain"): void {
  if (!gate.admit(text, Date.now())) return;
  const box = byId("toasts");
  const live = Array.from(box.children).filter((c) => !c.classList.contains("out"));
  for (let i = 0; i <= live.length - kToastMax; i++) {
    const old = live[i];
    if (old) dismiss(old as HTMLElement);
  }
  const t = el("div", `toast toast-${kind}`, text);
  t.setAttribute("role", kind === "bad" ? "alert" : "status");
  box.append(t);
  window.setTimeout(() => dismiss(t), kind === "bad" ? kBadMs : kPlainMs);
}
