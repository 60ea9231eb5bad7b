// The dashboard: the status everywhere it shows, the power button, the figures, the speed curve,
// the current-line menu, the activity tabs and the quick actions.

import { call, download, type ConnRecord, type LineView, type SessionInfo, type Status } from "../api";
import { friendlyError } from "../lib/errors";
import { bytesLong, bytesShort, duration, kbps, uptime } from "../lib/format";
import { FailureWindow, SpeedMeter, kSpeedSamples } from "../lib/metrics";
import { poll } from "../lib/poll";
import { state } from "../state";
import { byId, el, flash, setText } from "./dom";
import { log } from "./log";
import { closeMenu, menuButton, openMenu } from "./menu";
import { kGuideKey, remember, showPage, stored } from "./shell";
import { toast } from "./toast";

const kProtocol: Record<string, string> = {
  socks5: "SOCKS5",
  http: "HTTP",
  https: "HTTPS",
  velk: "VELK Tunnel",
};
const kMaxLive = 60;
const kMaxHistory = 80;
const kSpeedFloorKBps = 8;

const failures = new FailureWindow(60);
const meter = new SpeedMeter();
let lastRunning: boolean | null = null;
let settingsFilled = false;

const lineCount = (): number => state.status?.lines ?? state.lines.length;
const running = (): boolean => state.status?.running ?? false;
const defaultLine = (): LineView | undefined => state.lines.find((l) => l.default);

/** Text with an address part that stays untranslated. */
function withAddr(target: Element, before: string, addr: string, after = ""): void {
  const a = el("span", "addr", addr);
  a.setAttribute("data-no-i18n", "");
  target.replaceChildren(before, a, after);
}

function renderRoute(): void {
  const route = byId("tb-route");
  const d = defaultLine();
  if (d) withAddr(route, "当前线路 · ", d.addr, ` · ${kProtocol[d.type] ?? d.type}`);
  else setText(route, state.lines.length > 0 ? "自动选择线路" : "尚未添加线路");
}

function renderLineKPI(): void {
  const value = byId("kpi-line-value");
  const sub = byId("kpi-line-sub");
  const d = defaultLine();
  if (d) {
    setText(value, `#${d.id}`);
    withAddr(sub, "", d.addr);
  } else if (state.lines.length > 0) {
    setText(value, "自动");
    setText(sub, `${state.switches.concurrent ? "并发轮询 · " : "按进程粘性 · "}${state.lines.length} 条`);
  } else {
    setText(value, "—");
    setText(sub, "未选择");
  }
}

function renderGuide(): void {
  byId("guide").hidden = stored(kGuideKey) === "off" || lineCount() > 0 || running();
}

function renderButtons(): void {
  const main = byId<HTMLButtonElement>("main-btn");
  const power = byId<HTMLButtonElement>("power");
  const on = running();
  setText(main, !on && lineCount() === 0 ? "去导入线路" : on ? "停止加速" : "开始加速");
  main.disabled = state.busy.toggle;
  power.disabled = state.busy.toggle;
  power.setAttribute("aria-label", on ? "停止加速" : "开始加速");
  power.setAttribute("aria-pressed", String(on));
  byId("hero").classList.toggle("busy", state.busy.toggle);
}

/** Everything the line list feeds on the dashboard and in the title bar. */
export function renderLines(): void {
  renderRoute();
  renderLineKPI();
  renderGuide();
  renderButtons();
}

function kpi(id: string, text: string): void {
  const e = byId(id);
  if (setText(e, text) && lastRunning !== null) flash(e);
}

function drawSpeed(): void {
  const s = meter.samples;
  const area = byId("speed-area");
  const line = byId("speed-line");
  const dot = byId("speed-dot");
  byId("speed-wait").hidden = running();
  if (s.length < 2) {
    area.setAttribute("d", "");
    line.setAttribute("d", "");
    dot.hidden = true;
    return;
  }
  const W = 300;
  const H = 100;
  const top = Math.max(kSpeedFloorKBps, ...s) * 1.15;
  const slots = s.length < kSpeedSamples ? s.length - 1 : kSpeedSamples - 1;
  const pts = s.map((v, i) => [(i / slots) * W, H - (v / top) * H] as const);
  let d = `M${pts[0]![0].toFixed(1)},${pts[0]![1].toFixed(1)}`;
  for (let i = 1; i < pts.length; i++) {
    const [x0, y0] = pts[i - 1]!;
    const [x1, y1] = pts[i]!;
    const mx = (x0 + x1) / 2;
    d += ` C${mx.toFixed(1)},${y0.toFixed(1)} ${mx.toFixed(1)},${y1.toFixed(1)} ${x1.toFixed(1)},${y1.toFixed(1)}`;
  }
  line.setAttribute("d", d);
  area.setAttribute("d", `${d} L${W},${H} L0,${H} Z`);
  const [lx, ly] = pts[pts.length - 1]!;
  dot.hidden = false;
  dot.style.left = `${(lx / W) * 100}%`;
  dot.style.top = `${(ly / H) * 100}%`;
}

