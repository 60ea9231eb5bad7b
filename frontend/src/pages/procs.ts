// The process-rules page: the running programs, the rules and binding programs to a line,
// to a direct connection or to a block, with a speed limit per program.

import { call, type ProcView, type RuleView } from "../api";
import { hooks, state } from "../state";
import { byId, el, setText } from "../ui/dom";
import type { MenuItem } from "../ui/menu";
import { showPage } from "../ui/shell";
import { toast } from "../ui/toast";
import { numberDialog } from "../ui/dialog";
import { menuButton } from "../ui/menu";
import { failText } from "./procs-dialog";
import { bindPlan, initials, pickTarget, ruleRoute, shownProcs, targetChoices, targetLabel, type ProcSort } from "./procs-model";
import "./procs.css";

const kMenuLines = 12;

/** The user's choices; empty until they pick, so the default line is followed until then. */
let target = "";
let addTarget = "";
let procLimits: Record<string, number> = {};
let procsAvailable = true;

const ruleOf = (name: string): RuleView | undefined =>
  state.rules.find((r) => r.process.toLowerCase() === name.toLowerCase());

function raw(text: string, cls = "addr"): HTMLSpanElement {
  const s = el("span", cls, text);
  s.setAttribute("data-no-i18n", "");
  return s;
}

function icon(name: string): HTMLElement {
  const p = state.procs.find((x) => x.name.toLowerCase() === name.toLowerCase());
  const box = el("span", "picon");
  box.setAttribute("aria-hidden", "true");
  const letters = (): void => {
    box.replaceChildren(raw(initials(name), "picon-text"));
  };
  if (p?.icon) {
    const img = el("img");
    img.alt = "";
    img.src = p.icon;
    img.addEventListener("error", letters, { once: true });
    box.append(img);
  } else letters();
  return box;
}

function fillTargets(select: HTMLSelectElement, chosen: string): void {
  const opts = targetChoices(state.lines).map((c) => {
    const o = el("option", "", c.label);
    o.value = c.value;
    return o;
  });
  select.replaceChildren(...opts);
  select.value = chosen;
}

const currentTarget = (): string => pickTarget(target, state.lines);

function renderTargets(): void {
  fillTargets(byId<HTMLSelectElement>("procs-target"), currentTarget());
  fillTargets(byId<HTMLSelectElement>("procs-add-target"), pickTarget(addTarget || target, state.lines));
}

// Rules are read by several overlapping loads (a page visit, a bind); an answer to an older
// request must not overwrite what a newer one brought.
let rulesAsked = 0;
// Likewise a limit set here is newer than a page load that was already under way.
let limitsSet = 0;

async function reloadRules(): Promise<void> {
  const asked = ++rulesAsked;
  const rules = await call("Rules");
  if (asked !== rulesAsked) return;
  state.rules = rules;
  renderAll();
}

export async function bindProcesses(names: readonly string[], to = currentTarget()): Promise<void> {
  const plan = bindPlan(names, to, state.lines.length);
  if (!plan.ok) {
    toast("还没有线路：先导入线路，再给程序选一条", "bad");
    showPage("lines");
    return;
  }
  try {
    for (const n of plan.names) await call("SetRule", n, to);
    toast(plan.text, "good");
  } catch (e) {
    toast(failText(e), "bad");
  }
  await reloadRules().catch(() => {});
}

async function unbind(name: string): Promise<void> {
  try {
    await call("DelRule", name);
    toast(`已移除 ${name}`);
  } catch (e) {
    toast(failText(e), "bad");
  }
  await reloadRules().catch(() => {});
}

async function limit(name: string): Promise<void> {
  const kbps = await numberDialog(`限制速度 · ${name}`, procLimits[name] ?? 0, "每条连接的速度上限（KB/s，0 表示不限）");
  if (kbps === null) return;
  try {
    await call("SetProcessRate", name, kbps);
    procLimits = { ...procLimits, [name]: kbps };
    limitsSet++;
    toast(kbps > 0 ? `已限速：${name} · ${kbps} KB/s` : `限速已取消：${name}`, "good");
    renderAll();
  } catch (e) {
    toast(failText(e), "bad");
  }
}

function menuFor(name: string): MenuItem[] {
  const items: MenuItem[] = state.lines.slice(0, kMenuLines).map((l) => ({
    label: `绑到 线路 #${l.id}\u3000${l.addr}`,
    raw: true,
    run: () => void bindProcesses([name], String(l.id)),
  }));
  items.push({ label: "绑到 本地直连", run: () => void bindProcesses([name], "direct") });
  items.push({ label: "绑到 阻断（断网）", run: () => void bindProcesses([name], "block") });
  if (ruleOf(name)) items.push({ label: "解除绑定", run: () => void unbind(name) });
  items.push({ label: "限制速度…", run: () => void limit(name) });
  return items;
}

function limitBadge(name: string): HTMLElement | null {
  const kbps = procLimits[name] ?? 0;
  return kbps > 0 ? el("span", "chip chip-sm num", `限速 ${kbps} KB/s`) : null;
}

function title(name: string): HTMLElement {
  const t = el("span", "prow-title");
  t.append(raw(name, "prow-name"));
  const badge = limitBadge(name);
  if (badge) t.append(badge);
  return t;
}

