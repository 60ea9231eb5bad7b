// The line pool page: import, validation, benchmark, the list with its cards, menus and drag
// reordering, and the dialogs that work on lines.

import { call, type LineState, type LineView } from "../api";
import { friendlyError } from "../lib/errors";
import { latencyClass } from "../lib/format";
import { regionName } from "../lib/regions";
import { benchLogLine, benchToast, importSummary, singleValidationText, subscriptionForLog, validationSummary } from "../lib/summary";
import { hooks, state } from "../state";
import { renderLines } from "../ui/dashboard";
import { byId, el } from "../ui/dom";
import { log } from "../ui/log";
import { openMenu, type MenuAt, type MenuItem } from "../ui/menu";
import { toast } from "../ui/toast";
import { confirmDialog, numberDialog } from "../ui/dialog";
import { deployDialog, detailsDialog, editDialog, shareDialog } from "./lines-dialogs";
import { flag } from "./lines-flag";
import {
  afterDeletion, deletionOrder, filterActive, renumbered, swapped, groups, highlight, kTypeNames, lineState, linesJSON, reorder, shownLines,
  stateText,
  type LineFilter, type SortMode,
} from "./lines-logic";
import "./lines.css";

const kRecentErrorS = 60;
const filter: LineFilter = { search: "", group: "", sort: "pool" };
let subTouched = false;
let benchBusy = false;
let subBusy = false;

/** New lines from a call that answers with the list; the shell's watchers see them too. */
export function applyLines(list: LineView[]): void {
  state.lines = list;
  renderLines();
  for (const h of hooks.linesChanged) h();
}

export async function reloadLines(): Promise<void> {
  applyLines(await call("Lines"));
}

async function reloadRules(): Promise<void> {
  state.rules = await call("Rules");
}

function shown(): LineView[] {
  return shownLines(state.lines, filter);
}

/** The shown lines when a filter narrows them, otherwise null (meaning all). */
function filteredIds(): number[] | null {
  return filterActive(filter) ? shown().map((l) => l.id) : null;
}

export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    toast("复制失败", "bad");
    return false;
  }
}

// Import ---------------------------------------------------------------------------------------

function setPanel(open: boolean): void {
  byId("lp-import").hidden = !open;
  byId("lp-add").setAttribute("aria-expanded", String(open));
  if (open) byId("lp-text").focus();
}

export async function importText(text: string, source: string): Promise<void> {
  const box = byId<HTMLTextAreaElement>("lp-text");
  if (!text.trim()) {
    toast("先粘贴线路，一行一条", "bad");
    return;
  }
  if (state.busy.import) return;
  state.busy.import = true;
  const go = byId<HTMLButtonElement>("lp-import-go");
  go.disabled = true;
  try {
    const r = await call("AddLines", text);
    const s = importSummary(r);
    toast(s.text, s.good ? "good" : "plain");
    log(`${source}：${s.text}`, s.good ? "good" : "plain");
    if (r.bad > 0) {
      toast("部分线路未导入：原文已保留，请修正格式错误的行后重试", "bad");
    } else if (r.added > 0) {
      box.value = "";
      setPanel(false);
    }
    await reloadLines();
  } catch (e) {
    toast(friendlyError(e), "bad");
  } finally {
    state.busy.import = false;
    go.disabled = false;
  }
}

async function pullSubscription(): Promise<void> {
  const url = byId<HTMLInputElement>("lp-sub").value.trim();
  if (!url) {
    toast("请先粘贴订阅链接", "bad");
    return;
  }
  if (subBusy) return;
  subBusy = true;
  const b = byId<HTMLButtonElement>("lp-sub-go");
  b.disabled = true;
  b.textContent = "拉取中…";
  try {
    const s = importSummary(await call("ImportSubscription", url));
    toast(`订阅${s.text}`, s.good ? "good" : "plain");
    log(`${subscriptionForLog(url)}：${s.text}`, s.good ? "good" : "plain");
    await reloadLines();
  } catch (e) {
    const text = `订阅拉取失败：${friendlyError(e)}`;
    toast(text, "bad");
    log(text, "bad");
  } finally {
    subBusy = false;
    b.disabled = false;
    b.textContent = "拉取订阅";
  }
}

// Validation and benchmark -----------------------------------------------------------------------

