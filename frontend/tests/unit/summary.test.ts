import { describe, expect, it } from "vitest";
import {
  benchLogLine, benchToast, deployIPLines, importSummary, lineChip, singleValidationText, subscriptionForLog,
  updateCard, validationSummary, type UpdateState,
} from "../../src/lib/summary";

describe("validation summaries", () => {
  it.each([
    [{ ok: 0, failed: 4, demoted: 0, probe_suspect: true }, "验证 4 条全部失败，可能是探针不可用，线路状态未改动", true],
    [{ ok: 0, failed: 0, demoted: 0, probe_suspect: false }, "没有线路需要验证", false],
    [{ ok: 3, failed: 0, demoted: 0, probe_suspect: false }, "验证 3 条：3 条可用", false],
    [{ ok: 1, failed: 3, demoted: 2, probe_suspect: false }, "验证 4 条：1 条可用，2 条已标为不可用，1 条未能判定（状态未改动）", false],
    [{ ok: 0, failed: 2, demoted: 2, probe_suspect: false }, "验证 2 条：0 条可用，2 条已标为不可用", true],
    [{ ok: 0, failed: 1, demoted: 0, probe_suspect: false }, "验证 1 条：0 条可用，1 条未能判定（状态未改动）", true],
  ])("%o", (outcome, text, bad) => {
    expect(validationSummary(outcome)).toEqual({ text, bad });
  });

  it.each([
    [{ ok: 0, failed: 0, demoted: 0, probe_suspect: false }, "线路 #2 已不存在，无法验证"],
    [{ ok: 1, failed: 0, demoted: 0, probe_suspect: false }, "线路 #2 验证通过"],
    [{ ok: 0, failed: 1, demoted: 1, probe_suspect: false }, "线路 #2 验证失败，已标为不可用"],
    [{ ok: 0, failed: 1, demoted: 0, probe_suspect: true }, "线路 #2 验证未完成：可能是探针不可用，线路状态未改动"],
    [{ ok: 0, failed: 1, demoted: 0, probe_suspect: false }, "线路 #2 验证未完成：探针返回异常，线路状态未改动"],
  ])("one line %o", (outcome, text) => {
    expect(singleValidationText(2, outcome)).toBe(text);
  });
});

describe("import, subscription and benchmark texts", () => {
  it("names only the non-zero counts of an import", () => {
    expect(importSummary({ added: 3, skipped: 0, bad: 0 })).toEqual({ text: "已导入 3 条", good: true });
    expect(importSummary({ added: 0, skipped: 2, bad: 1 })).toEqual({ text: "已导入 0 条，跳过重复 2 条，1 条格式错误", good: false });
  });

  it("cuts subscription links before their query or fragment", () => {
    expect(subscriptionForLog("https://s.example/sub?token=abc")).toBe("https://s.example/sub…");
    expect(subscriptionForLog("https://s.example/sub#k")).toBe("https://s.example/sub…");
    expect(subscriptionForLog("https://s.example/sub")).toBe("https://s.example/sub");
  });

  it("picks the first line with the smallest average among those with a success", () => {
    const results = [
      { id: 1, ok: 0, fail: 3, avg_ms: 0, p95_ms: 0 },
      { id: 2, ok: 3, fail: 0, avg_ms: 90, p95_ms: 120 },
      { id: 3, ok: 1, fail: 2, avg_ms: 90, p95_ms: 95 },
    ];
    expect(benchToast(results)).toEqual({ text: "最快线路 #2 · 90ms", bad: false });
    expect(benchToast(results.slice(0, 1))).toEqual({ text: "测速完成，但没有成功样本", bad: true });
    expect(benchLogLine(results[2]!)).toEqual({ text: "线路 #3 测速：成功 1 失败 2，平均 90ms，P95 95ms", bad: true });
  });

  it("never names an unmeasured average the fastest or shows it as 0 ms", () => {
    const results = [
      { id: 5, ok: 3, fail: 0, avg_ms: 0, p95_ms: 0 },
      { id: 6, ok: 3, fail: 0, avg_ms: 140, p95_ms: 150 },
    ];
    expect(benchToast(results)).toEqual({ text: "最快线路 #6 · 140ms", bad: false });
    expect(benchToast(results.slice(0, 1))).toEqual({ text: "测速完成，但没有成功样本", bad: true });
    expect(benchLogLine(results[0]!)).toEqual({ text: "线路 #5 测速：成功 3 失败 0，延迟未测", bad: false });
  });

  it("averages the chip over healthy lines with a latency", () => {
    expect(lineChip([])).toBe("线路 0");
    expect(lineChip([{ healthy: true, latency: 0 }, { healthy: false, latency: 50 }])).toBe("线路 1/2");
    expect(lineChip([{ healthy: true, latency: 100 }, { healthy: true, latency: 201 }, { healthy: false, latency: 5 }]))
      .toBe("线路 2/3 · 均 151ms");
  });
});

