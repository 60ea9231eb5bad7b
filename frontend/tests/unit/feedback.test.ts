import { describe, expect, it } from "vitest";
import { EventLog, kLogLimit } from "../../src/lib/eventlog";
import { FailureWindow, SpeedMeter, kSpeedCapKBps, kSpeedSamples } from "../../src/lib/metrics";
import { poll } from "../../src/lib/poll";
import { ToastGate } from "../../src/lib/toasts";

const t = (s: number) => new Date(2024, 0, 1, 12, 0, s);

describe("event log", () => {
  it("folds repeats of the newest line into a counter with the newest time", () => {
    const log = new EventLog();
    for (let i = 0; i < 5; i++) log.add("线路超时", "bad", t(i));
    expect(log.entries).toHaveLength(1);
    expect(log.entries[0]).toMatchObject({ text: "线路超时", count: 5, at: t(4) });
  });

  it("counts a repeat only against the newest line, and only at the same level", () => {
    const log = new EventLog();
    log.add("a", "plain", t(0));
    log.add("b", "plain", t(1));
    log.add("a", "plain", t(2));
    log.add("a", "bad", t(3));
    expect(log.entries.map((e) => [e.text, e.level, e.count])).toEqual([
      ["a", "bad", 1],
      ["a", "plain", 1],
      ["b", "plain", 1],
      ["a", "plain", 1],
    ]);
    expect(log.texts((e) => e.text)).toEqual(["a", "b", "a", "a"]);
  });

  it("keeps the newest lines only", () => {
    const log = new EventLog();
    for (let i = 0; i < kLogLimit + 5; i++) log.add(`n${i}`, "plain", t(0));
    expect(log.entries).toHaveLength(kLogLimit);
    expect(log.entries[0]!.text).toBe(`n${kLogLimit + 4}`);
    expect(log.entries.at(-1)!.text).toBe("n5");
  });
});

it("a toast repeated within 1.2 s is dropped; later it shows again", () => {
  const g = new ToastGate();
  expect(g.admit("已断开", 0)).toBe(true);
  expect(g.admit("已断开", 1199)).toBe(false);
  expect(g.admit("别的", 1199)).toBe(true);
  expect(g.admit("已断开", 1200)).toBe(true);
});

describe("status figures", () => {
  it("counts failures of the last 60 statuses, not those before the first", () => {
    const w = new FailureWindow(60);
    expect(w.push(500)).toBe(0);
    expect(w.push(503)).toBe(3);
    for (let i = 0; i < 59; i++) w.push(503);
    expect(w.push(504)).toBe(1);
    // A counter reset (new run) counts nothing rather than a negative increase.
    expect(w.push(0)).toBe(1);
  });

  it("derives KB/s from counters, caps the curve and clears it on stop", () => {
    const m = new SpeedMeter();
    expect(m.update(true, 0, 0, 0)).toEqual({ down: 0, up: 0 });
    expect(m.update(true, 1024, 4096, 2000)).toEqual({ down: 2, up: 0.5 });
    m.update(true, 1024, 4096 + 100 * 1024 * 1024, 3000);
    expect(m.samples).toEqual([2, kSpeedCapKBps]);
    for (let i = 0; i < 100; i++) m.update(true, 0, 0, 4000 + i * 1000);
    expect(m.samples).toHaveLength(kSpeedSamples);
    m.update(false, 0, 0, 200_000);
    expect(m.samples).toHaveLength(0);
  });
});

it("polls skip their turn while hidden and never overlap", async () => {
  let hidden = false;
  let tick: () => void = () => {};
  let calls = 0;
  let release: () => void = () => {};
  poll(1000, () => {
    calls++;
    return new Promise<void>((r) => (release = r));
  }, { hidden: () => hidden, every: (_ms, fn) => ((tick = fn), () => {}) });
  tick();
  tick(); // still running
  expect(calls).toBe(1);
  release();
  await new Promise((r) => setTimeout(r, 0));
  hidden = true;
  tick();
  expect(calls).toBe(1);
  hidden = false;
  tick();
  expect(calls).toBe(2);
});
