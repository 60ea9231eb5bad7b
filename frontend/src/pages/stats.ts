// The statistics page: the trend of the last 30 minutes, traffic by process and by line.

import { call, download, type TrafficItem } from "../api";
import { hooks, state } from "../state";
import { byId, el, setText } from "../ui/dom";
import { openTab } from "../ui/dashboard";
import { showPage } from "../ui/shell";
import { toast } from "../ui/toast";
import { confirmDialog } from "../ui/dialog";
import { menuButton } from "../ui/menu";
import { failText } from "./procs-dialog";
import { points, trafficRows, trend, type Row, type Trend } from "./stats-model";
import "./stats.css";

const kMinutes = 30;
const kStepSeconds = 10;

let last: Trend = trend([]);

function cssVar(name: string): string {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

function draw(t: Trend): void {
  const canvas = byId<HTMLCanvasElement>("stats-chart");
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (w === 0 || h === 0) return;
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
  const g = canvas.getContext("2d");
  if (!g) return;
  g.setTransform(dpr, 0, 0, dpr, 0, 0);
  g.clearRect(0, 0, w, h);
  const pad = 6;
  const ch = h - pad * 2;

  g.strokeStyle = cssVar("--border");
  g.lineWidth = 1;
  for (const f of [1 / 3, 2 / 3]) {
    const y = Math.round(pad + ch * f) + 0.5;
    g.beginPath();
    g.moveTo(0, y);
    g.lineTo(w, y);
    g.stroke();
  }
  if (t.down.length < 2) return;

  const down = points(t.down, t.scale, w, ch).map(([x, y]) => [x, y + pad] as const);
  const accent = cssVar("--accent");
  g.beginPath();
  g.moveTo(0, h - pad);
  for (const [x, y] of down) g.lineTo(x, y);
  g.lineTo(w, h - pad);
  g.closePath();
  g.fillStyle = accent;
  g.globalAlpha = 0.25;
  g.fill();
  g.globalAlpha = 1;
  g.beginPath();
  down.forEach(([x, y], i) => (i === 0 ? g.moveTo(x, y) : g.lineTo(x, y)));
  g.strokeStyle = cssVar("--accent-text");
  g.lineWidth = 2;
  g.stroke();

  const up = points(t.up, t.scale, w, ch);
  g.beginPath();
  up.forEach(([x, y], i) => (i === 0 ? g.moveTo(x, y + pad) : g.lineTo(x, y + pad)));
  g.strokeStyle = cssVar("--good");
  g.lineWidth = 1.5;
  g.stroke();
}

function setDefault(id: number): void {
  call("SetDefaultLine", id)
    .then((lines) => {
      state.lines = lines;
      for (const h of hooks.linesChanged) h();
      toast(`线路 #${id} 已设为默认线路`, "good");
    })
    .catch((e) => toast(failText(e), "bad"));
}

function row(r: Row, kind: "proc" | "line"): HTMLElement {
  const item = el("div", "trow");
  const name = el("span", "trow-name", r.name);
  if (kind === "proc" && r.name !== "(未知)") name.setAttribute("data-no-i18n", "");
  const bytes = el("span", "trow-bytes num");
  bytes.append(el("span", "", `↑${r.up}`), el("span", "", `↓${r.down}`));
  const bar = el("span", "trow-bar");
  const fill = el("span", "trow-fill");
  fill.style.width = `${r.share}%`;
  bar.append(fill);
  bar.title = `${r.share}%`;
  item.append(name, bytes, bar);
  if (kind === "line") {
    item.append(menuButton(() => [{ label: "设为默认线路", run: () => setDefault(r.id) }]));
  } else item.append(el("span", "row-menu-spacer"));
  return item;
}

function fillTable(listId: string, emptyId: string, countId: string, items: TrafficItem[], kind: "proc" | "line"): void {
  const rows = trafficRows(items, kind);
  byId(listId).replaceChildren(...rows.map((r) => row(r, kind)));
  byId(emptyId).hidden = rows.length > 0;
  setText(byId(countId), rows.length > 0 ? (kind === "line" ? `${rows.length} 条线路` : `${rows.length} 个程序`) : "");
}

export async function reloadStats(): Promise<void> {
  const [series, procs, lines] = await Promise.allSettled([
    call("TrafficSeries", kMinutes, kStepSeconds),
    call("TrafficByProcess"),
    call("TrafficByLine"),
  ]);
  if (series.status === "fulfilled") {
    last = trend(series.value);
    setText(byId("stats-peak"), last.peak);
    draw(last);
  }
  if (procs.status === "fulfilled") fillTable("stats-procs", "stats-procs-empty", "stats-proc-count", procs.value, "proc");
  if (lines.status === "fulfilled") fillTable("stats-lines", "stats-lines-empty", "stats-line-count", lines.value, "line");
}

async function reset(): Promise<void> {
  const ok = await confirmDialog("重置计数", "按进程和线路的流量计数会清零，趋势图重新开始。确定重置吗？", "重置");
  if (!ok) return;
  try {
    await call("ResetTraffic");
    toast("流量计数已重置", "good");
  } catch (e) {
    toast(failText(e), "bad");
  }
  await reloadStats();
}

async function exportHistory(): Promise<void> {
  try {
    await download(await call("ExportHistoryCSV"));
    toast("已导出连接历史", "good");
  } catch (e) {
    toast(failText(e), "bad");
  }
}

function showLive(): void {
  let n = 0;
  for (const c of state.inUse.values()) n += c;
  setText(byId("stats-live"), `当前连接 ${n}`);
}

function bind(): void {
  byId("stats-reset").addEventListener("click", () => void reset());
  byId("stats-export-history").addEventListener("click", () => void exportHistory());
  byId("stats-open-live").addEventListener("click", () => {
    showPage("accel");
    openTab("live");
    byId("tab-live").focus();
  });
  hooks.inUseChanged.push(showLive);
  hooks.reloadStats = () => void reloadStats();
  hooks.pageShown.push((p) => {
    if (p === "stats") void reloadStats();
  });
  new ResizeObserver(() => draw(last)).observe(byId("stats-chart"));
  new MutationObserver(() => draw(last)).observe(document.documentElement, { attributeFilter: ["data-theme"] });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bind);
else bind();
