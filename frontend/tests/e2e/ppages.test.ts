// The rules, statistics and settings pages against the real program: binding a program to a line,
// to a block and back, a per-program limit, traffic by process and by line after real transfers,
// the settings switches, the probe test, and the update card of a program that cannot update.

import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { apiCall, apiDrop, contrastProblems, kEgress, shoot, startEnv, stopEnv, watch, type Env } from "./harness";

let env: Env;

beforeAll(async () => {
  env = await startEnv();
});

afterAll(async () => {
  await stopEnv(env);
});

const toasts = (page: Page): Promise<string[]> => page.locator(".toast").allTextContents();

const api = apiCall;

async function looks(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"] as const) {
    await page.locator(`#theme-${theme}`).evaluate((b: HTMLElement) => b.click());
    for (const [w, h] of [[1080, 720], [760, 520]] as const) {
      await page.setViewportSize({ width: w, height: h });
      await page.evaluate(() => document.getElementById("toasts")?.replaceChildren());
      await page.waitForTimeout(150);
      await shoot(page, `${name}-${theme}-${w}`);
      if (w === 1080) expect(await contrastProblems(page), `${name} ${theme}`).toEqual([]);
      await page.evaluate(() => document.querySelector(".pages")?.scrollTo(0, 1e6));
      await shoot(page, `${name}-${theme}-${w}-end`);
      await page.evaluate(() => document.querySelector(".pages")?.scrollTo(0, 0));
    }
  }
  await page.locator("#theme-dark").evaluate((b: HTMLElement) => b.click());
  await page.setViewportSize({ width: 1080, height: 720 });
}