async function validate(): Promise<void> {
  if (state.busy.validate) return;
  if (state.lines.length === 0) {
    toast("还没有线路可验证");
    return;
  }
  const ids = filteredIds();
  state.busy.validate = true;
  const b = byId<HTMLButtonElement>("lp-validate");
  b.disabled = true;
  b.textContent = "验证中…";
  toast(ids ? `正在验证 ${ids.length} 条线路…` : "正在验证全部线路…");
  try {
    applyLines(ids ? await call("ValidateIDs", ids) : await call("ValidateAll"));
    const s = validationSummary(await call("LastValidation"));
    const scope = ids ? `（筛选出的 ${ids.length} 条）` : "（全部线路）";
    toast(s.text, s.bad ? "bad" : "good");
    log(s.text + scope, s.bad ? "bad" : "good");
  } catch (e) {
    toast(friendlyError(e), "bad");
  } finally {
    state.busy.validate = false;
    b.disabled = false;
    b.textContent = "验证全部";
  }
}

async function validateOne(id: number): Promise<void> {
  if (state.busy.validate) return;
  state.busy.validate = true;
  toast(`正在验证线路 #${id}…`);
  try {
    applyLines(await call("ValidateOne", id));
    const o = await call("LastValidation");
    const text = singleValidationText(id, o);
    toast(text, o.ok > 0 ? "good" : "bad");
    log(text, o.ok > 0 ? "good" : "bad");
  } catch (e) {
    toast(friendlyError(e), "bad");
  } finally {
    state.busy.validate = false;
  }
}

async function bench(): Promise<void> {
  if (benchBusy) return;
  const ids = filteredIds() ?? state.lines.map((l) => l.id);
  if (ids.length === 0) {
    toast("没有可测速的线路");
    return;
  }
  benchBusy = true;
  const b = byId<HTMLButtonElement>("lp-bench");
  b.disabled = true;
  toast(`正在对 ${ids.length} 条线路各测 3 次…`);
  try {
    const results = await call("BenchLines", ids, 3);
    for (const r of results) {
      const line = benchLogLine(r);
      log(line.text, line.bad ? "bad" : "plain");
    }
    const t = benchToast(results);
    toast(t.text, t.bad ? "bad" : "good");
    await reloadLines();
  } catch (e) {
    toast(`测速失败：${friendlyError(e)}`, "bad");
  } finally {
    benchBusy = false;
    b.disabled = false;
  }
}

// Deletion -------------------------------------------------------------------------------------