function fillSettingsOnce(s: Status): void {
  if (settingsFilled) return;
  const listen = document.getElementById("set-listen") as HTMLInputElement | null;
  const probe = document.getElementById("set-probe") as HTMLInputElement | null;
  if (!listen && !probe) return;
  settingsFilled = true;
  if (listen && !listen.dataset["typed"]) listen.value = s.listen;
  if (probe && !probe.dataset["typed"]) probe.value = s.probe;
  // The switches name this build's own facilities, not another platform's.
  if (s.facility) {
    const title = document.getElementById("set-wfp-title");
    const hint = document.getElementById("set-autostart-hint");
    if (title) setText(title, s.facility.transparent);
    if (hint) setText(hint, s.facility.autostart);
  }
}

export function applyStatus(s: Status): void {
  state.status = s;
  const on = s.running;
  setText(byId("tb-state"), on ? "正在加速" : "已暂停");
  setText(byId("side-chip"), on ? "加速中" : "未启动");
  setText(byId("hero-title"), on ? "加速进行中" : "未启动");
  document.documentElement.classList.toggle("is-running", on);
  setText(
    byId("hero-desc"),
    !on
      ? "点击圆钮开启加速"
      : s.sys_proxy
        ? "系统代理已指向本地入口：遵循系统代理的程序会经线路转发；不遵循的程序需自行配置代理"
        : "本地代理运行中：只有已配置使用本地代理的程序会经线路转发",
  );

  setText(byId("chip-egress-ip"), s.egress_ip || "—");
  byId("chip-sysproxy").hidden = !s.sys_proxy;
  let chip = "线路 0";
  if (s.lines > 0) {
    chip = `线路 ${s.healthy}/${s.lines}`;
    const lat = state.lines.filter((l) => l.healthy && l.latency > 0).map((l) => l.latency);
    if (lat.length > 0) chip += ` · 均 ${Math.round(lat.reduce((a, b) => a + b, 0) / lat.length)}ms`;
  }
  setText(byId("chip-lines"), chip);
  setText(byId("chip-uptime"), uptime(s.uptime));

  kpi("kpi-active-value", String(s.active));
  kpi("kpi-forwarded", String(s.forwarded));
  kpi("kpi-failed", String(s.failed));
  kpi("kpi-day-up", `↑${bytesShort(s.day_up)}`);
  kpi("kpi-day-down", `↓${bytesShort(s.day_down)}`);
  kpi("kpi-up", bytesLong(s.bytes_up));
  const lastMinute = failures.push(s.failed);
  setText(byId("kpi-failed-1m"), lastMinute > 0 ? `1m ${lastMinute}` : "");

  const speed = meter.update(on, s.bytes_up, s.bytes_down, performance.now());
  setText(byId("tb-speed"), `↓${kbps(speed.down)}KB/s ↑${kbps(speed.up)}KB/s`);
  setText(byId("speed-now"), on ? `↓ ${kbps(speed.down)} KB/s` : "");
  drawSpeed();

  fillSettingsOnce(s);
  const wfp = document.getElementById("set-wfp") as HTMLInputElement | null;
  if (wfp) {
    wfp.disabled = on;
    wfp.title = on ? (s.facility?.stop_to_change ?? "请先停止加速，再更改 WFP 设置") : "";
  }

  if (lastRunning !== null && lastRunning !== on) log(on ? "加速已启动" : "加速已停止", on ? "good" : "plain");
  lastRunning = on;
  renderLines();
}

export async function refreshStatus(): Promise<void> {
  applyStatus(await call("Status"));
}

