// Rules and the program list as the rules page shows them. Pure, so every wording is checked once.

export interface RuleLine {
  id: number;
  addr: string;
  label: string;
}

export interface NamedProc {
  pid: number;
  name: string;
  icon: string;
}

export function targetLabel(target: string): string {
  if (target === "block") return "阻断";
  if (target === "direct") return "本地直连";
  return `线路 #${target}`;
}

export interface Route {
  route: string;
  detail: string;
  /** Names an address or label, which stays untranslated. */
  raw: boolean;
}

export function ruleRoute(target: string, lines: readonly RuleLine[]): Route {
  if (target === "block") return { route: "阻断流量", detail: "该进程的代理连接将被拒绝", raw: false };
  if (target === "direct") return { route: "本地直连", detail: "不经过代理线路转发", raw: false };
  const line = lines.find((l) => String(l.id) === target);
  if (!line) return { route: `线路 #${target}`, detail: "线路暂不可用", raw: false };
  return { route: `线路 #${target}`, detail: [line.addr, line.label].filter((s) => s !== "").join(" · "), raw: true };
}

/** The choices of a target picker: every line, then direct and block. */
export function targetChoices(lines: readonly RuleLine[]): Array<{ value: string; label: string }> {
  return [
    ...lines.map((l) => ({ value: String(l.id), label: targetLabel(String(l.id)) })),
    { value: "direct", label: targetLabel("direct") },
    { value: "block", label: targetLabel("block") },
  ];
}

/** Keeps a still valid choice; otherwise the default line, the first line, or direct. */
export function pickTarget(current: string, lines: readonly (RuleLine & { default: boolean })[]): string {
  if (current === "direct" || current === "block") return current;
  if (current !== "" && lines.some((l) => String(l.id) === current)) return current;
  const d = lines.find((l) => l.default) ?? lines[0];
  return d ? String(d.id) : "direct";
}

export type BindPlan = { ok: false } | { ok: true; names: string[]; text: string };

/**
 * Binding programs to a target. Without lines a program has nowhere useful to go, so "direct"
 * then sends the user to import lines first.
 */
export function bindPlan(names: readonly string[], target: string, lineCount: number): BindPlan {
  const unique = [...new Map(names.map((n) => n.trim()).filter((n) => n !== "").map((n) => [n.toLowerCase(), n])).values()];
  if (target === "" || (target === "direct" && lineCount === 0)) return { ok: false };
  const what = unique.length === 1 ? unique[0]! : `${unique.length} 个程序`;
  return { ok: true, names: unique, text: `已把 ${what} 绑到 ${targetLabel(target)}` };
}

export type ProcSort = "name" | "pid";

/** One entry per name (case-insensitive), filtered and sorted, at most `max`. */
export function shownProcs<P extends NamedProc>(
  procs: readonly P[],
  opts: { search: string; sort: ProcSort; boundOnly: boolean; bound: (name: string) => boolean },
  max = 300,
): P[] {
  const byName = new Map<string, P>();
  for (const p of procs) {
    const k = p.name.toLowerCase();
    if (!byName.has(k)) byName.set(k, p);
  }
  const q = opts.search.trim().toLowerCase();
  const list = [...byName.values()].filter(
    (p) => (q === "" || p.name.toLowerCase().includes(q)) && (!opts.boundOnly || opts.bound(p.name)),
  );
  list.sort(opts.sort === "pid" ? (a, b) => a.pid - b.pid : (a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }));
  return list.slice(0, max);
}

/** The two letters shown when a program has no icon. */
export function initials(name: string): string {
  return Array.from(name.trim()).slice(0, 2).join("").toUpperCase();
}

