import "./style.css";
import { call, drop, onRefused, subscribe, type LineView } from "./api";
import { friendlyError } from "./lib/errors";
import { poll } from "./lib/poll";
import { hooks, state } from "./state";
import { startBoot } from "./ui/boot";
import { applyStatus, bindDashboard, refreshStatus, renderLines } from "./ui/dashboard";
import { byId } from "./ui/dom";
import { bindLog, log } from "./ui/log";
import { applyStoredLook, bindShell, forget, kPageKey, showPage } from "./ui/shell";
import { toast } from "./ui/toast";
import "./pages/procs";
import "./pages/stats";
import "./pages/settings";
import "./pages/lines";
import "./pages/partners";

const kStatusMs = 1000;
const kSessionsMs = 2000;
const kWatchMs = 5000;
const kFirstStatusMs = 400;
const kStatsEveryTicks = 5;

/** The fields a line card shows; the list is redrawn only when one of them changed. */
function sameShown(a: LineView[], b: LineView[]): boolean {
  if (a.length !== b.length) return false;
  return a.every((x, i) => {
    const y = b[i]!;
    return (
      x.id === y.id &&
      x.healthy === y.healthy &&
      x.latency === y.latency &&
      x.cooldown === y.cooldown &&
      x.default === y.default &&
      x.egress_ip === y.egress_ip &&
      x.fails === y.fails &&
      x.last_err === y.last_err
    );
  });
}

function setLines(next: LineView[], force: boolean): void {
  if (!force && sameShown(state.lines, next)) return;
  state.lines = next;
  renderLines();
  for (const h of hooks.linesChanged) h();
}

async function reloadLines(): Promise<void> {
  setLines(await call("Lines"), true);
}

async function reloadAll(): Promise<void> {
  await Promise.allSettled([
    reloadLines(),
    call("Rules").then((r) => (state.rules = r)),
    call("Processes").then((p) => (state.procs = p)),
    refreshStatus(),
  ]);
}

async function readSwitches(): Promise<void> {
  const sw = state.switches;
  await Promise.allSettled([
    call("ConcurrentMode").then((v) => (sw.concurrent = v)),
    call("WFPStatus"),
    call("CompatAPI").then((v) => (sw.compat = v)),
    call("SysProxy").then((v) => (sw.sysProxy = v)),
    call("RateLimits").then((v) => (sw.rateGlobal = v.global)),
    call("AutoStart").then((v) => (sw.autoStart = v)),
    call("LastSubscription").then((v) => (sw.subscription = v)),
    call("AutoFastest").then((v) => (sw.autoFastest = v)),
  ]);
  renderLines();
}

function countSessions(list: { line_id: number }[]): void {
  const m = new Map<number, number>();
  for (const s of list) m.set(s.line_id, (m.get(s.line_id) ?? 0) + 1);
  state.inUse = m;
  for (const e of document.querySelectorAll<HTMLElement>("[data-inuse-line]")) {
    const n = m.get(Number(e.dataset["inuseLine"])) ?? 0;
    e.textContent = `在用 ${n}`;
    e.hidden = n === 0;
  }
  for (const h of hooks.inUseChanged) h();
}

function startTimers(): void {
  let tick = 0;
  poll(kStatusMs, async () => {
    await refreshStatus();
    if (state.page === "stats" && ++tick % kStatsEveryTicks === 0) hooks.reloadStats?.();
  });
  poll(kSessionsMs, async () => countSessions(await call("Sessions")));
  poll(kWatchMs, async () => setLines(await call("Lines"), false));
}

function afterBoot(): void {
  byId("app").inert = false;
  requestAnimationFrame(() => performance.mark("velk:dashboard"));
  void reloadAll();
  startTimers();
  call("Version")
    .then((v) => (byId("tb-version").textContent = `v${v}`))
    .catch(() => {});
  void readSwitches();
  call("GetUpdateState").catch(() => {});
  log("加速内核已就绪", "good");
}

function subscribeAll(boot: ReturnType<typeof startBoot>): void {
  subscribe("boot", (p) => boot.progress(p.pct, p.label));
  subscribe("boot:done", () => boot.finish());
  subscribe("status", (s) => applyStatus(s));
  subscribe("lines:changed", () => void reloadLines().catch(() => {}));
  subscribe("hotkey:toggle", (p) => {
    toast(p.running ? "热键：已开始加速" : "热键：已停止加速", p.running ? "good" : "plain");
    log(p.running ? "热键 Ctrl+Alt+S：开始加速" : "热键 Ctrl+Alt+S：停止加速", p.running ? "good" : "plain");
    void reloadAll();
  });
  subscribe("auto:fastest", (p) => {
    toast(`已自动切到更快线路 #${p.line}`, "good");
    log(`自动切换线路 #${p.line}（${p.latency}ms，原 ${p.from > 0 ? `${p.from}ms` : "未知"}）`);
    void reloadLines().catch(() => {});
  });
  subscribe("boot:report", (p) => {
    const ok = p.probe && p.engine;
    log(`探针${p.probe ? "可达" : "不可达"} · 内核${p.engine ? "正常" : "异常"} · 线路 ${p.lines} 条`, ok ? "good" : "bad");
  });
  subscribe("config:notice", (p) => {
    log(p.text, p.ok ? "good" : "bad");
    if (!p.ok) toast(p.text, "bad");
  });
  subscribe("procs:dropped", (names) => {
    showPage("procs");
    hooks.procsDropped?.(names);
  });
  subscribe("lines:dropped", (text) => {
    if (!text.trim()) {
      toast("拖入的文件里没有线路", "bad");
      return;
    }
    showPage("lines");
    hooks.importText?.(text, "拖入文件");
  });
}

/** Files dropped anywhere on the window go to the program, which sorts lines from programs. */
function bindDrop(): void {
  window.addEventListener("dragover", (ev) => {
    if (ev.dataTransfer?.types.includes("Files")) ev.preventDefault();
  });
  window.addEventListener("drop", (ev) => {
    const files = ev.dataTransfer?.files;
    if (!files || files.length === 0) return;
    ev.preventDefault();
    drop(Array.from(files)).catch((e) => toast(friendlyError(e), "bad"));
  });
}

const kRefused = "此页面已失效：请打开程序启动时打印的地址";

function start(): void {
  forget(kPageKey);
  showPage("accel");
  applyStoredLook();
  byId("app").inert = true;
  const boot = startBoot(afterBoot);
  // Nothing will load: the splash says so and stays, rather than opening onto an empty
  // dashboard that no call can fill.
  onRefused(() => {
    boot.refuse(kRefused);
    log(kRefused, "bad");
  });
  bindShell();
  bindDashboard();
  bindLog();
  subscribeAll(boot);
  bindDrop();
  window.setTimeout(() => void refreshStatus().catch(() => {}), kFirstStatusMs);
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
else start();
