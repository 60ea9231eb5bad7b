import { describe, expect, it } from "vitest";
import { bytesLong, bytesShort, duration, latencyClass, uptime } from "../../src/lib/format";

describe("bytes", () => {
  it.each([
    [0, "0 B", "0B"],
    [999.4, "999 B", "999B"],
    [999.6, "1000 B", "1K"],
    [1023, "1.0 KB", "1K"],
    [1536, "1.5 KB", "2K"],
    [999.94 * 1024, "999.9 KB", "1.0M"],
    [999.4 * 1024, "999.4 KB", "999K"],
    [999.96 * 1024, "1.0 MB", "1.0M"],
    [5.25 * 1024 ** 2, "5.3 MB", "5.3M"],
    [999.96 * 1024 ** 2, "0.98 GB", "0.98G"],
    [3 * 1024 ** 3, "3.00 GB", "3.00G"],
  ])("%d bytes: %s, %s", (n, long, short) => {
    expect(bytesLong(n)).toBe(long);
    expect(bytesShort(n)).toBe(short);
  });
});

describe("durations", () => {
  it.each([
    [0, "0s"],
    [12_900, "12s"],
    [59_999, "59s"],
    [60_000, "1m0s"],
    [185_000, "3m5s"],
    [3_599_000, "59m59s"],
    [3_600_000, "1h0m"],
    [(2 * 3600 + 7 * 60 + 59) * 1000, "2h7m"],
    [-5, "0s"],
  ])("%d ms is %s", (ms, text) => expect(duration(ms)).toBe(text));

  it.each([
    [0, "00:00:00"],
    [3661, "01:01:01"],
    [100 * 3600 + 5, "100:00:05"],
  ])("uptime %d is %s", (s, text) => expect(uptime(s)).toBe(text));
});

it("latency classes switch at 400 and 900 ms", () => {
  expect([0, 399, 400, 899, 900].map(latencyClass)).toEqual(["good", "good", "mid", "mid", "bad"]);
});
