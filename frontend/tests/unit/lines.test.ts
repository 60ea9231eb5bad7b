import { parseRate } from "../../src/lib/format";
import { describe, expect, it } from "vitest";
import {
  afterDeletion, deletionOrder, renumbered, swapped, exportCount, kKeyAlphabet, latencyText, linesJSON, reorder, shownLines, stateText,
  tunnelKey, validPort,
} from "../../src/pages/lines-logic";
import type { LineView } from "../../src/api";

const line = (id: number, over: Partial<LineView> = {}): LineView => ({
  id, addr: `h-${"abcdefghijklmnop"[id]}.net:80`, type: "socks5", healthy: true, state: "ok", expired: false, egress_ip: "", default: false,
  label: "", ip: `10.0.0.${id}`, port: "1080", account: "", password: "", end_time: "", latency: 0, history: [],
  cooldown: 0, fails: 0, last_err: "", err_ago: 0, insecure: false, pin: "", country: "", ...over,
});

describe("line list", () => {
  const lines = [
    line(1, { latency: 300, healthy: false, state: "failed" }),
    line(2, { latency: 0, label: "hk" }),
    line(3, { latency: 120, type: "https", addr: "Proxy.example:443" }),
    line(12, { latency: 300 }),
  ];
  it.each([
    ["id exact, not part of another id", "1", [1]],
    ["address, any case", "PROXY", [3]],
    ["type", "https", [3]],
    ["nothing", "zzz", []],
  ])("searches by %s", (_n, search, ids) => {
    expect(shownLines(lines, { search, group: "", sort: "pool" }).map((l) => l.id)).toEqual(ids);
  });
  it("sorts by latency with unmeasured lines last, ties in pool order, and healthy first", () => {
    expect(shownLines(lines, { search: "", group: "", sort: "latency" }).map((l) => l.id)).toEqual([3, 12, 2, 1]);
    expect(shownLines(lines, { search: "", group: "", sort: "healthy" }).map((l) => l.id)).toEqual([2, 3, 12, 1]);
    expect(shownLines(lines, { search: "", group: "hk", sort: "pool" }).map((l) => l.id)).toEqual([2]);
  });
});

describe("lines whose last check failed", () => {
  // A refused line failed in 1 ms, an unresolvable one has no figure, a timed-out one is in cooldown,
  // one is to be retried after its cooldown; none of them is fast, and none is shown healthy.
  const dead = [
    line(7, { latency: 0, healthy: false, state: "failed", last_err: "connection refused", err_ago: 109 }),
    line(8, { latency: 0, healthy: false, state: "retry" }),
    line(9, { latency: 0, healthy: false, state: "cooldown", cooldown: 42 }),
    line(4, { latency: 250 }),
    line(5, { latency: 0 }),
    line(6, { latency: 60 }),
  ];
  it("sorts measured lines by latency, then unmeasured, then failing ones", () => {
    expect(shownLines(dead, { search: "", group: "", sort: "latency" }).map((l) => l.id)).toEqual([6, 4, 5, 7, 8, 9]);
    expect(shownLines(dead, { search: "", group: "", sort: "healthy" }).map((l) => l.id)).toEqual([4, 5, 6, 7, 8, 9]);
  });
  it.each([
    ["ok", {}, "可用"],
    ["failed", { state: "failed" as const, healthy: false }, "异常"],
    ["retry after a cooldown", { state: "retry" as const, healthy: false }, "待重试"],
    ["cooldown", { state: "cooldown" as const, healthy: false, cooldown: 42 }, "冷却 42s"],
    ["expired", { state: "expired" as const, expired: true }, "已过期"],
    ["an older view without a state", { state: undefined, healthy: false }, "异常"],
  ])("names the state %s", (_n, over, text) => {
    expect(stateText(line(1, over as Partial<LineView>))).toBe(text);
  });
  it("shows no latency for a line without a measured one", () => {
    expect(latencyText(0)).toBe("未测");
    expect(latencyText(1)).toBe("1ms");
    expect(latencyText(420)).toBe("420ms");
  });
});

describe("line operations", () => {
  it("deletes the highest id first so the others keep their numbers", () => {
    expect(deletionOrder([2, 5])).toEqual([5, 2]);
    expect(deletionOrder(new Set([3, 10, 1]))).toEqual([10, 3, 1]);
  });
  it("keeps selected and failed lines selected under their new numbers", () => {
    // 5 failed, 2 and 7 went: 5 is now 4, 9 is now 7.
    expect(afterDeletion([5, 9, 2], [7, 2])).toEqual([4, 7]);
    expect(afterDeletion([1], [])).toEqual([1]);
  });
  it("moves a dragged line to the drop position", () => {
    expect(reorder([1, 2, 3, 4], 1, 3)).toEqual([2, 3, 1, 4]);
    expect(reorder([1, 2, 3, 4], 4, 2)).toEqual([1, 4, 2, 3]);
    expect(reorder([1, 2, 3], 2, 9)).toEqual([1, 2, 3]);
  });
  it("swaps a line with its neighbour and carries the selection along", () => {
    expect(swapped([1, 2, 3], 2, -1)).toEqual([2, 1, 3]);
    expect(swapped([1, 2, 3], 3, 1)).toEqual([1, 2, 3]);
    expect(renumbered([1, 3], [2, 3, 1])).toEqual([3, 2]);
  });
  it("copies a tunnel line as JSON with type 3 and a selection under data", () => {
    const one = JSON.parse(linesJSON([line(1, { type: "velk", password: "k" })], false));
    expect(one).toEqual({ ip: "10.0.0.1", port: "1080", account: "", password: "k", type: "3", insecure: false, end_time: "", label: "" });
    const many = linesJSON([line(1), line(2, { type: "https", insecure: true })], true);
    expect(many).toContain('\n  "data": [');
    expect(JSON.parse(many).data.map((o: { type: string }) => o.type)).toEqual(["0", "2"]);
  });
});

describe("input checks", () => {
  it.each([["0", 0], ["12", 12], [" 7 ", 7], ["12a", null], ["-1", null], ["1.5", null], ["", null],
    ["99999999999999999999", null]])("rate %j", (text, want) => expect(parseRate(text)).toBe(want));
  it.each([["1", true], ["65535", true], ["0", false], ["65536", false], ["080", true], ["123456", false], ["8o", false]])(
    "port %j", (text, want) => expect(validPort(text)).toBe(want));
});

describe("export preview", () => {
  it("counts objects of the file format and non-comment rows of the text format", () => {
    expect(exportCount('[\n  {\n    "ip": "a"\n  },\n  {\n    "ip": "b"\n  }\n]', "velk")).toBe(2);
    const text = "# 线路 #2 的账号 / 密码 / 名称里有逗号或井号，通用文本写不了，已跳过\n0,1.1.1.1:1080,,\n";
    expect(exportCount(text, "text")).toBe(1);
  });
});

describe("tunnel key", () => {
  it("draws 24 characters modulo 57 from the unambiguous alphabet", () => {
    expect(kKeyAlphabet).toHaveLength(57);
    expect(kKeyAlphabet).not.toMatch(/[IOl01]/);
    const key = tunnelKey((n) => Uint32Array.from({ length: n }, (_v, i) => i * 57 + (i % 57)));
    expect(key).toBe(kKeyAlphabet.slice(0, 24));
    expect(tunnelKey()).toMatch(new RegExp(`^[${kKeyAlphabet}]{24}$`));
  });
});
