// What the lines page decides without the DOM: which lines show, in which order, what gets
// copied, and how user input is checked.

import type { LineState, LineType, LineView } from "../api";

export type SortMode = "pool" | "latency" | "healthy";

export interface LineFilter {
  search: string;
  group: string;
  sort: SortMode;
}

export function filterActive(f: LineFilter): boolean {
  return f.search.trim() !== "" || f.group !== "";
}

/** Address or type containing the text (any case), or the id equal to it. */
export function matchesSearch(l: Pick<LineView, "id" | "addr" | "type">, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (q === "") return true;
  return l.addr.toLowerCase().includes(q) || l.type.toLowerCase().includes(q) || String(l.id) === q;
}

export function groups(lines: readonly Pick<LineView, "label">[]): string[] {
  return [...new Set(lines.map((l) => l.label).filter((g) => g !== ""))];
}

type StateFields = Pick<LineView, "state" | "healthy" | "cooldown" | "expired">;

/** The line's state; a view without one (an older program) is judged by its flags. */
export function lineState(l: StateFields): LineState {
  if (l.state) return l.state;
  if (l.expired) return "expired";
  if (l.cooldown > 0) return "cooldown";
  return l.healthy ? "ok" : "failed";
}

/** The state badge's text. */
export function stateText(l: StateFields): string {
  switch (lineState(l)) {
    case "cooldown": return `冷却 ${l.cooldown}s`;
    case "expired": return "已过期";
    case "retry": return "待重试";
    case "failed": return "异常";
    default: return "可用";
  }
}

/** A latency as shown: a line that has none (never measured, or its last check failed) is not at 0 ms. */
export function latencyText(ms: number): string {
  return ms > 0 ? `${ms}ms` : "未测";
}

export function shownLines<T extends Pick<LineView, "id" | "addr" | "type" | "label" | "latency" | "healthy"> & Partial<StateFields>>(
  lines: readonly T[],
  f: LineFilter,
): T[] {
  const out = lines.filter((l) => matchesSearch(l, f.search) && (f.group === "" || l.label === f.group));
  // Array.prototype.sort is stable, so ties keep pool order.
  if (f.sort === "latency") {
    // Measured lines by latency, then unmeasured ones, then those whose last check failed.
    const failed = (l: T): boolean => !l.healthy || (l.state !== undefined && l.state !== "ok");
    const key = (l: T): number => (failed(l) ? 2 : l.latency > 0 ? 0 : 1);
    out.sort((a, b) => key(a) - key(b) || (key(a) === 0 ? a.latency - b.latency : 0));
  } else if (f.sort === "healthy") {
    out.sort((a, b) => Number(b.healthy) - Number(a.healthy));
  }
  return out;
}

/** Deletions renumber the ids above the deleted one, so the highest id goes first. */
export function deletionOrder(ids: Iterable<number>): number[] {
  return [...new Set(ids)].sort((a, b) => b - a);
}

/** The pool order after dragging `moved` onto the place of `target`. */
export function reorder(ids: readonly number[], moved: number, target: number): number[] {
  const from = ids.indexOf(moved);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0 || from === to) return [...ids];
  const out = [...ids];
  out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

const kTypeCodes: Record<LineType, string> = { socks5: "0", http: "1", https: "2", velk: "3", unknown: "0" };

export function typeCode(t: LineType): string {
  return kTypeCodes[t];
}

export const kTypeNames: Record<LineType, string> = {
  socks5: "SOCKS5",
  http: "HTTP",
  https: "HTTPS",
  velk: "VELK Tunnel",
  unknown: "UNKNOWN",
};

type JSONLine = Pick<LineView, "ip" | "port" | "account" | "password" | "type" | "insecure" | "end_time" | "label">;

function jsonObject(l: JSONLine): Record<string, string | boolean> {
  return {
    ip: l.ip,
    port: l.port,
    account: l.account,
    password: l.password,
    type: typeCode(l.type),
    insecure: l.insecure,
    end_time: l.end_time,
    label: l.label,
  };
}

/** One line as an object, a selection as {"data": [...]}. */
export function linesJSON(lines: readonly JSONLine[], selection: boolean): string {
  const body = selection ? { data: lines.map(jsonObject) } : jsonObject(lines[0]!);
  return JSON.stringify(body, null, 2);
}

export function validPort(text: string): boolean {
  const t = text.trim();
  if (!/^\d{1,5}$/.test(t)) return false;
  const n = Number(t);
  return n >= 1 && n <= 65535;
}

/** Entries in an export preview: objects of the file format, non-comment lines of the text one. */
export function exportCount(text: string, format: "velk" | "text"): number {
  const rows = text.split("\n");
  if (format === "velk") return rows.filter((r) => r.trimStart().startsWith("{")).length;
  return rows.filter((r) => r.trim() !== "" && !r.startsWith("#")).length;
}

// No I, O, l, 0 or 1: the key is read off screens and typed by hand.
export const kKeyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
export const kKeyLength = 24;

export function tunnelKey(random: (n: number) => Uint32Array = (n) => crypto.getRandomValues(new Uint32Array(n))): string {
  return Array.from(random(kKeyLength), (v) => kKeyAlphabet[v % kKeyAlphabet.length]).join("");
}

/** The part of `addr` that matches the search, to highlight: [before, match, after] or null. */
export function highlight(addr: string, search: string): [string, string, string] | null {
  const q = search.trim().toLowerCase();
  if (q === "") return null;
  const i = addr.toLowerCase().indexOf(q);
  if (i < 0) return null;
  return [addr.slice(0, i), addr.slice(i, i + q.length), addr.slice(i + q.length)];
}

/** Where the surviving `ids` end up once the `deleted` lines are gone (positions close up). */
export function afterDeletion(ids: Iterable<number>, deleted: readonly number[]): number[] {
  const gone = new Set(deleted);
  return [...ids].filter((id) => !gone.has(id)).map((id) => id - deleted.filter((d) => d < id).length);
}

/** The pool order after swapping line `id` with its neighbour `step` places away. */
export function swapped(ids: readonly number[], id: number, step: number): number[] {
  const out = [...ids];
  const p = out.indexOf(id);
  const q = p + step;
  if (p < 0 || q < 0 || q >= out.length) return out;
  [out[p], out[q]] = [out[q]!, out[p]!];
  return out;
}

/** Selected ids after the pool took `order` (old ids in their new places); ids are positions. */
export function renumbered(selected: Iterable<number>, order: readonly number[]): number[] {
  return [...selected].map((id) => order.indexOf(id) + 1).filter((id) => id > 0);
}