export async function toggleAccel(): Promise<void> {
  if (state.busy.toggle) return;
  if (!running() && lineCount() === 0) {
    showPage("lines");
    return;
  }
  state.busy.toggle = true;
  renderButtons();
  try {
    if (running()) {
      applyStatus(await call("StopEngine"));
      toast("已停止加速");
    } else {
      applyStatus(await call("StartEngine"));
      toast("加速已启动", "good");
    }
  } catch (e) {
    toast(friendlyError(e), "bad");
  } finally {
    state.busy.toggle = false;
    renderButtons();
  }
}

function lineMenu(): void {
  const anchor = byId("kpi-line");
  const menu = byId("line-menu");
  if (!menu.hidden) {
    closeMenu();
    return;
  }
  const choose = async (id: number): Promise<void> => {
    try {
      state.lines = await call("SetDefaultLine", id);
      renderLines();
    } catch (e) {
      toast(friendlyError(e), "bad");
    }
  };
  openMenu(anchor, menu, [
    ...state.lines.map((l) => ({
      label: `#${l.id}  ${l.addr}${l.default ? "  · 默认" : ""}`,
      raw: true,
      current: l.default,
      run: () => void choose(l.id),
    })),
    { label: "自动选线（取消默认）", current: !defaultLine(), run: () => void choose(0) },
  ]);
}

// Activity tabs.

type Tab = "events" | "live" | "history";
let tab: Tab = "events";
let groupBy: "line" | "proc" = "line";
let stopLive: (() => void) | null = null;

function sessionRow(
  who: string,
  dst: string,
  lineId: number,
  age: string,
  up: number,
  down: number,
  menuFor?: SessionInfo,
): HTMLElement {
  const r = el("div", "row");
  const proc = el("span", "row-proc", who);
  proc.setAttribute("data-no-i18n", "");
  const d = el("span", "row-dst", dst);
  d.setAttribute("data-no-i18n", "");
  r.append(proc, d, el("span", "row-line num", `#${lineId}`), el("span", "row-age num", age));
  r.append(el("span", "row-bytes num", `↑${bytesLong(up)} ↓${bytesLong(down)}`));
  if (menuFor) {
    r.append(
      menuButton(() => [
        {
          label: "复制目标地址",
          run: () => {
            navigator.clipboard
              ?.writeText(menuFor.dst)
              .then(() => toast("已复制"))
              .catch(() => toast("复制失败", "bad"));
          },
        },
        { label: "断开这条连接", run: () => void kill([menuFor], false) },
      ]),
    );
  }
  return r;
}

async function kill(list: SessionInfo[], group: boolean): Promise<void> {
  let n = 0;
  for (const s of list) {
    try {
      if (await call("KillSession", s.id)) n++;
    } catch (e) {
      toast(friendlyError(e), "bad");
      return;
    }
  }
  if (group) toast(`已断开 ${n} 条连接`);
  else toast(n > 0 ? "已断开" : "连接已结束");
  await loadLive();
}

async function loadLive(): Promise<void> {
  const all = await call("Sessions");
  const now = Date.now();
  const shown = all.slice(0, kMaxLive);
  const groups = new Map<string, { title: string; raw: boolean; order: string | number; items: SessionInfo[] }>();
  for (const s of shown) {
    const key = groupBy === "line" ? `l${s.line_id}` : `p${s.process}`;
    let g = groups.get(key);
    if (!g) {
      g =
        groupBy === "line"
          ? { title: `线路 #${s.line_id}`, raw: false, order: s.line_id, items: [] }
          : { title: s.process || `PID ${s.pid}`, raw: true, order: s.process, items: [] };
      groups.set(key, g);
    }
    g.items.push(s);
  }
  const sorted = Array.from(groups.values()).sort((a, b) =>
    typeof a.order === "number" && typeof b.order === "number"
      ? a.order - b.order
      : String(a.order).localeCompare(String(b.order)),
  );
  const out: HTMLElement[] = [];
  for (const g of sorted) {
    const head = el("div", "group-head");
    const title = el("span", "group-title", g.title);
    if (g.raw) title.setAttribute("data-no-i18n", "");
    head.append(title, el("span", "muted num", String(g.items.length)));
    if (sorted.length > 1) {
      const b = el("button", "btn btn-ghost btn-xs", "整组断开");
      b.type = "button";
      b.addEventListener("click", () => void kill(g.items, true));
      head.append(b);
    }
    out.push(head);
    for (const s of g.items) {
      out.push(sessionRow(s.process || `PID ${s.pid}`, s.dst, s.line_id, duration(now - s.started_ms), s.up, s.down, s));
    }
  }
  // A menu open in a row survives only as long as its row; keep it when nothing changed shape.
  if (document.querySelector("#live-rows .menu:not([hidden])")) return;
  byId("live-rows").replaceChildren(...out);
  byId("live-empty").hidden = shown.length > 0;
  setText(byId("live-count"), all.length > 0 ? `${all.length} 条` : "");
}

