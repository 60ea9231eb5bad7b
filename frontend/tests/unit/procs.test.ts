import { parseRate } from "../../src/lib/format";
import { describe, expect, it } from "vitest";
import { bindPlan, initials, pickTarget, ruleRoute, shownProcs, targetChoices } from "../../src/pages/procs-model";

const lines = [
  { id: 1, addr: "1.2.3.4:1080", label: "东京", default: false },
  { id: 2, addr: "5.6.7.8:443", label: "", default: true },
];

describe("rule routes", () => {
  it.each([
    ["block", "阻断流量", "该进程的代理连接将被拒绝", false],
    ["direct", "本地直连", "不经过代理线路转发", false],
    ["1", "线路 #1", "1.2.3.4:1080 · 东京", true],
    ["2", "线路 #2", "5.6.7.8:443", true],
    ["9", "线路 #9", "线路暂不可用", false],
  ])("%s", (target, route, detail, raw) => {
    expect(ruleRoute(target, lines)).toEqual({ route, detail, raw });
  });

  it("offers every line, then direct and block", () => {
    expect(targetChoices(lines).map((c) => c.label)).toEqual(["线路 #1", "线路 #2", "本地直连", "阻断"]);
  });

  it.each([
    ["", lines, "2"],
    ["1", lines, "1"],
    ["7", lines, "2"],
    ["block", lines, "block"],
    ["3", [], "direct"],
    ["", [{ ...lines[0]!, default: false }], "1"],
  ])("target %s keeps or falls back", (current, ls, want) => {
    expect(pickTarget(current, ls)).toBe(want);
  });
});

describe("binding programs", () => {
  it("refuses without a target, or with direct while there are no lines", () => {
    expect(bindPlan(["a.exe"], "", 3)).toEqual({ ok: false });
    expect(bindPlan(["a.exe"], "direct", 0)).toEqual({ ok: false });
    expect(bindPlan(["a.exe"], "block", 0).ok).toBe(true);
  });

  it("names one program, counts several, and drops case-duplicates", () => {
    expect(bindPlan(["chrome.exe"], "2", 2)).toEqual({ ok: true, names: ["chrome.exe"], text: "已把 chrome.exe 绑到 线路 #2" });
    const many = bindPlan(["a.exe", "A.EXE", " b.exe ", ""], "direct", 1);
    expect(many).toEqual({ ok: true, names: ["A.EXE", "b.exe"], text: "已把 2 个程序 绑到 本地直连" });
  });
});

describe("program list", () => {
  const procs = [
    { pid: 30, name: "zed.exe", icon: "" },
    { pid: 10, name: "Chrome.exe", icon: "" },
    { pid: 20, name: "chrome.exe", icon: "" },
    { pid: 5, name: "app.exe", icon: "" },
  ];
  const opts = { search: "", sort: "name" as const, boundOnly: false, bound: (n: string) => n === "zed.exe" };

  it("keeps one entry per name and sorts by name or pid", () => {
    expect(shownProcs(procs, opts).map((p) => p.pid)).toEqual([5, 10, 30]);
    expect(shownProcs(procs, { ...opts, sort: "pid" }).map((p) => p.pid)).toEqual([5, 10, 30]);
  });

  it("filters by search text and by binding, and caps the list", () => {
    expect(shownProcs(procs, { ...opts, search: "CHR" }).map((p) => p.name)).toEqual(["Chrome.exe"]);
    expect(shownProcs(procs, { ...opts, boundOnly: true }).map((p) => p.name)).toEqual(["zed.exe"]);
    expect(shownProcs(procs, opts, 2)).toHaveLength(2);
  });

  it("falls back to two capital letters for a missing icon", () => {
    expect(initials("steam.exe")).toBe("ST");
    expect(initials("q")).toBe("Q");
  });
});

describe("rate input", () => {
  it.each([
    ["0", 0],
    ["512", 512],
    [" 64 ", 64],
    ["12a", null],
    ["-1", null],
    ["1.5", null],
    ["", null],
    ["99999999999999999999", null],
  ])("%j", (text, want) => {
    expect(parseRate(text)).toBe(want);
  });
});
