// The built program with its embedded page in Chromium: boot screen to dashboard, starting and
// stopping acceleration with a real SOCKS5 line, figures that follow real traffic, theme and
// language, and no page errors along the way. Screenshots land in VELK_SCREENSHOTS.

import { spawn, execFile, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { createServer as netServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";

const binary = process.env["VELK_BINARY"] ?? "";
const shots = process.env["VELK_SCREENSHOTS"] ?? join(tmpdir(), "velk-screenshots");
const kEgress = "203.0.113.7";
// Methods of features that come later answer 404; the page must treat them as absent, quietly.
const kLater = new Set(["GetUpdateState", "AutoStart", "SysProxy", "AutoFastest", "LastSubscription", "Processes"]);

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = netServer();
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      s.close(() => (a && typeof a === "object" ? resolve(a.port) : reject(new Error("no port"))));
    });
  });
}

async function waitPort(port: number): Promise<void> {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise<boolean>((resolve) => {
      const s = createServer();
      s.once("error", () => resolve(true));
      s.listen(port, "127.0.0.1", () => s.close(() => resolve(false)));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`nothing listens on ${port}`);
}

let dir = "";
let probe: Server;
let socks: ChildProcess;
let velk: ChildProcess;
let browser: Browser;
let uiURL = "";
let listenPort = 0;
let socksPort = 0;
let probePort = 0;

beforeAll(async () => {
  if (!binary) throw new Error("VELK_BINARY names the built program");
  dir = mkdtempSync(join(tmpdir(), "velk-e2e-"));
  mkdirSync(shots, { recursive: true });
  probe = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/plain" });
    res.end(`${kEgress}\n`);
  });
  await new Promise<void>((r) => probe.listen(0, "127.0.0.1", r));
  probePort = (probe.address() as { port: number }).port;
  socksPort = await freePort();
  socks = spawn("microsocks", ["-i", "127.0.0.1", "-p", String(socksPort)], { stdio: "ignore" });
  await waitPort(socksPort);
  listenPort = await freePort();
  writeFileSync(
    join(dir, "config.json"),
    JSON.stringify({ schema: 6, listen: `127.0.0.1:${listenPort}`, probe: `http://127.0.0.1:${probePort}/` }),
  );
  velk = spawn(binary, ["--headless"], {
    env: { ...process.env, VELK_DATA_DIR: dir, XDG_DATA_HOME: join(dir, "xdg") },
    stdio: ["ignore", "pipe", "pipe"],
  });
  uiURL = await new Promise<string>((resolve, reject) => {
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
  browser = await chromium.launch({
    executablePath: process.env["CHROMIUM"] ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
});

afterAll(async () => {
  await browser?.close();
  // The program saves its configuration on the way out; the folder goes after it.
  if (velk && velk.exitCode === null) {
    const exited = new Promise((r) => velk.once("exit", r));
    velk.kill("SIGTERM");
    await exited;
  }
  socks?.kill("SIGTERM");
  await new Promise<void>((r) => (probe ? probe.close(() => r()) : r()));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

/** Collects what must never happen on the page. */
function watch(page: Page): string[] {
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    // Chromium reports every non-2xx answer as a console error; the answers are checked below.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) problems.push(`console: ${m.text()}`);
  });
  page.on("response", (r) => {
    const m = /\/api\/(\w+)$/.exec(new URL(r.url()).pathname);
    if (r.status() < 400) return;
    if (r.status() === 404 && m && kLater.has(m[1]!)) return;
    problems.push(`${r.status()} for ${r.url()}`);
  });
  return problems;
}

async function shoot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

it("boots into the dashboard, accelerates through a real line and switches look", async () => {
  const page = await browser.newPage({ viewport: { width: 1080, height: 720 } });
  const problems = watch(page);
  await page.goto(uiURL);

  // The splash goes by itself (boot events or the deadline) and the dashboard answers.
  await expect.poll(() => page.locator("#boot").count(), { timeout: 8000 }).toBe(0);
  const firstPaint = await page.evaluate(() => performance.getEntriesByName("velk:dashboard")[0]?.startTime ?? -1);
  expect(firstPaint).toBeGreaterThan(0);
  console.log(`load to first dashboard paint: ${Math.round(firstPaint)} ms`);
  await expect.poll(() => page.locator("#tb-version").textContent()).toMatch(/^v\d/);
  expect(await page.locator("#log").textContent()).toContain("加速内核已就绪");
  expect(await page.locator("#main-btn").textContent()).toBe("去导入线路");
  await shoot(page, "dark-1080-empty");

  // A line through the page's own API call, as the lines page will make it.
  const added = await page.evaluate(async (text) => {
    const r = await fetch("/api/AddLines", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify([text]),
    });
    return r.json();
  }, `127.0.0.1:${socksPort}`);
  expect(added).toMatchObject({ added: 1 });
  await expect.poll(() => page.locator("#main-btn").textContent(), { timeout: 10_000 }).toBe("开始加速");
  await expect.poll(() => page.locator("#chip-lines").textContent(), { timeout: 15_000 }).toMatch(/^线路 1\/1/);

  // Start: the state everywhere, the toast and the log line.
  await page.locator("#power").click();
  await expect.poll(() => page.locator("#tb-state").textContent()).toBe("正在加速");
  expect(await page.locator("#side-chip").textContent()).toBe("加速中");
  expect(await page.locator("#main-btn").textContent()).toBe("停止加速");
  await expect.poll(() => page.locator(".toast").allTextContents()).toContain("加速已启动");
  await expect.poll(() => page.locator("#log").textContent()).toContain("加速已启动");

  // Real traffic through the local proxy and the line moves the figures.
  const fetchThrough = promisify(execFile);
  for (let i = 0; i < 3; i++) {
    await fetchThrough("curl", ["-s", "--max-time", "10", "--socks5-hostname", `127.0.0.1:${listenPort}`,
      `http://127.0.0.1:${probePort}/`]);
  }
  await expect.poll(() => page.locator("#kpi-forwarded").textContent(), { timeout: 10_000 }).toBe("3");
  await expect.poll(() => page.locator("#kpi-up").textContent()).not.toBe("0 B");
  await expect.poll(() => page.locator("#chip-uptime").textContent(), { timeout: 5000 }).not.toBe("00:00:00");
  await expect.poll(() => page.locator("#chip-egress-ip").textContent(), { timeout: 15_000 }).toBe(kEgress);
  await page.locator("#tab-history").click();
  await expect.poll(() => page.locator("#history-count").textContent()).toBe("最近 3 条");
  await page.locator("#tab-events").click();
  await shoot(page, "dark-1080-running");

  // Theme: the title-bar button flips and remembers it.
  await page.locator("#tb-theme").click();
  expect(await page.evaluate(() => [document.documentElement.dataset["theme"], localStorage.getItem("velk.theme")]))
    .toEqual(["light", "light"]);
  expect(await page.locator("#tb-theme").textContent()).toBe("日间");
  await shoot(page, "light-1080-running");
  await page.setViewportSize({ width: 760, height: 520 });
  await shoot(page, "light-760-running");

  // Stop.
  await page.locator("#main-btn").click();
  await expect.poll(() => page.locator("#tb-state").textContent()).toBe("已暂停");
  await expect.poll(() => page.locator(".toast").allTextContents()).toContain("已停止加速");
  expect(await page.locator("#speed-wait").isVisible()).toBe(true);

  // Language: stored and applied to the document.
  await page.locator(".nav[data-page=settings]").click();
  expect(await page.locator("#page-settings").isVisible()).toBe(true);
  expect(await page.locator("#page-accel").isVisible()).toBe(false);
  await page.locator("#lang-en").click();
  expect(await page.evaluate(() => [document.documentElement.lang, document.title, localStorage.getItem("velk.language")]))
    .toEqual(["en", "VELK Accelerator", "en"]);
  await page.locator("#lang-zh").click();
  await page.locator("#theme-dark").click();
  await shoot(page, "dark-760-settings");
  await page.locator(".nav[data-page=accel]").click();
  await shoot(page, "dark-760-stopped");

  // A reload opens on the dashboard with the stored theme.
  await page.locator("#tb-theme").click();
  await page.reload();
  expect(await page.evaluate(() => document.documentElement.dataset["theme"])).toBe("light");
  await expect.poll(() => page.locator("#boot").count(), { timeout: 8000 }).toBe(0);
  expect(await page.locator("#page-accel").isVisible()).toBe(true);
  await shoot(page, "light-760-stopped");

  // Keyboard: the first Tab stop shows a focus ring.
  await page.setViewportSize({ width: 1080, height: 720 });
  await page.keyboard.press("Tab");
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle);
  expect(outline).toBe("solid");
  await page.locator("#theme-dark").evaluate((e) => (e as HTMLElement).click());

  expect(problems).toEqual([]);
  await page.close();
});
