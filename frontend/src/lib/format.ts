// Number formats shared by every page.

const K = 1024;

/** 512 B, 1.5 KB, 12.3 MB, 1.25 GB. */
export function bytesLong(n: number): string {
  if (n < 999.95) return `${Math.round(n)} B`;
  if (n < 999.95 * K) return `${(n / K).toFixed(1)} KB`;
  if (n < 999.95 * K * K) return `${(n / K / K).toFixed(1)} MB`;
  return `${(n / K / K / K).toFixed(2)} GB`;
}

/** 512B, 2K, 12.3M, 1.25G: for tight spaces. */
export function bytesShort(n: number): string {
  if (n < 999.5) return `${Math.round(n)}B`;
  if (n < 999.5 * K) return `${(n / K).toFixed(0)}K`;
  if (n < 999.5 * K * K) return `${(n / K / K).toFixed(1)}M`;
  return `${(n / K / K / K).toFixed(2)}G`;
}

/** A session's age: 12s, 3m5s, 2h7m. */
export function duration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m${s % 60}s`;
  return `${Math.floor(s / 3600)}h${Math.floor((s % 3600) / 60)}m`;
}

const pad2 = (n: number): string => String(n).padStart(2, "0");

/** hh:mm:ss, hours not wrapped. */
export function uptime(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${pad2(Math.floor(s / 3600))}:${pad2(Math.floor((s % 3600) / 60))}:${pad2(s % 60)}`;
}

/** Local wall-clock time hh:mm:ss. */
export function clock(d: Date): string {
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

export type LatencyClass = "good" | "mid" | "bad";

export function latencyClass(ms: number): LatencyClass {
  if (ms < 400) return "good";
  if (ms < 900) return "mid";
  return "bad";
}

/** KB/s with one decimal. */
export function kbps(v: number): string {
  return v.toFixed(1);
}

/** A KB/s figure typed by the user: digits only, 0 meaning no limit; null when it is not one. */
export function parseRate(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}