it("binds programs, shows traffic and changes settings", async () => {
  const page = await (await env.browser.newContext({ viewport: { width: 1080, height: 720 } })).newPage();
  const problems = watch(page);
  await page.goto(env.uiURL);
  await expect.poll(() => page.locator("#boot").count(), { timeout: 8000 }).toBe(0);
  expect(await api(page, "AddLines", `127.0.0.1:${env.socksPort}`)).toMatchObject({ added: 1 });
  await expect.poll(() => page.locator("#main-btn").textContent(), { timeout: 10_000 }).toBe("开始加速");

  // Rules: the running programs are listed, and rules also go in by name.
  await page.locator('.nav[data-page="procs"]').click();
  await expect.poll(() => page.locator("#procs-listen-addr").textContent()).toBe(`127.0.0.1:${env.listenPort}`);
  await expect.poll(() => page.locator("#procs-count").textContent()).toMatch(/^\d+ 个程序$/);
  expect(await page.locator("#procs-target option").allTextContents()).toEqual(["线路 #1", "本地直连", "阻断"]);
  await page.locator("#procs-add-form button[type=submit]").click();
  await expect.poll(() => toasts(page)).toContain("先填写程序名，例如 chrome.exe");
  await page.locator("#procs-add-name").fill("curl");
  await page.locator("#procs-add-name").press("Enter");
  await expect.poll(() => toasts(page)).toContain("已把 curl 绑到 线路 #1");
  await expect.poll(() => page.locator("#rules-list").textContent()).toContain(`127.0.0.1:${env.socksPort}`);
  expect(await page.locator("#procs-add-name").inputValue()).toBe("");

  // Switching the target in place, then back to the line.
  await page.locator("#rules-list select").selectOption("block");
  await expect.poll(() => page.locator("#rules-list .route").textContent()).toBe("阻断流量");
  expect(await api(page, "Rules")).toEqual([{ process: "curl", target: "block" }]);
  await page.locator("#rules-list select").selectOption("1");
  await expect.poll(() => page.locator("#rules-list .route").textContent()).toBe("线路 #1");

  // A per-program limit through the number dialog, which refuses anything but digits.
  await page.locator("#rules-list .icon-btn").click();
  await page.getByRole("menuitem", { name: "限制速度…" }).click();
  const box = page.locator("dialog input");
  await box.fill("12a");
  await box.press("Enter");
  await expect.poll(() => page.locator("dialog[open] .dlg-error").textContent()).toBe("请输入 0 或正整数；0 表示不限速。");
  await shoot(page, "procs-rate-dialog");
  await box.fill("4096");
  await box.press("Enter");
  await expect.poll(() => page.locator("dialog").count()).toBe(0);
  await expect.poll(() => page.locator("#rules-list .chip-sm").textContent()).toBe("限速 4096 KB/s");
  expect(await api(page, "RateLimits")).toMatchObject({ proc: { curl: 4096 } });
  // A program dropped on the window is bound to the page's default target.
  expect(await apiDrop(page, "game.exe", "MZ")).toBe(200);
  await expect.poll(() => toasts(page)).toContain("已把 game.exe 绑到 线路 #1");
  await expect.poll(() => page.locator("#rules-list .prow-name").allTextContents()).toEqual(["curl", "game.exe"]);
  await page.locator("#rules-list .prow", { hasText: "game.exe" }).getByRole("button", { name: "移除 game.exe" }).click();
  await expect.poll(() => toasts(page)).toContain("已移除 game.exe");
  await looks(page, "procs");

  // Traffic through the line shows up by process and by line.
  await page.locator("#power").evaluate((b: HTMLElement) => b.click());
  await expect.poll(() => page.locator("#tb-state").textContent()).toBe("正在加速");
  const run = promisify(execFile);
  for (let i = 0; i < 3; i++) {
    await run("curl", ["-s", "--max-time", "10", "--socks5-hostname", `127.0.0.1:${env.listenPort}`, `http://127.0.0.1:${env.probePort}/`]);
  }
  await page.locator('.nav[data-page="stats"]').click();
  await expect.poll(() => page.locator("#stats-lines .trow-name").allTextContents(), { timeout: 10_000 }).toEqual(["线路 #1"]);
  expect(await page.locator("#stats-procs .trow").count()).toBeGreaterThan(0);
  await expect.poll(() => page.locator("#stats-peak").textContent()).toMatch(/^峰值 \d+(\.\d+)?[BKMG]\/10s$/);
  await looks(page, "stats");

  await page.locator("#stats-export-history").click();
  await expect.poll(() => toasts(page)).toContain("已导出连接历史");
  await page.locator("#stats-reset").click();
  await page.locator("dialog[open] .btn-danger").click();
  await expect.poll(() => toasts(page)).toContain("流量计数已重置");
  await expect.poll(() => page.locator("#stats-lines-empty").isVisible()).toBe(true);

  // Settings: values read from the program; updates calm and disabled in a source checkout.
  await page.locator('.nav[data-page="settings"]').click();
  expect(await page.locator("#set-listen").inputValue()).toBe(`127.0.0.1:${env.listenPort}`);
  await expect.poll(() => page.locator("#upd-title").textContent()).toBe("当前运行方式不支持自动更新");
  // Run from the build folder of a source checkout, which never updates itself.
  expect(await page.locator("#upd-msg").textContent()).toBe("从源码目录运行的程序不自动更新");
  expect(await page.locator("#upd-check").isDisabled()).toBe(true);
  // The system proxy switch reads the stored choice (on unless turned off); start at login
  // writes and removes the autostart entry in this run's own configuration folder.
  await expect.poll(() => page.locator("#set-sysproxy").isChecked()).toBe(true);
  expect(await page.locator("#set-autostart").isChecked()).toBe(false);
  const entry = join(env.dir, "xdg-config", "autostart", "VELK加速器.desktop");
  await page.locator("label:has(#set-autostart)").click();
  await expect.poll(() => existsSync(entry)).toBe(true);
  expect(await api(page, "AutoStart")).toBe(true);
  await page.locator("label:has(#set-autostart)").click();
  await expect.poll(() => existsSync(entry)).toBe(false);
  expect(await page.locator("#set-autoupdate").isDisabled()).toBe(true);
  expect(await page.locator("#set-wfp").isDisabled()).toBe(true);
  await expect.poll(() => page.locator("#set-version").textContent()).toMatch(/^v\d/);

  await page.locator("#set-probe-test").click();
  await expect.poll(() => toasts(page)).toContain(`本机出口 IP：${kEgress}`);
  await page.locator("#set-listen").fill("127.0.0.1:1");
  await page.locator("#set-net-save").click();
  await expect.poll(() => toasts(page)).toContain("监听地址要停止加速后才能修改");
  await page.locator("#set-listen").fill(`127.0.0.1:${env.listenPort}`);

  await page.locator("label:has(#set-concurrent)").click();
  await expect.poll(() => toasts(page)).toContain("已开启并发轮询：每条连接轮流使用线路");
  expect(await api(page, "ConcurrentMode")).toBe(true);
  await page.locator("#set-rate").fill("256");
  await page.locator("#set-rate-apply").click();
  await expect.poll(() => toasts(page)).toContain("单连接限速已设为 256 KB/s");
  expect(await api(page, "RateLimits")).toMatchObject({ global: 256 });
  await looks(page, "settings");

  // Partners: two offers; this build ships no partner address, so neither opens anything.
  await page.locator('.nav[data-page="partners"]').click();
  expect(await page.locator(".pt-card").count()).toBe(2);
  expect(await page.locator(".pt-card button").evaluateAll((bs) => bs.map((b) => (b as HTMLButtonElement).disabled))).toEqual([true, true]);
  await looks(page, "partners");
  await page.locator('.nav[data-page="settings"]').click();

  // Interception cannot be switched on here: the program's reason, in words.
  await page.locator("#power").evaluate((b: HTMLElement) => b.click());
  await expect.poll(() => page.locator("#set-wfp").isDisabled()).toBe(false);
  await page.locator("label:has(#set-wfp)").click();
  await expect.poll(() => page.locator(".toast-bad").count()).toBeGreaterThan(0);
  expect(await page.locator("#set-wfp").isChecked()).toBe(false);
  await expect.poll(() => page.locator("#set-wfp-chip").textContent()).toMatch(/^(已接管|待启用|可安装|未构建)$/);

  // With acceleration stopped the other switches only store the choice (no listener opens, the
  // desktop's proxy settings stay untouched); each reads back from the program.
  await expect.poll(() => page.locator("#tb-state").textContent()).not.toBe("正在加速");
  await page.locator("label:has(#set-autofastest)").click();
  await expect.poll(() => api(page, "AutoFastest")).toBe(true);
  await page.locator("label:has(#set-compat)").click();
  await expect.poll(() => toasts(page)).toContain("兼容接口已开启：127.0.0.1:22999");
  expect(await api(page, "CompatAPI")).toBe(true);
  await page.locator("label:has(#set-compat)").click();
  await expect.poll(() => toasts(page)).toContain("兼容接口已关闭");
  expect(await api(page, "CompatAPI")).toBe(false);
  await page.locator("label:has(#set-sysproxy)").click();
  await expect.poll(() => api(page, "SysProxy")).toBe(false);
  await page.locator("label:has(#set-sysproxy)").click();
  await expect.poll(() => api(page, "SysProxy")).toBe(true);
  expect(await page.locator("#set-sysproxy").isChecked()).toBe(true);

  // English: the pages' own texts render, addresses stay.
  await page.locator("#lang-en").click();
  expect(await page.locator("#h-settings").textContent()).toBe("Settings");
  await shoot(page, "settings-en-dark-1080");
  await page.locator('.nav[data-page="procs"]').click();
  await shoot(page, "procs-en-dark-1080");
  expect(await page.locator("#rules-list .addr").first().textContent()).toBe(`127.0.0.1:${env.socksPort}`);

  // The refused interception switch answers 422 by design; nothing else may fail.
  expect(problems.filter((p) => !p.includes("/api/SetWFPTCP"))).toEqual([]);
  await page.close();
});
