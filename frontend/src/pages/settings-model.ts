// Decisions of the settings page that do not need the page.

export interface WFPState {
  active: boolean;
  available: boolean;
  service_running: boolean;
}

export function wfpChip(s: WFPState): { text: string; tone: "good" | "mid" | "plain" | "off" } {
  if (s.active) return { text: "已接管", tone: "good" };
  if (s.available && s.service_running) return { text: "待启用", tone: "mid" };
  if (s.available) return { text: "可安装", tone: "plain" };
  return { text: "未构建", tone: "off" };
}

export type NetworkSave =
  | { refused: string }
  | { listen: string | null; probe: string | null };

/** What "保存" sends: only the fields that changed; the listen address never while running. */
export function networkSave(
  running: boolean,
  current: { listen: string; probe: string },
  typed: { listen: string; probe: string },
): NetworkSave {
  const listen = typed.listen.trim();
  const probe = typed.probe.trim();
  const listenChanged = listen !== current.listen;
  if (listenChanged && running) return { refused: "监听地址要停止加速后才能修改" };
  return { listen: listenChanged ? listen : null, probe: probe !== current.probe ? probe : null };
}

/** The confirmation before a configuration replaces the current one. */
export function replaceConfirmText(lines: number, rules: number): string {
  return `导入的配置会替换现有的 ${lines} 条线路和 ${rules} 条规则，确定继续吗？`;
}

/** Whether an activity report is due, at most one per `gapMs`. */
export class Throttle {
  private last = -Infinity;
  constructor(private readonly gapMs: number) {}
  due(now: number): boolean {
    if (now - this.last < this.gapMs) return false;
    this.last = now;
    return true;
  }
}
