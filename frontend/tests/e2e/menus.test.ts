// Menus opened low in a small window: a row's "⋯" menu on the dashboard and the rules page, the
// line's context menu and the current-line menu all open inside the window, every item in them
// can be reached and clicked, and a menu longer than the room scrolls.

import { spawn } from "node:child_process";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { apiCall, shoot, startEnv, stopEnv, watch, type Env } from "./harness";

let env: Env;

beforeAll(async () => {
  env = await startEnv();
});

afterAll(async () => {
  await stopEnv(env);
});

const kView = { width: 760, height: 520 };

/** Puts `target` at the bottom of the window, so its menu opens in the lower half. */
async function toBottom(target: Locator): Promise<void> {
  await target.evaluate((e) => e.scrollIntoView({ block: "end" }));
  const box = (await target.boundingBox())!;
  expect(box.y, "the anchor sits in the lower half").toBeGreaterThan(kView.height / 2);
}

/**
 * Checks the open menu and each of its items lie inside the window and are what a click there
 * hits; returns the items' labels.
 */
async function reachable(page: Page): Promise<string[]> {
  const menu = page.locator('[role=menu]:not([hidden])');
  expect(await menu.count()).toBe(1);
  const m = (await menu.boundingBox())!;
  expect(m.y).toBeGreaterThanOrEqual(0);
  expect(m.x).toBeGreaterThanOrEqual(0);
  expect(m.y + m.height).toBeLessThanOrEqual(kView.height);
  expect(m.x + m.width).toBeLessThanOrEqual(kView.width);
  const labels: string[] = [];
  for (const item of await menu.getByRole("menuitem").all()) {
    // A long menu scrolls within itself; scrolling it must not close it.
    await item.evaluate((e) => e.scrollIntoView({ block: "nearest" }));
    const b = (await item.boundingBox())!;
    const label = (await item.textContent()) ?? "";
    expect(b.y, label).toBeGreaterThanOrEqual(0);
    expect(b.y + b.height, label).toBeLessThanOrEqual(kView.height);
    expect(b.x, label).toBeGreaterThanOrEqual(0);
    expect(b.x + b.width, label).toBeLessThanOrEqual(kView.width);
    const hit = await page.evaluate(
      ([x, y]) => (document.elementFromPoint(x!, y!)?.closest("[role=menuitem]")?.textContent ?? null),
      [b.x + b.width / 2, b.y + b.height / 2],
    );
    expect(hit, label).toBe(label);
    labels.push(label);
  }
  return labels;
}

it("opens every menu inside a small window, low rows included", async () => {
  const page = await (await env.browser.newContext({ viewport: kView })).newPage();
  const problems = watch(page);
  await page.goto(env.uiURL);
  await expect.poll(() => page.locator("#boot").count(), { timeout: 8000 }).toBe(0);
  // One working line and enough dead ones for menus longer than the window's lower half.
  const dead = Array.from({ length: 12 }, (_, i) => `127.0.0.1:${i + 1}`);
  expect(await apiCall(page, "AddLines", [`127.0.0.1:${env.socksPort}`, ...dead].join("\n"))).toMatchObject({ added: 13 });
  await expect.poll(() => page.locator("#main-btn").textContent(), { timeout: 10_000 }).toBe("开始加速");
  expect(await apiCall(page, "SetDefaultLine", 1)).toBeTruthy();

  // The current-line menu: all 13 lines and "自动选线（取消默认）", scrolling.
  await page.locator("#kpi-line").click();
  const lineItems = await reachable(page);
  expect(lineItems).toHaveLength(14);
  expect(lineItems.at(-1)).toBe("自动选线（取消默认）");
  expect(await page.locator("#line-menu").evaluate((e) => e.scrollHeight > e.clientHeight)).toBe(true);
  await page.keyboard.press("Escape");

  // A live session's row menu near the bottom of the window.
  await page.locator("#power").evaluate((b: HTMLElement) => b.click());
  await expect.poll(() => page.locator("#tb-state").textContent()).toBe("正在加速");
  const slow = spawn("curl", ["-s", "-o", "/dev/null", "--socks5-hostname", `127.0.0.1:${env.listenPort}`,
    `http://127.0.0.1:${env.probePort}/slow`]);
  const slowEnded = new Promise<number | null>((r) => slow.once("exit", r));
  await page.locator("#tab-live").click();
  await expect.poll(() => page.locator("#live-rows .row").count(), { timeout: 10_000 }).toBe(1);
  const liveMore = page.locator("#live-rows .row").getByRole("button", { name: "更多操作" });
  await toBottom(liveMore);
  await liveMore.click();
  expect(await reachable(page)).toEqual(["复制目标地址", "断开这条连接"]);
  await shoot(page, "menu-live-row-760");
  await page.getByRole("menuitem", { name: "断开这条连接" }).click();
  await expect.poll(() => page.locator(".toast").allTextContents()).toContain("已断开");
  expect(await slowEnded).not.toBe(0);

  // A rule's row menu near the bottom: binding targets and the per-program limit.
  await apiCall(page, "SetRule", "curl", "1");
  await page.locator('.nav[data-page="procs"]').click();
  await expect.poll(() => page.locator("#rules-list .prow").count()).toBe(1);
  const ruleMore = page.locator("#rules-list .prow").getByRole("button", { name: "更多操作" });
  await toBottom(ruleMore);
  await ruleMore.click();
  const ruleItems = await reachable(page);
  expect(ruleItems.filter((l) => l.startsWith("绑到 线路 #"))).toHaveLength(12);
  expect(ruleItems.slice(-4)).toEqual(["绑到 本地直连", "绑到 阻断（断网）", "解除绑定", "限制速度…"]);
  await shoot(page, "menu-rule-row-760");
  await page.getByRole("menuitem", { name: "限制速度…" }).click();
  await expect.poll(() => page.locator("dialog[open]").count()).toBe(1);
  await page.keyboard.press("Escape");
  await expect.poll(() => page.locator("dialog").count()).toBe(0);

  // The line context menu at a pointer low on the last card, down to "删除线路".
  await page.locator('.nav[data-page="lines"]').click();
  const card = page.locator("#lp-list .lp-card").last();
  await expect.poll(() => page.locator("#lp-list .lp-card").count()).toBe(13);
  await toBottom(card);
  const c = (await card.boundingBox())!;
  await card.click({ button: "right", position: { x: c.width / 2, y: c.height - 4 } });
  const cardItems = await reachable(page);
  expect(cardItems.at(-1)).toBe("删除线路");
  await shoot(page, "menu-line-context-760");
  await page.getByRole("menuitem", { name: "删除线路" }).click();
  await expect.poll(() => page.locator("dialog[open]").textContent()).toContain("删除线路 #13");
  await page.keyboard.press("Escape");

  // The card's own "更多" button opens the same menu, inside the window too.
  const more = card.getByRole("button", { name: "更多" });
  await toBottom(more);
  await more.click();
  expect(await reachable(page)).toEqual(cardItems);
  // Scrolling the page away from the button closes its menu rather than leaving it adrift.
  await page.evaluate(() => document.querySelector(".pages")?.scrollTo(0, 0));
  await expect.poll(() => page.locator("#lp-menu").isHidden()).toBe(true);

  expect(problems).toEqual([]);
  await page.close();
});