async function deleteLines(ids: number[], verb: "删除" | "清理"): Promise<void> {
  if (ids.length === 0) return;
  const lines = state.lines.filter((l) => ids.includes(l.id));
  const title = ids.length === 1 ? `${verb}线路 #${ids[0]}` : `${verb} ${ids.length} 条线路`;
  const names = lines.map((l) => l.addr).slice(0, 6).join("、") + (lines.length > 6 ? " 等" : "");
  const ok = await confirmDialog(title, `${names}\n绑定到这些线路的进程规则也会一并移除。`, verb);
  if (!ok) return;
  const failed: number[] = [];
  const done: number[] = [];
  for (const id of deletionOrder(ids)) {
    try {
      await call("DeleteLine", id);
      done.push(id);
    } catch {
      failed.push(id);
    }
  }
  // The pool closed up behind each deletion; the selection follows its lines.
  const kept = afterDeletion([...state.selected, ...failed], done);
  state.selected = new Set(kept);
  if (done.length > 0) toast(`已删除 ${done.length} 条线路`, "good");
  if (failed.length > 0) {
    const now = afterDeletion(failed, done).sort((a, b) => a - b);
    toast(`删除失败：线路 ${now.map((i) => `#${i}`).join("、")} 仍保留，可重试`, "bad");
  }
  await Promise.allSettled([reloadLines(), reloadRules()]);
}

function cleanUnhealthy(): void {
  const ids = shown().filter((l) => !l.healthy).map((l) => l.id);
  if (ids.length === 0) {
    toast("没有异常线路");
    return;
  }
  void deleteLines(ids, "清理");
}

// Cards ----------------------------------------------------------------------------------------

function detail(label: string, value?: string, raw = false): HTMLElement {
  const d = el("span", "lp-detail");
  if (value === undefined) {
    d.textContent = label;
    return d;
  }
  d.append(el("span", "muted", label + " "));
  const v = el("span", "lp-detail-value", value);
  if (raw) v.setAttribute("data-no-i18n", "");
  d.append(v);
  return d;
}

const kBadgeTone: Record<LineState, string> = { ok: "good", cooldown: "mid", retry: "mid", expired: "bad", failed: "bad" };

function badge(l: LineView): HTMLElement {
  return el("span", `lp-badge lp-badge-${kBadgeTone[lineState(l)]}`, stateText(l));
}

function curve(history: readonly number[]): SVGSVGElement | null {
  if (history.length < 2) return null;
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", "0 0 100 24");
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("class", "lp-curve");
  svg.setAttribute("aria-hidden", "true");
  const max = Math.max(...history, 1);
  const pts = history.map((v, i) => `${((i / (history.length - 1)) * 100).toFixed(1)},${(22 - (v / max) * 20).toFixed(1)}`);
  const p = document.createElementNS(ns, "polyline");
  p.setAttribute("points", pts.join(" "));
  svg.append(p);
  return svg;
}

function card(l: LineView): HTMLLIElement {
  const li = el("li", `lp-card${l.default ? " lp-default" : ""}${state.selected.has(l.id) ? " lp-selected" : ""}`);
  li.dataset["id"] = String(l.id);
  li.draggable = true;

  const box = el("input", "lp-check");
  box.type = "checkbox";
  box.checked = state.selected.has(l.id);
  box.setAttribute("aria-label", `选择线路 #${l.id}`);
  box.addEventListener("change", () => {
    if (box.checked) state.selected.add(l.id);
    else state.selected.delete(l.id);
    li.classList.toggle("lp-selected", box.checked);
    renderSelection();
  });

  const main = el("div", "lp-main");
  const top = el("div", "lp-top");
  top.append(el("span", `lp-id num${l.default ? " lp-id-default" : ""}`, `#${l.id}`), flag(l.country));
  const addr = el("span", "lp-addr");
  addr.setAttribute("data-no-i18n", "");
  const hl = highlight(l.addr, filter.search);
  if (hl) addr.append(hl[0], el("mark", "", hl[1]), hl[2]);
  else addr.textContent = l.addr;
  top.append(addr);
  if (l.label) {
    const lab = el("span", "lp-label", l.label);
    lab.setAttribute("data-no-i18n", "");
    top.append(lab);
  }
  top.append(badge(l));

  const details = el("div", "lp-details");
  if (l.default) details.append(el("span", "lp-detail lp-accent", "默认线路"));
  const use = el("span", "lp-detail lp-accent", `在用 ${state.inUse.get(l.id) ?? 0}`);
  use.dataset["inuseLine"] = String(l.id);
  use.hidden = (state.inUse.get(l.id) ?? 0) === 0;
  details.append(use);
  if (l.latency > 0) details.append(el("span", `lp-detail num lat-${latencyClass(l.latency)}`, `${l.latency}ms`));
  details.append(el("span", "lp-detail lp-type", kTypeNames[l.type].toUpperCase()));
  const region = regionName(l.country);
  if (region) details.append(detail("地区", region));
  if (l.egress_ip && l.egress_ip !== l.ip) details.append(detail("出口", l.egress_ip, true));
  if (l.account) details.append(detail("账号", l.account, true));
  if (l.password) details.append(detail("密码", "已设置"));
  if (l.end_time) details.append(detail("到期", l.end_time, true));
  if (l.insecure) details.append(detail("跳过证书校验"));
  if (l.pin) details.append(detail("证书指纹", l.pin, true));
  if (l.fails > 0) details.append(el("span", "lp-detail lat-bad", `失败 ${l.fails} 次`));
  main.append(top, details);
  if (l.last_err && (!l.healthy || l.err_ago <= kRecentErrorS)) {
    const err = el("div", "lp-err", l.last_err);
    err.setAttribute("data-no-i18n", "");
    main.append(err);
  }

  const side = el("div", "lp-side");
  const c = curve(l.history);
  if (c) side.append(c);
  const edit = el("button", "btn btn-ghost btn-xs", "编辑");
  edit.type = "button";
  edit.addEventListener("click", () => editDialog(l));
  const del = el("button", "btn btn-ghost btn-xs lp-danger", "删除");
  del.type = "button";
  del.addEventListener("click", () => void deleteLines([l.id], "删除"));
  const more = el("button", "btn btn-ghost btn-xs", "更多");
  more.type = "button";
  more.setAttribute("aria-haspopup", "menu");
  more.setAttribute("aria-expanded", "false");
  more.addEventListener("click", () => lineMenu(l, more, { align: "end" }));
  side.append(edit, del, more);

  li.append(box, main, side);
  li.addEventListener("contextmenu", (ev) => {
    ev.preventDefault();
    lineMenu(l, more, { x: ev.clientX, y: ev.clientY });
  });
  return li;
}

function lineMenu(l: LineView, anchor: HTMLElement, at: MenuAt): void {
  const sel = state.lines.filter((s) => state.selected.has(s.id));
  const many = sel.length > 0;
  const items: MenuItem[] = [
    {
      label: many ? `复制选中 ${sel.length} 条为 JSON` : "复制为 JSON",
      run: () => void copyText(linesJSON(many ? sel : [l], many)).then((ok) => ok && toast("已复制")),
    },
    { label: "编辑名称 / 地区 / 地址…", run: () => editDialog(l) },
    { label: many ? "分享 / 导出选中线路…" : "分享 / 导出这条线路…", run: () => shareDialog(many ? sel.map((s) => s.id) : [l.id]) },
    { label: "查看详情", run: () => detailsDialog(l) },
    { label: "复制地址", run: () => void copyText(l.addr).then((ok) => ok && toast("已复制")) },
    { label: "重新验证", run: () => void validateOne(l.id) },
    l.default
      ? { label: "取消默认线路", run: () => void guarded(call("SetDefaultLine", 0)) }
      : { label: "设为默认线路", run: () => void guarded(call("SetDefaultLine", l.id)) },
    {
      label: "设置线路限速",
      run: () => void setRate(l.id),
    },
    { label: "上移一位", run: () => void move(swapped(poolIds(), l.id, -1), call("MoveLine", l.id, -1)) },
    { label: "下移一位", run: () => void move(swapped(poolIds(), l.id, 1), call("MoveLine", l.id, 1)) },
    { label: "删除线路", run: () => void deleteLines([l.id], "删除") },
  ];
  openMenu(anchor, byId("lp-menu"), items, at);
}

async function setRate(id: number): Promise<void> {
  const current = (await call("RateLimits").catch(() => null))?.line[String(id)] ?? 0;
  const n = await numberDialog(`线路 #${id} 限速`, current);
  if (n === null) return;
  try {
    await call("SetLineRate", id, n);
    toast(n === 0 ? `线路 #${id} 已取消限速` : `线路 #${id} 限速 ${n} KB/s`, "good");
  } catch (e) {
    toast(friendlyError(e), "bad");
  }
}

function poolIds(): number[] {
  return state.lines.map((l) => l.id);
}

/** Line numbers are positions: the selection follows its lines to their new places. */
async function move(order: number[], p: Promise<LineView[]>): Promise<void> {
  try {
    const next = await p;
    state.selected = new Set(renumbered(state.selected, order));
    applyLines(next);
  } catch (e) {
    toast(friendlyError(e), "bad");
  }
}

async function guarded(p: Promise<LineView[]>): Promise<void> {
  try {
    applyLines(await p);
  } catch (e) {
    toast(friendlyError(e), "bad");
  }
}

function renderSelection(): void {
  // Lines that went away leave the selection.
  const ids = new Set(state.lines.map((l) => l.id));
  for (const id of state.selected) if (!ids.has(id)) state.selected.delete(id);
  byId("lp-sel-count").textContent = String(state.selected.size);
  byId("lp-del-sel").hidden = state.selected.size === 0;
}

function renderGroups(): void {
  const sel = byId<HTMLSelectElement>("lp-group");
  const names = groups(state.lines);
  if (filter.group && !names.includes(filter.group)) filter.group = "";
  const opts = [el("option", "", "全部分组"), ...names.map((n) => {
    const o = el("option", "", n);
    o.setAttribute("data-no-i18n", "");
    return o;
  })];
  opts[0]!.value = "";
  for (const [i, n] of names.entries()) opts[i + 1]!.value = n;
  sel.replaceChildren(...opts);
  sel.value = filter.group;
}

function render(): void {
  renderGroups();
  renderSelection();
  const list = shown();
  byId("lp-list").replaceChildren(...list.map(card));
  byId("lp-count").textContent = `${list.length} 条`;
  byId("lp-empty").hidden = state.lines.length > 0;
  const sub = byId<HTMLInputElement>("lp-sub");
  if (!subTouched && sub.value === "" && state.switches.subscription) sub.value = state.switches.subscription;
}

// Drag reordering ------------------------------------------------------------------------------

function bindDrag(): void {
  const list = byId("lp-list");
  let dragged: number | null = null;
  const idOf = (t: EventTarget | null): number | null => {
    const li = (t as HTMLElement | null)?.closest?.<HTMLElement>(".lp-card");
    return li ? Number(li.dataset["id"]) : null;
  };
  list.addEventListener("dragstart", (ev) => {
    dragged = idOf(ev.target);
    if (dragged === null) return;
    if (filterActive(filter)) {
      ev.preventDefault();
      dragged = null;
      toast("请先清除筛选再拖拽排序");
      return;
    }
    ev.dataTransfer?.setData("text/x-velk-line", String(dragged));
    if (ev.dataTransfer) ev.dataTransfer.effectAllowed = "move";
  });
  let over: HTMLElement | null = null;
  const mark = (e: HTMLElement | null): void => {
    over?.classList.remove("lp-drop");
    over = e;
    over?.classList.add("lp-drop");
  };
  list.addEventListener("dragover", (ev) => {
    if (dragged === null) return;
    ev.preventDefault();
    ev.stopPropagation();
    mark((ev.target as HTMLElement).closest<HTMLElement>(".lp-card"));
  });
  list.addEventListener("drop", (ev) => {
    if (dragged === null) return;
    ev.preventDefault();
    ev.stopPropagation();
    mark(null);
    const target = idOf(ev.target);
    const moved = dragged;
    dragged = null;
    if (target === null || target === moved) return;
    if (filterActive(filter)) {
      toast("请先清除筛选再拖拽排序");
      return;
    }
    const order = reorder(poolIds(), moved, target);
    void move(order, call("ReorderLines", order));
  });
  list.addEventListener("dragend", () => {
    dragged = null;
    mark(null);
  });
}

// Binding --------------------------------------------------------------------------------------

function bind(): void {
  byId("lp-add").addEventListener("click", () => setPanel(byId("lp-import").hidden === true));
  byId("lp-collapse").addEventListener("click", () => setPanel(false));
  byId("lp-clear").addEventListener("click", () => {
    byId<HTMLTextAreaElement>("lp-text").value = "";
    byId("lp-text").focus();
  });
  byId("lp-import-go").addEventListener("click", () => void importText(byId<HTMLTextAreaElement>("lp-text").value, "导入线路"));
  byId("lp-sub").addEventListener("input", () => (subTouched = true));
  byId("lp-sub-go").addEventListener("click", () => void pullSubscription());
  byId("lp-deploy").addEventListener("click", () => deployDialog());
  byId("lp-validate").addEventListener("click", () => void validate());
  byId("lp-bench").addEventListener("click", () => void bench());
  byId("lp-clean").addEventListener("click", cleanUnhealthy);
  byId("lp-export").addEventListener("click", () => shareDialog([...state.selected]));
  byId("lp-del-sel").addEventListener("click", () => void deleteLines([...state.selected], "删除"));
  const search = byId<HTMLInputElement>("lp-search");
  search.addEventListener("input", () => {
    filter.search = search.value;
    render();
  });
  const group = byId<HTMLSelectElement>("lp-group");
  group.addEventListener("change", () => {
    filter.group = group.value;
    render();
  });
  const sort = byId<HTMLSelectElement>("lp-sort");
  sort.addEventListener("change", () => {
    filter.sort = sort.value as SortMode;
    render();
  });
  bindDrag();
  hooks.linesChanged.push(render);
  hooks.pageShown.push((p) => {
    if (p === "lines") void reloadLines().catch(() => {});
  });
  hooks.importText = (text, source) => {
    setPanel(true);
    byId<HTMLTextAreaElement>("lp-text").value = text;
    void importText(text, source);
  };
  render();
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bind);
else bind();
