import { describe, expect, it } from "vitest";
import { points, trafficRows, trend } from "../../src/pages/stats-model";

describe("traffic rows", () => {
  it("ranks by total, names unknown processes and lines, and gives every row at least 1 %", () => {
    const rows = trafficRows(
      [
        { key: "", id: 0, up: 10, down: 0 },
        { key: "chrome.exe", id: 0, up: 2048, down: 3 * 1024 * 1024 },
      ],
      "proc",
    );
    expect(rows.map((r) => [r.name, r.up, r.down, r.share])).toEqual([
      ["chrome.exe", "2K", "3.0M", 100],
      ["(未知)", "10B", "0B", 1],
    ]);
    expect(trafficRows([{ key: "", id: 4, up: 1, down: 1 }], "line")[0]!.name).toBe("线路 #4");
  });

  it("shows at most 50 rows", () => {
    const many = Array.from({ length: 60 }, (_, i) => ({ key: `p${i}`, id: 0, up: i, down: 0 }));
    expect(trafficRows(many, "proc")).toHaveLength(50);
    expect(trafficRows([], "line")).toEqual([]);
  });
});

describe("trend", () => {
  it("works in KB per step and reports the peak of either direction", () => {
    const t = trend([
      { up: 1024, down: 2048 },
      { up: 5 * 1024 * 1024, down: 0 },
    ]);
    expect(t.down).toEqual([2, 0]);
    expect(t.up).toEqual([1, 5120]);
    expect(t.peak).toBe("峰值 5.0M/10s");
    expect(t.scale).toBeGreaterThan(5120);
  });

  it("keeps a scale for an idle series and spans the width", () => {
    expect(trend([]).scale).toBeGreaterThan(0);
    expect(trend([]).peak).toBe("峰值 0B/10s");
    expect(points([0, 5, 10], 10, 100, 50)).toEqual([[0, 50], [50, 25], [100, 0]]);
    expect(points([3], 10, 100, 50)).toEqual([[0, 35]]);
  });
});
