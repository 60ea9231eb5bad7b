// The lines page against the real program: import from the text box, validation through a real
// SOCKS5 line, filters and drag reordering, the share, edit, rate and deployment dialogs, and
// deletion; screenshots in both themes at both window sizes.

import { afterAll, beforeAll, expect, it } from "vitest";
import { contrastProblems, shoot, startEnv, stopEnv, watch, type Env } from "./harness";

let env: Env;
// The machine is shared with other builds; answers may take a few seconds.
const kWait = { timeout: 10_000 };

beforeAll(async () => {
  env = await startEnv();
});

afterAll(async () => {
  await stopEnv(env);
});

it("imports, validates, filters, reorders, edits, shares and deletes lines", async () => {
  const page = await (
    await env.browser.newContext({
      viewport: { width: 1080, height: 720 },
      permissions: ["clipboard-read", "clipboard-write"],
    })
  ).newPage();
  const problems = watch(page);
  await page.goto(env.uiURL);
  await expect.poll(() => page.locator("#boot").count(), { timeout: 8000 }).toBe(0);
  const toasts = () => page.locator(".toast").allTextContents();
  const addrs = () => page.locator("#lp-list .lp-addr").allTextContents();

  await page.locator(".nav[data-page=lines]").click();
  await page.locator("#lp-add").click();
  await page.locator("#lp-import-go").click();
  await expect.poll(toasts, kWait).toContain("先粘贴线路，一行一条");

  // Two good lines and one malformed: the text stays for fixing.
  const socks = `127.0.0.1:${env.socksPort}`;
  await page.locator("#lp-text").fill(`${socks}\n127.0.0.1:9#备用\nnot a line`);
  await page.locator("#lp-import-go").click();
  await expect.poll(toasts, kWait).toContain("已导入 2 条，1 条格式错误");
  await expect.poll(toasts, kWait).toContain("部分线路未导入：原文已保留，请修正格式错误的行后重试");
  expect(await page.locator("#lp-text").inputValue()).toContain("not a line");
  await expect.poll(addrs, kWait).toEqual([socks, "127.0.0.1:9"]);
  expect(await page.locator("#lp-count").textContent()).toBe("2 条");
  await page.locator("#lp-collapse").click();

  // Validation: the real line passes, the closed port fails.
  await page.locator("#lp-validate").click();
  await expect.poll(async () => (await page.locator("#log").allTextContents()).join("\n"), { timeout: 30_000 })
    .toContain("（全部线路）");
  await expect.poll(() => page.locator("#lp-list .lp-badge").allTextContents(), { timeout: 10_000 })
    .toEqual(["可用", "异常"]);
  await shoot(page, "lines-dark-1080");
  expect(await contrastProblems(page), "lines-dark-1080").toEqual([]);

  // Search narrows the list and blocks drag reordering.
  await page.locator("#lp-search").fill(String(env.socksPort));
  await expect.poll(addrs, kWait).toEqual([socks]);
  expect(await page.locator("#lp-list mark").textContent()).toBe(String(env.socksPort));
  await page.locator("#lp-search").fill("");
  await page.locator("#lp-group").selectOption("备用");
  await expect.poll(addrs, kWait).toEqual(["127.0.0.1:9"]);
  await page.locator(".lp-card").first().dispatchEvent("dragstart");
  await expect.poll(toasts, kWait).toContain("请先清除筛选再拖拽排序");
  await page.locator("#lp-group").selectOption("");
  await page.locator(".lp-card").nth(1).dragTo(page.locator(".lp-card").nth(0));
  await expect.poll(addrs, kWait).toEqual(["127.0.0.1:9", socks]);

  // Benchmark: one log line per line, then the verdict. It dials port 443 of the probe's host,
  // where nothing listens here, so every sample may fail.
  await page.locator("#lp-bench").click();
  await expect.poll(() => page.locator("#log").textContent(), { timeout: 60_000 }).toMatch(/线路 #1 测速：成功 0 失败 3/);
  expect(await page.locator("#log").textContent()).toMatch(/线路 #2 测速：成功 \d 失败 \d/);
  await expect.poll(toasts, kWait).toContainEqual(expect.stringMatching(/^(最快线路 #2 · \d+ms|测速完成，但没有成功样本)$/));
  const menuOf = async (i: number, item: string): Promise<void> => {
    await page.locator(".lp-card").nth(i).getByRole("button", { name: "更多" }).click();
    await page.locator("#lp-menu .menu-item", { hasText: item }).click();
  };
  await menuOf(1, "复制为 JSON");
  const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
  expect(copied).toMatchObject({ ip: "127.0.0.1", port: String(env.socksPort), type: "0", label: "" });
  await menuOf(1, "设为默认线路");
  await expect.poll(() => page.locator(".lp-card").nth(1).locator(".lp-details").textContent(), kWait).toContain("默认线路");

  // Number dialog: bad input keeps it open, Escape closes it.
  await page.locator(".lp-card").nth(1).click({ button: "right", position: { x: 200, y: 10 } });
  await page.locator("#lp-menu .menu-item", { hasText: "设置线路限速" }).click();
  const box = page.locator("dialog[open] input");
  await box.fill("12a");
  await box.press("Enter");
  expect(await page.locator("dialog[open] .dlg-error").textContent()).toBe("请输入 0 或正整数；0 表示不限速。");
  await box.fill("64");
  await box.press("Enter");
  await expect.poll(() => page.locator("dialog[open]").count(), kWait).toBe(0);
  await expect.poll(toasts, kWait).toContain("线路 #2 限速 64 KB/s");

  // Edit: name and region; the card shows the flag and the toast names the region.
  await page.locator(".lp-card").nth(1).getByRole("button", { name: "编辑" }).click();
  await page.locator("dialog[open] .dlg-field", { hasText: "名称" }).locator("input").fill("主线");
  await page.locator("dialog[open] .lp-region input").fill("日本");
  await page.locator("dialog[open] .lp-region select").selectOption("jp");
  await shoot(page, "lines-dark-1080-edit");
  await page.locator("dialog[open]").getByRole("button", { name: "保存" }).click();
  await expect.poll(toasts, kWait).toContain("线路 #2 已保存（日本）");
  await expect.poll(() => page.locator(".lp-card").nth(1).locator("img.lp-flag").count(), kWait).toBe(1);

  // Share: the file format counts objects; the text format follows, newest answer shown.
  await page.locator("#lp-export").click();
  const preview = page.locator("dialog[open] .lp-preview");
  await expect.poll(() => preview.inputValue(), kWait).toContain(`"port": "${env.socksPort}"`);
  expect(await page.locator("dialog[open] .lp-note").textContent()).toBe("可分享 2 条");
  await page.locator("dialog[open] input[value=text]").check();
  await expect.poll(() => preview.inputValue(), kWait).toContain(`0,${socks},,#主线`);
  await page.locator("dialog[open]").getByRole("button", { name: "保存为文件" }).click();
  await expect.poll(toasts, kWait).toContainEqual(expect.stringMatching(/^已导出到 .*proxy-lines-\d{8}\.txt$/));
  await shoot(page, "lines-dark-1080-share");
  await page.keyboard.press("Escape");

  // A host the program refuses before connecting: the dialog shows the failure and stays open.
  await page.locator("#lp-add").click();
  await page.locator("#lp-deploy").click();
  expect(await page.locator("dialog[open] .dlg-field", { hasText: "连接密钥" }).locator("input").inputValue())
    .toMatch(/^[A-HJ-NP-Za-km-z2-9]{24}$/);
  await page.locator("dialog[open]").getByRole("button", { name: "开始部署" }).click();
  await expect.poll(toasts, kWait).toContain("请填写服务器 IP 或域名");
  await page.locator("dialog[open] .dlg-field", { hasText: "服务器" }).first().locator("input").fill("bad_host");
  await page.locator("dialog[open] .dlg-field", { hasText: "SSH 密码" }).locator("input").fill("secret");
  await page.locator("dialog[open]").getByRole("button", { name: "开始部署" }).click();
  await expect.poll(() => page.locator("dialog[open] .lp-log").textContent(), kWait).toBe("失败：服务器地址只能是 IP 或域名（字母、数字、点、横线）");
  await expect.poll(toasts, kWait).toContain("部署失败：服务器地址只能是 IP 或域名（字母、数字、点、横线）");
  await page.keyboard.press("Escape");
  await page.locator("#lp-collapse").click();

  // Light theme, the small window and English.
  await page.locator("#tb-theme").click();
  await shoot(page, "lines-light-1080");
  expect(await contrastProblems(page), "lines-light-1080").toEqual([]);
  await page.setViewportSize({ width: 760, height: 520 });
  await shoot(page, "lines-light-760");
  await page.locator("#tb-theme").click();
  await shoot(page, "lines-dark-760");
  await page.evaluate(() => document.getElementById("lang-en")!.click());
  await expect.poll(() => page.locator("#lp-validate").textContent(), kWait).not.toBe("验证全部");
  await shoot(page, "lines-dark-760-en");
  await page.evaluate(() => document.getElementById("lang-zh")!.click());
  await page.setViewportSize({ width: 1080, height: 720 });

  // Deleting both: highest id first, then the list is empty.
  for (const c of await page.locator(".lp-check").all()) await c.check();
  expect(await page.locator("#lp-sel-count").textContent()).toBe("2");
  await page.locator("#lp-del-sel").click();
  expect(await page.locator("dialog[open] h2").textContent()).toBe("删除 2 条线路");
  await page.locator("dialog[open]").getByRole("button", { name: "删除" }).click();
  await expect.poll(toasts, kWait).toContain("已删除 2 条线路");
  await expect.poll(addrs, kWait).toEqual([]);
  expect(await page.locator("#lp-del-sel").isHidden()).toBe(true);

  // A subscription: the link's token never reaches the event log.
  await page.locator("#lp-add").click();
  await page.locator("#lp-sub").fill(`http://127.0.0.1:${env.probePort}/sub?token=t0ps3cret`);
  await page.locator("#lp-sub-go").click();
  await expect.poll(toasts, kWait).toContain("订阅已导入 1 条");
  await expect.poll(addrs, kWait).toEqual([socks]);
  const logText = await page.locator("#log").textContent();
  expect(logText).toContain(`http://127.0.0.1:${env.probePort}/sub…：已导入 1 条`);
  expect(logText).not.toContain("t0ps3cret");

  expect(problems.filter((p) => !/^422 for .*\/api\/DeployServer$/.test(p))).toEqual([]);
  await page.close();
});
