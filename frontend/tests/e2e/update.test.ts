// The update card against a real update service: an older build of the program, installed in a
// folder of its own, finds a newer signed release on a loopback service, downloads and verifies
// it, and the card walks through its states. The swap itself is the C++ end-to-end test's job.

import { execFileSync } from "node:child_process";
import { chmodSync, copyFileSync, createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join, normalize } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { contrastProblems, shoot, startEnv, stopEnv, watch, type Env } from "./harness";

const older = process.env["VELK_E2E_OLD"] ?? "";
const newer = process.env["VELK_E2E_NEW"] ?? "";
const key = process.env["VELK_E2E_KEY"] ?? "";
const signer = process.env["VELK_SIGN"] ?? "";
const ready = [older, newer, key, signer].every((p) => p !== "" && existsSync(p));

let env: Env | undefined;
let service: Server | undefined;
let dir = "";

beforeAll(async () => {
  if (!ready) return;
  dir = mkdtempSync(join(tmpdir(), "velk-update-e2e-"));
  const install = join(dir, "install");
  mkdirSync(install);
  copyFileSync(older, join(install, "velk"));
  chmodSync(join(install, "velk"), 0o755);
  // The release laid out as the service serves it, signed with the key the older build trusts.
  const site = join(dir, "site");
  execFileSync(signer, ["release", "--key", key, "--out", site, "--version", "1.2.0", "--notes", "更快的线路切换", `velk=${newer}`]);
  service = createServer((req, res) => {
    const path = normalize(new URL(req.url ?? "/", "http://x").pathname);
    const file = join(site, path);
    if (!file.startsWith(site + "/") || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end("not found");
      return;
    }
    res.writeHead(200, { "Content-Length": String(statSync(file).size) });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((r) => service!.listen(0, "127.0.0.1", r));
  const port = (service.address() as { port: number }).port;
  env = await startEnv({
    program: join(install, "velk"),
    config: { auto_update: false },
    env: { VELK_UPDATE_URL: `http://127.0.0.1:${port}` },
  });
});

afterAll(async () => {
  await stopEnv(env);
  await new Promise<void>((r) => (service ? service.close(() => r()) : r()));
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const title = (page: Page): Promise<string | null> => page.locator("#upd-title").textContent();
const message = (page: Page): Promise<string | null> => page.locator("#upd-msg").textContent();

async function looks(page: Page, name: string): Promise<void> {
  for (const theme of ["dark", "light"] as const) {
    await page.locator(`#theme-${theme}`).evaluate((b: HTMLElement) => b.click());
    await page.evaluate(() => document.getElementById("toasts")?.replaceChildren());
    await page.locator("#upd").scrollIntoViewIfNeeded();
    await page.waitForTimeout(150);
    await shoot(page, `${name}-${theme}`);
    expect(await contrastProblems(page), `${name} ${theme}`).toEqual([]);
  }
  await page.locator("#theme-dark").evaluate((b: HTMLElement) => b.click());
}

it.skipIf(!ready)("finds, downloads and verifies a newer release", async () => {
  const page = await (await env!.browser.newContext({ viewport: { width: 1080, height: 720 } })).newPage();
  const problems = watch(page);
  await page.goto(env!.uiURL);
  await expect.poll(() => page.locator("#boot").count(), { timeout: 8000 }).toBe(0);
  await page.locator('.nav[data-page="settings"]').click();

  // Automatic updates are off in this configuration: nothing happens until the user asks.
  await expect.poll(() => title(page)).toBe("自动更新已关闭");
  expect(await page.locator("#set-autoupdate").isChecked()).toBe(false);
  expect(await page.locator("#set-autoupdate").isDisabled()).toBe(false);
  expect(await page.locator("#upd-download").isHidden()).toBe(true);
  await looks(page, "update-off");

  await page.locator("#upd-check").click();
  await expect.poll(() => title(page), { timeout: 30_000 }).toBe("发现新版本 1.2.0");
  expect(await message(page)).toBe("自动更新已关闭，点「下载更新」获取");
  expect(await page.locator("#upd-download").textContent()).toBe("下载更新");
  await expect.poll(() => page.locator("#tb-version").getAttribute("class")).toContain("has-update");
  await looks(page, "update-found");

  await page.locator("#upd-download").click();
  await expect.poll(() => title(page), { timeout: 60_000 }).toBe("新版本 1.2.0 已准备好");
  expect(await message(page)).toBe("自动更新已关闭，点「立即更新」换上新版本");
  expect(await page.locator("#upd-apply").isVisible()).toBe(true);
  expect(await page.locator("#upd-download").isHidden()).toBe(true);
  expect(await page.locator("#upd-bar").isHidden()).toBe(true);
  await looks(page, "update-ready");

  expect(problems).toEqual([]);
});