function procRow(p: ProcView): HTMLElement {
  const r = ruleOf(p.name);
  const row = el("div", "prow");
  const text = el("span", "prow-text");
  text.append(title(p.name), el("span", "prow-sub num", `PID ${p.pid}`));
  const bound = el("span", `prow-target${r ? "" : " muted"}`, r ? targetLabel(r.target) : "尚未配置规则");
  const act = el("button", "btn btn-ghost btn-xs", r ? "解除绑定" : "绑定线路");
  act.type = "button";
  act.addEventListener("click", () => void (r ? unbind(p.name) : bindProcesses([p.name])));
  const actions = el("span", "prow-actions");
  actions.append(bound, act, menuButton(() => menuFor(p.name)));
  row.append(icon(p.name), text, actions);
  return row;
}

function ruleRow(r: RuleView): HTMLElement {
  const route = ruleRoute(r.target, state.lines);
  const row = el("div", "prow");
  const text = el("span", "prow-text");
  text.append(title(r.process));
  const sub = el("span", "prow-sub");
  sub.append(el("span", `route route-${r.target === "block" ? "block" : r.target === "direct" ? "direct" : "line"}`, route.route));
  sub.append(" ", route.raw ? raw(route.detail) : el("span", "muted", route.detail));
  text.append(sub);
  const pick = el("select", "text-input text-input-sm");
  pick.setAttribute("aria-label", `目标：${r.process}`);
  fillTargets(pick, r.target);
  if (pick.value !== r.target) {
    const gone = el("option", "", targetLabel(r.target));
    gone.value = r.target;
    pick.prepend(gone);
    pick.value = r.target;
  }
  pick.addEventListener("change", () => void bindProcesses([r.process], pick.value));
  const del = el("button", "btn btn-ghost btn-xs", "移除");
  del.type = "button";
  del.setAttribute("aria-label", `移除 ${r.process}`);
  del.addEventListener("click", () => void unbind(r.process));
  const actions = el("span", "prow-actions");
  actions.append(pick, del, menuButton(() => menuFor(r.process)));
  row.append(icon(r.process), text, actions);
  return row;
}

function renderAll(): void {
  const page = byId("page-procs");
  if (!page.dataset["bound"]) return;
  renderTargets();
  const listen = state.status?.listen ?? "";
  setText(byId("procs-listen-addr"), listen || "—");

  const shown = shownProcs(state.procs, {
    search: byId<HTMLInputElement>("procs-search").value,
    sort: byId<HTMLSelectElement>("procs-sort").value as ProcSort,
    boundOnly: byId<HTMLInputElement>("procs-bound").checked,
    bound: (n) => ruleOf(n) !== undefined,
  });
  byId("procs-list").replaceChildren(...shown.map(procRow));
  setText(byId("procs-count"), procsAvailable ? `${shown.length} 个程序` : "");
  setText(byId("procs-empty"), procsAvailable ? "没有符合条件的程序" : "这个版本还不能列出运行中的程序；可以在上面按程序名添加规则，或把程序拖进窗口");
  byId("procs-empty").hidden = shown.length > 0;

  const rules = [...state.rules].sort((a, b) => a.process.localeCompare(b.process, undefined, { sensitivity: "base" }));
  byId("rules-list").replaceChildren(...rules.map(ruleRow));
  setText(byId("rules-count"), String(rules.length));
  byId("rules-empty").hidden = rules.length > 0;
}

async function reloadPage(): Promise<void> {
  const asked = ++rulesAsked;
  const limitsBefore = limitsSet;
  const [rules, procs, limits] = await Promise.allSettled([call("Rules"), call("Processes"), call("RateLimits")]);
  if (rules.status === "fulfilled" && asked === rulesAsked) state.rules = rules.value;
  if (procs.status === "fulfilled") {
    state.procs = procs.value;
    procsAvailable = true;
  } else procsAvailable = false;
  if (limits.status === "fulfilled" && limitsBefore === limitsSet) procLimits = limits.value.proc;
  renderAll();
}

async function pickExe(): Promise<void> {
  try {
    const names = await call("PickExe");
    if (names.length > 0) await bindProcesses(names);
  } catch (e) {
    toast(failText(e), "bad");
  }
}

function bind(): void {
  const page = byId("page-procs");
  page.dataset["bound"] = "1";
  byId("procs-search").addEventListener("input", renderAll);
  byId("procs-sort").addEventListener("change", renderAll);
  byId("procs-bound").addEventListener("change", renderAll);
  byId<HTMLSelectElement>("procs-target").addEventListener("change", (ev) => {
    target = (ev.target as HTMLSelectElement).value;
  });
  byId<HTMLSelectElement>("procs-add-target").addEventListener("change", (ev) => {
    addTarget = (ev.target as HTMLSelectElement).value;
  });
  byId("procs-pick").addEventListener("click", () => void pickExe());
  byId<HTMLFormElement>("procs-add-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const input = byId<HTMLInputElement>("procs-add-name");
    const name = input.value.trim();
    if (name === "") {
      toast("先填写程序名，例如 chrome.exe");
      input.focus();
      return;
    }
    void bindProcesses([name], byId<HTMLSelectElement>("procs-add-target").value).then(() => {
      if (ruleOf(name)) input.value = "";
    });
  });
  hooks.pageShown.push((p) => {
    if (p === "procs") void reloadPage();
  });
  hooks.linesChanged.push(renderAll);
  hooks.procsDropped = (names) => void bindProcesses(names);
  renderAll();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bind);
else bind();
