// Figures of the statistics page: the ranked rows and the trend's geometry.

import { bytesShort } from "../lib/format";

export interface Item {
  key: string;
  id: number;
  up: number;
  down: number;
}

export interface Row {
  name: string;
  id: number;
  up: string;
  down: string;
  /** Share of the total in percent, at least 1. */
  share: number;
}

export const kMaxRows = 50;

export function trafficRows(items: readonly Item[], kind: "proc" | "line", max = kMaxRows): Row[] {
  const total = items.reduce((s, i) => s + i.up + i.down, 0);
  return [...items]
    .sort((a, b) => b.up + b.down - (a.up + a.down))
    .slice(0, max)
    .map((i) => ({
      name: kind === "line" ? `线路 #${i.id}` : i.key === "" ? "(未知)" : i.key,
      id: i.id,
      up: bytesShort(i.up),
      down: bytesShort(i.down),
      share: total > 0 ? Math.max(1, Math.round(((i.up + i.down) / total) * 100)) : 1,
    }));
}

export interface Sample {
  up: number;
  down: number;
}

export interface Trend {
  /** KB per step. */
  down: number[];
  up: number[];
  /** The top of the scale in KB, never below 1. */
  scale: number;
  peak: string;
}

export function trend(samples: readonly Sample[]): Trend {
  const down = samples.map((s) => s.down / 1024);
  const up = samples.map((s) => s.up / 1024);
  const peakBytes = samples.reduce((m, s) => Math.max(m, s.up, s.down), 0);
  return { down, up, scale: Math.max(1, ...down, ...up) * 1.15, peak: `峰值 ${bytesShort(peakBytes)}/10s` };
}

/** x and y in a box of `w` × `h` for each value, left to right. */
export function points(values: readonly number[], scale: number, w: number, h: number): Array<[number, number]> {
  if (values.length === 0) return [];
  const step = values.length > 1 ? w / (values.length - 1) : 0;
  return values.map((v, i) => [i * step, h - (Math.max(0, v) / scale) * h]);
}
