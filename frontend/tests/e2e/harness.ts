// What every browser test needs: the built program on a fresh data folder with a real SOCKS5
// line (microsocks) and a local probe, Chromium, a watch for page errors, and screenshots.

import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { connect, createServer as netServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";

export const binary = process.env["VELK_BINARY"] ?? "";
export const shots = process.env["VELK_SCREENSHOTS"] ?? join(tmpdir(), "velk-screenshots");
export const kEgress = "203.0.113.7";

export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = netServer();
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      s.close(() => (a && typeof a === "object" ? resolve(a.port) : reject(new Error("no port"))));
    });
  });
}

// Connects rather than binds: a probe that bound the port itself could take it from the program
// just starting to listen there.
export async function waitPort(port: number): Promise<void> {
  for (let i = 0; i < 400; i++) {
    const ok = await new Promise<boolean>((resolve) => {
      const c = connect({ port, host: "127.0.0.1" });
      c.once("connect", () => {
        c.destroy();
        resolve(true);
      });
      c.once("error", () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`nothing listens on ${port}`);
}

/** One running program with its line, probe and browser. */
export interface Env {
  dir: string;
  probe: Server;
  socks: ChildProcess;
  velk: ChildProcess;
  browser: Browser;
  uiURL: string;
  listenPort: number;
  socksPort: number;
  probePort: number;
}

export interface EnvOptions {
  /** Another build of the program (the update test runs an older version from a copy). */
  program?: string;
  /** Settings written into config.json besides the listener and probe. */
  config?: Record<string, unknown>;
  /** Environment of the program besides the hermetic one. */
  env?: Record<string, string>;
}

export async function startEnv(opts: EnvOptions = {}): Promise<Env> {
  const program = opts.program ?? binary;
  if (!program) throw new Error("VELK_BINARY names the built program");
  const dir = mkdtempSync(join(tmpdir(), "velk-e2e-"));
  mkdirSync(shots, { recursive: true });
  let socksPort = 0;
  // The probe also serves a subscription (one account on the real SOCKS5 line) and a slow download.
  const probe = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/plain" });
    // A download that never ends keeps one session open for as long as a test needs it.
    if (req.url === "/slow") {
      res.write("x");
      return;
    }
    res.end(req.url?.startsWith("/sub") ? `127.0.0.1:${socksPort}:sub:secret#订阅\n` : `${kEgress}\n`);
  });
  await new Promise<void>((r) => probe.listen(0, "127.0.0.1", r));
  const probePort = (probe.address() as { port: number }).port;
  socksPort = await freePort();
  const socks = spawn("microsocks", ["-i", "127.0.0.1", "-p", String(socksPort)], { stdio: "ignore" });
  await waitPort(socksPort);
  const listenPort = await freePort();
  writeFileSync(
    join(dir, "config.json"),
    JSON.stringify({ schema: 6, listen: `127.0.0.1:${listenPort}`, probe: `http://127.0.0.1:${probePort}/`, ...opts.config }),
  );
  const velk = spawn(program, ["--headless"], {
    // Hermetic: its own configuration folders and no session bus, so the system proxy and start
    // at login of whoever runs the tests stay untouched.
    env: {
      ...process.env,
      VELK_DATA_DIR: dir,
      XDG_DATA_HOME: join(dir, "xdg"),
      XDG_CONFIG_HOME: join(dir, "xdg-config"),
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
      // Transparent redirection would change this machine's packet filter; its own tests run
      // it inside network namespaces.
      VELK_REDIRECT_CONTROLLER: join(dir, "no-controller"),
      ...opts.env,
    },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const uiURL = await new Promise<string>((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`no UI line: ${out}`)), 20_000);
    const onData = (b: Buffer): void => {
      out += b.toString();
      const m = /UI: (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]!);
      }
    };
    velk.stdout!.on("data", onData);
    velk.stderr!.on("data", onData);
    velk.once("exit", (code) => reject(new Error(`velk exited with ${code}: ${out}`)));
  });
  const browser = await chromium.launch({
    executablePath: process.env["CHROMIUM"] ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
  return { dir, probe, socks, velk, browser, uiURL, listenPort, socksPort, probePort };
}

export async function stopEnv(env: Env | undefined): Promise<void> {
  if (!env) return;
  await env.browser?.close();
  // The program saves its configuration on the way out; the folder goes after it.
  if (env.velk && env.velk.exitCode === null) {
    const exited = new Promise((r) => env.velk.once("exit", r));
    env.velk.kill("SIGTERM");
    await exited;
  }
  env.socks?.kill("SIGTERM");
  await new Promise<void>((r) => (env.probe ? env.probe.close(() => r()) : r()));
  if (env.dir) rmSync(env.dir, { recursive: true, force: true });
}

/** The token the page took from its address, as the page keeps it. */
export function pageToken(page: Page): Promise<string> {
  return page.evaluate(() => sessionStorage.getItem("velk.token") ?? "");
}

/** A method call from inside the page, with the page's own token, as its scripts make it. */
export async function apiCall(page: Page, method: string, ...args: unknown[]): Promise<unknown> {
  return page.evaluate(
    async ([m, a]) => {
      const r = await fetch(`/api/${m}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Velk-Token": sessionStorage.getItem("velk.token") ?? "" },
        body: JSON.stringify(a),
      });
      return r.json();
    },
    [method, args] as const,
  );
}

/** A file dropped on the page, sent the way the page sends it. */
export async function apiDrop(page: Page, name: string, body: string): Promise<number> {
  return page.evaluate(
    async ([n, b]) => {
      const r = await fetch("/api/drop", {
        method: "POST",
        headers: { "X-File-Name": encodeURIComponent(n), "X-Velk-Token": sessionStorage.getItem("velk.token") ?? "" },
        body: b,
      });
      return r.status;
    },
    [name, body] as const,
  );
}

/** Collects what must never happen on the page. */
export function watch(page: Page): string[] {
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    // Chromium reports every non-2xx answer as a console error; the answers are checked below.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(`console: ${m.text()}`);
  });
  page.on("response", (r) => {
    if (r.status() < 400) return;
    problems.push(`${r.status()} for ${r.url()}`);
  });
  return problems;
}

export async function shoot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: join(shots, `${name}.png`) });
}


/** Colour-contrast violations (WCAG AA) on the page as it is now, one line each. */
export async function contrastProblems(page: Page): Promise<string[]> {
  const { AxeBuilder } = await import("@axe-core/playwright");
  // A toast fading in or out is measured at part opacity: let finite animations end first, and
  // leave out the toasts on their way out.
  await page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => undefined)),
    ),
  );
  const r = await new AxeBuilder({ page }).withRules(["color-contrast"]).exclude(".toast.out").analyze();
  return r.violations.flatMap((v) =>
    v.nodes.map((n) => `${v.id}: ${n.target.join(" ")} — ${n.failureSummary ?? ""}`.replace(/\s+/g, " ")),
  );
}
