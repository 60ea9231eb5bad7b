// Texts the pages build from service results. Pure, so that every wording is checked in one place;
// the records are the subsets of the service types these texts read.

import type { UpdateStatus } from "../api";

export interface ValidationOutcome {
  ok: number;
  failed: number;
  demoted: number;
  probe_suspect: boolean;
}

export interface Summary {
  text: string;
  bad: boolean;
}

export function validationSummary(o: ValidationOutcome): Summary {
  const total = o.ok + o.failed;
  if (o.probe_suspect) {
    return { text: `验证 ${total} 条全部失败，可能是探针不可用，线路状态未改动`, bad: total > 0 && o.ok === 0 };
  }
  if (total === 0) return { text: "没有线路需要验证", bad: false };
  let text = `验证 ${total} 条：${o.ok} 条可用`;
  if (o.demoted > 0) text += `，${o.demoted} 条已标为不可用`;
  const undecided = o.failed - o.demoted;
  if (undecided > 0) text += `，${undecided} 条未能判定（状态未改动）`;
  return { text, bad: o.ok === 0 };
}

// Re-validating one line: the outcome of a run over that single id.
export function singleValidationText(id: number, o: ValidationOutcome): string {
  let verdict: string;
  if (o.ok + o.failed === 0) verdict = "已不存在，无法验证";
  else if (o.ok > 0) verdict = "验证通过";
  else if (o.demoted > 0) verdict = "验证失败，已标为不可用";
  else verdict = "验证未完成：" + (o.probe_suspect ? "可能是探针不可用，" : "探针返回异常，") + "线路状态未改动";
  return `线路 #${id} ${verdict}`;
}

export interface ImportResult {
  added: number;
  skipped: number;
  bad: number;
}

export function importSummary(r: ImportResult): { text: string; good: boolean } {
  let text = `已导入 ${r.added} 条`;
  if (r.skipped > 0) text += `，跳过重复 ${r.skipped} 条`;
  if (r.bad > 0) text += `，${r.bad} 条格式错误`;
  return { text, good: r.added > 0 };
}

