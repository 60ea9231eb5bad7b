// The built program with its embedded page in Chromium: boot screen to dashboard, starting and
// stopping acceleration with a real SOCKS5 line, figures that follow real traffic, theme and
// language, and no page errors along the way. Screenshots land in VELK_SCREENSHOTS.

import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import { afterAll, beforeAll, expect, it } from "vitest";
import { apiCall, contrastProblems, kEgress, shoot, startEnv, stopEnv, watch, type Env } from "./harness";

let env: Env;
let browser: Env["browser"];
let uiURL = "";
let listenPort = 0;
let socksPort = 0;
let probePort = 0;

beforeAll(async () => {
  env = await startEnv();
  ({ browser, uiURL, listenPort, socksPort, probePort } = env);
});

afterAll(async () => {
  await stopEnv(env);
});

it("boots into the dashboard, accelerates through a real line and switches look", async () => {
  const page = await (await browser.newContext({ viewport: { width: 1080, height: 720 } })).newPage();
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
  const added = await apiCall(page, "AddLines", `127.0.0.1:${socksPort}`);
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

  // A live session, cut from its row's menu: the client sees its download end.
  const slow = spawn("curl", ["-s", "-o", "/dev/null", "--socks5-hostname", `127.0.0.1:${listenPort}`,
    `http://127.0.0.1:${probePort}/slow`]);
  const slowEnded = new Promise<number | null>((r) => slow.once("exit", r));
  await page.locator("#tab-live").click();
  await expect.poll(() => page.locator("#live-rows .row").count(), { timeout: 10_000 }).toBe(1);
  await page.locator("#live-rows .row").getByRole("button", { name: "更多操作" }).click();
  await page.locator(".menu-item", { hasText: "断开这条连接" }).click();
  await expect.poll(() => page.locator(".toast").allTextContents()).toContain("已断开");
  expect(await slowEnded).not.toBe(0);
  await expect.poll(() => page.locator("#live-rows .row").count(), { timeout: 10_000 }).toBe(0);

  await page.locator("#tab-events").click();
  await shoot(page, "dark-1080-running");
  expect(await contrastProblems(page)).toEqual([]);

  // Theme: the title-bar button flips and remembers it.
  await page.locator("#tb-theme").click();
  expect(await page.evaluate(() => [document.documentElement.dataset["theme"], localStorage.getItem("velk.theme")]))
    .toEqual(["light", "light"]);
  expect(await page.locator("#tb-theme").textContent()).toBe("日间");
  await page.waitForTimeout(250); // let the theme transition finish before measuring
  await shoot(page, "light-1080-running");
  expect(await contrastProblems(page)).toEqual([]);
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