async function loadHistory(): Promise<void> {
  const list: ConnRecord[] = (await call("ConnHistory")).slice(0, kMaxHistory);
  setText(byId("history-count"), `最近 ${list.length} 条`);
  byId("history-rows").replaceChildren(
    ...list.map((r) => {
      const row = sessionRow(r.process || `PID ${r.pid}`, r.dst, r.line_id, duration(r.dur_ms), r.up, r.down);
      if (!r.ok) row.classList.add("row-bad");
      return row;
    }),
  );
  byId("history-empty").hidden = list.length > 0;
}

export function openTab(t: Tab): void {
  tab = t;
  for (const name of ["events", "live", "history"] as const) {
    const b = byId(`tab-${name}`);
    b.setAttribute("aria-selected", String(name === t));
    b.tabIndex = name === t ? 0 : -1;
    byId(`panel-${name}`).hidden = name !== t;
  }
  stopLive?.();
  stopLive = null;
  if (t === "live") {
    loadLive().catch(() => {});
    stopLive = poll(1000, () => (state.page === "accel" && tab === "live" ? loadLive() : undefined));
  } else if (t === "history") {
    loadHistory().catch((e) => toast(friendlyError(e), "bad"));
  }
}

function bindTabs(): void {
  const order: Tab[] = ["events", "live", "history"];
  for (const t of order) {
    const b = byId(`tab-${t}`);
    b.addEventListener("click", () => openTab(t));
    b.addEventListener("keydown", (ev) => {
      if (ev.key !== "ArrowRight" && ev.key !== "ArrowLeft") return;
      ev.preventDefault();
      const next = order[(order.indexOf(t) + (ev.key === "ArrowRight" ? 1 : 2)) % 3]!;
      openTab(next);
      byId(`tab-${next}`).focus();
    });
  }
  const lineBtn = byId("group-line");
  const procBtn = byId("group-proc");
  const setGroup = (g: "line" | "proc"): void => {
    groupBy = g;
    lineBtn.setAttribute("aria-pressed", String(g === "line"));
    procBtn.setAttribute("aria-pressed", String(g === "proc"));
    loadLive().catch(() => {});
  };
  lineBtn.addEventListener("click", () => setGroup("line"));
  procBtn.addEventListener("click", () => setGroup("proc"));
  byId("history-export").addEventListener("click", async () => {
    try {
      const path = await call("ExportHistoryCSV");
      await download(path);
      if (path) toast("已导出连接历史", "good");
    } catch (e) {
      toast(friendlyError(e), "bad");
    }
  });
}

async function useFastest(): Promise<void> {
  try {
    state.lines = await call("UseFastest");
    renderLines();
    const d = defaultLine();
    if (d && d.latency > 0) toast(`已切到最快线路 #${d.id} · ${d.latency}ms`, "good");
    else toast("还没有延迟数据，先验证一次线路");
  } catch (e) {
    toast(friendlyError(e), "bad");
  }
}

export function bindDashboard(): void {
  byId("power").addEventListener("click", () => void toggleAccel());
  byId("main-btn").addEventListener("click", () => void toggleAccel());
  byId("guide-close").addEventListener("click", () => {
    remember(kGuideKey, "off");
    renderGuide();
  });
  byId("kpi-line").addEventListener("click", lineMenu);
  byId("kpi-active").addEventListener("click", () => {
    openTab("live");
    byId("tab-live").focus();
  });
  byId("q-lines").addEventListener("click", () => showPage("lines"));
  byId("q-fastest").addEventListener("click", () => void useFastest());
  byId("q-procs").addEventListener("click", () => showPage("procs"));
  byId("q-settings").addEventListener("click", () => showPage("settings"));
  for (const id of ["set-listen", "set-probe"]) {
    document.getElementById(id)?.addEventListener("input", (ev) => {
      (ev.target as HTMLElement).dataset["typed"] = "1";
    });
  }
  bindTabs();
  renderLines();
  drawSpeed();
}