// Query strings and fragments of subscription links carry tokens; the log never sees them.
export function subscriptionForLog(url: string): string {
  const cut = url.search(/[?#]/);
  return cut < 0 ? url : url.slice(0, cut) + "…";
}

export interface BenchResult {
  id: number;
  ok: number;
  fail: number;
  avg_ms: number;
  p95_ms: number;
}

export function benchLogLine(r: BenchResult): Summary {
  return {
    text: r.avg_ms > 0
      ? `线路 #${r.id} 测速：成功 ${r.ok} 失败 ${r.fail}，平均 ${r.avg_ms}ms，P95 ${r.p95_ms}ms`
      : `线路 #${r.id} 测速：成功 ${r.ok} 失败 ${r.fail}，延迟未测`,
    bad: r.fail > 0,
  };
}

// The first of the lines with the smallest average among those with at least one success and a
// measured average (an average of 0 was not measured, and is no win).
export function fastestBench(results: readonly BenchResult[]): BenchResult | undefined {
  let best: BenchResult | undefined;
  for (const r of results) if (r.ok > 0 && r.avg_ms > 0 && (best === undefined || r.avg_ms < best.avg_ms)) best = r;
  return best;
}

export function benchToast(results: readonly BenchResult[]): Summary {
  const best = fastestBench(results);
  return best
    ? { text: `最快线路 #${best.id} · ${best.avg_ms}ms`, bad: false }
    : { text: "测速完成，但没有成功样本", bad: true };
}

export interface LineHealth {
  healthy: boolean;
  latency: number;
}

export function lineChip(lines: readonly LineHealth[]): string {
  if (lines.length === 0) return "线路 0";
  const healthy = lines.filter((l) => l.healthy);
  let text = `线路 ${healthy.length}/${lines.length}`;
  const timed = healthy.filter((l) => l.latency > 0);
  if (timed.length > 0) {
    text += ` · 均 ${Math.round(timed.reduce((sum, l) => sum + l.latency, 0) / timed.length)}ms`;
  }
  return text;
}

export interface DeployIPResult {
  ip: string;
  egress?: string;
  status: string;
  err?: string;
}

const LISTED_STATUSES = ["unverified", "mismatch", "target", "unreachable", "skipped"] as const;
const LISTED_PER_STATUS = 4;

// The headline of a multi-address deployment, then up to four addresses per status that did not
// simply pass, each with its explanation; the rest of a status is counted, not listed.
export function deployIPLines(results: readonly DeployIPResult[]): string[] {
  if (results.length === 0) return [];
  const ok = results.filter((r) => r.status === "ok").length;
  const unverified = results.filter((r) => r.status === "unverified").length;
  const out = [
    `检测到 ${results.length} 个 IP：出口一致 ${ok} 个，出口未确认 ${unverified} 个，未通过 ${results.length - ok - unverified} 个`,
  ];
  for (const status of LISTED_STATUSES) {
    const group = results.filter((r) => r.status === status);
    for (const r of group.slice(0, LISTED_PER_STATUS)) out.push(r.err ? `${r.ip}：${r.err}` : r.ip);
    if (group.length > LISTED_PER_STATUS) out.push(`另有 ${group.length - LISTED_PER_STATUS} 个 IP 是同样的情况，未逐条列出`);
  }
  return out;
}

/** What the update card reads of the updater's record (fields it does not need may be absent). */
export type UpdateState = Pick<UpdateStatus, "supported" | "enabled" | "checking" | "downloading" | "applying" | "progress" | "ready"> &
  Partial<Pick<UpdateStatus, "reason" | "pending" | "blocking" | "accelerating" | "last_check" | "error">> & {
    available?: { version: string };
  };

export type UpdateTone = "off" | "busy" | "new" | "bad" | "good";

export interface UpdateCard {
  title: string;
  message: string;
  tone: UpdateTone;
  // Percentage for the bar while downloading, otherwise null.
  progress: number | null;
  checkDisabled: boolean;
  // The download button, when shown: "仍然更新" retries a release that failed to start.
  download: { label: string; retry: boolean } | null;
  applyShown: boolean;
}

function readyMessage(s: UpdateState): string {
  switch (s.blocking) {
    case "accelerating": return "有连接在用，等流量空闲后自动更新；现在更新会先停止加速";
    case "busy": return "当前操作结束后自动更新";
    case "active": return s.accelerating ? "没有连接在用，离开界面片刻后自动更新，换完接着加速" : "离开界面片刻后自动更新";
    case "manual": return "自动更新已关闭，点「立即更新」换上新版本";
    default: return s.accelerating ? "马上自动更新并重启，换完接着加速" : "马上自动更新并重启程序";
  }
}

export function updateCard(s: UpdateState): UpdateCard {
  const version = s.available?.version ?? "";
  const error = s.error ?? "";
  const busy = s.checking || s.downloading || s.applying;
  const retry = version !== "" && (error.includes("再试") || error.includes("启动失败"));
  let title: string;
  let message = "";
  let tone: UpdateTone;
  let progress: number | null = null;
  if (!s.supported) {
    title = "当前运行方式不支持自动更新";
    message = s.reason ?? "";
    tone = "off";
  } else if (s.applying) {
    title = version ? `正在更新到 ${version}，程序将重启` : "正在更新";
    tone = "busy";
  } else if (s.downloading) {
    progress = Math.max(0, Math.min(100, s.progress));
    title = `正在下载新版本 ${version} · ${s.progress}%`;
    tone = "busy";
  } else if (s.ready) {
    title = `新版本 ${version} 已准备好`;
    message = readyMessage(s);
    tone = "new";
  } else if (s.checking) {
    title = "正在检查更新…";
    message = s.last_check ? `上次检查 ${s.last_check}` : "";
    tone = "busy";
  } else if (version !== "") {
    if (retry) {
      title = `新版本 ${version} 上次没能启动`;
      message = error;
      tone = "bad";
    } else {
      title = `发现新版本 ${version}`;
      message = s.enabled ? "正在准备下载" : "自动更新已关闭，点「下载更新」获取";
      tone = "new";
    }
  } else if (error !== "") {
    title = "检查更新失败";
    message = error;
    tone = "bad";
  } else {
    title = s.enabled ? "自动更新已开启" : "自动更新已关闭";
    message = s.last_check ? `已是最新版本 · 上次检查 ${s.last_check}` : "发现新版本会在空闲时自动安装";
    tone = s.enabled ? "good" : "off";
  }
  const showDownload = s.supported && version !== "" && !s.ready && !busy;
  return {
    title,
    message,
    tone,
    progress,
    checkDisabled: busy || !s.supported,
    download: showDownload ? { label: retry ? "仍然更新" : "下载更新", retry } : null,
    applyShown: s.supported && s.ready,
  };
}