describe("multi-address deployment", () => {
  it("lists at most four addresses per status, in status order, after the headline", () => {
    const results = [
      { ip: "203.0.113.1", status: "ok" },
      ...Array.from({ length: 6 }, (_, i) => ({ ip: `203.0.113.${10 + i}`, status: "skipped", err: "本机连不上服务器，没能检查" })),
      { ip: "203.0.113.2", status: "mismatch", egress: "203.0.113.9", err: "实际出口是 203.0.113.9" },
      { ip: "203.0.113.3", status: "unverified", err: "探针不可用，出口未确认" },
    ];
    expect(deployIPLines(results)).toEqual([
      "检测到 9 个 IP：出口一致 1 个，出口未确认 1 个，未通过 7 个",
      "203.0.113.3：探针不可用，出口未确认",
      "203.0.113.2：实际出口是 203.0.113.9",
      "203.0.113.10：本机连不上服务器，没能检查",
      "203.0.113.11：本机连不上服务器，没能检查",
      "203.0.113.12：本机连不上服务器，没能检查",
      "203.0.113.13：本机连不上服务器，没能检查",
      "另有 2 个 IP 是同样的情况，未逐条列出",
    ]);
    expect(deployIPLines([])).toEqual([]);
  });
});

describe("update card", () => {
  const base: UpdateState = {
    supported: true, enabled: true, checking: false, downloading: false, applying: false, progress: 0, ready: false,
  };
  const v = { available: { version: "1.2.0" } };

  it.each<[string, Partial<UpdateState>, string, string]>([
    ["unsupported", { supported: false, reason: "从源码目录运行的程序不自动更新", applying: true }, "当前运行方式不支持自动更新", "从源码目录运行的程序不自动更新"],
    ["applying", { ...v, applying: true, downloading: true }, "正在更新到 1.2.0，程序将重启", ""],
    ["applying, no version", { applying: true }, "正在更新", ""],
    ["downloading", { ...v, downloading: true, progress: 45 }, "正在下载新版本 1.2.0 · 45%", ""],
    ["ready, accelerating", { ...v, ready: true, blocking: "accelerating" }, "新版本 1.2.0 已准备好", "有连接在用，等流量空闲后自动更新；现在更新会先停止加速"],
    ["ready, busy", { ...v, ready: true, blocking: "busy" }, "新版本 1.2.0 已准备好", "当前操作结束后自动更新"],
    ["ready, active, resume", { ...v, ready: true, blocking: "active", accelerating: true }, "新版本 1.2.0 已准备好", "没有连接在用，离开界面片刻后自动更新，换完接着加速"],
    ["ready, active", { ...v, ready: true, blocking: "active" }, "新版本 1.2.0 已准备好", "离开界面片刻后自动更新"],
    ["ready, manual", { ...v, ready: true, blocking: "manual" }, "新版本 1.2.0 已准备好", "自动更新已关闭，点「立即更新」换上新版本"],
    ["ready, now", { ...v, ready: true }, "新版本 1.2.0 已准备好", "马上自动更新并重启程序"],
    ["checking", { checking: true, last_check: "09:41" }, "正在检查更新…", "上次检查 09:41"],
    ["retry", { ...v, error: "新版本 v1.2.0 上次没能启动，已自动恢复；要再试请点「仍然更新」" }, "新版本 1.2.0 上次没能启动", "新版本 v1.2.0 上次没能启动，已自动恢复；要再试请点「仍然更新」"],
    ["available", { ...v, error: "连接更新服务超时" }, "发现新版本 1.2.0", "正在准备下载"],
    ["available, manual", { ...v, enabled: false }, "发现新版本 1.2.0", "自动更新已关闭，点「下载更新」获取"],
    ["error", { error: "连接更新服务超时" }, "检查更新失败", "连接更新服务超时"],
    ["idle", { last_check: "09:41" }, "自动更新已开启", "已是最新版本 · 上次检查 09:41"],
    ["idle, never checked, off", { enabled: false }, "自动更新已关闭", "发现新版本会在空闲时自动安装"],
  ])("%s", (_name, patch, title, message) => {
    const card = updateCard({ ...base, ...patch });
    expect([card.title, card.message]).toEqual([title, message]);
  });

  it("offers the buttons the state allows", () => {
    expect(updateCard({ ...base, ...v }).download).toEqual({ label: "下载更新", retry: false });
    expect(updateCard({ ...base, ...v, error: "新版本启动失败" }).download).toEqual({ label: "仍然更新", retry: true });
    expect(updateCard({ ...base, ...v, checking: true })).toMatchObject({ download: null, checkDisabled: true });
    expect(updateCard({ ...base, ...v, ready: true })).toMatchObject({ download: null, applyShown: true });
    expect(updateCard({ ...base, ...v, downloading: true, progress: 130 }).progress).toBe(100);
  });
});
