// Page state shared by the shell and the pages.

import type { LineView, ProcView, RuleView, Status } from "./api";

export type Page = "accel" | "lines" | "procs" | "stats" | "settings" | "partners";

export const state = {
  status: null as Status | null,
  lines: [] as LineView[],
  rules: [] as RuleView[],
  procs: [] as ProcView[],
  page: "accel" as Page,
  selected: new Set<number>(),
  /** Double-submission guards. */
  busy: { toggle: false, validate: false, import: false },
  /** Live sessions per line id, from the session counter. */
  inUse: new Map<number, number>(),
  /** Switches read at the end of the boot, for the settings page. */
  switches: {
    concurrent: false,
    compat: false,
    sysProxy: false,
    autoStart: false,
    autoFastest: false,
    rateGlobal: 0,
    subscription: "",
  },
};

/**
 * What the pages of the next step plug in. The shell calls these; until a page provides its
 * own, the defaults keep the dashboard working.
 */
export const hooks = {
  /** The line list changed and was redrawn-worthy. */
  linesChanged: [] as Array<() => void>,
  /** The session counter updated state.inUse. */
  inUseChanged: [] as Array<() => void>,
  /** A page became visible. */
  pageShown: [] as Array<(p: Page) => void>,
  /** Dropped program names, to bind to the current default target. */
  procsDropped: null as ((names: string[]) => void) | null,
  /** Dropped line text, to import with a source name. */
  importText: null as ((text: string, source: string) => void) | null,
  /** The statistics page reloads its figures. */
  reloadStats: null as (() => void) | null,
};
