// The deployment dialog against a real OpenSSH server on loopback (the deployment tests' own
// fixture, run as a program): the program uploads and starts its tunnel server there, reaches it
// through a real tunnel client, and the line lands in the pool. Needs root, as the fixture does.

import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";
import { afterAll, beforeAll, expect, it } from "vitest";
import { contrastProblems, freePort, shoot, startEnv, stopEnv, watch, type Env } from "./harness";

const fixturePath = process.env["VELK_SSHD_FIXTURE"] ?? "";

interface Fixture {
  port: number;
  user: string;
  password: string;
}

let env: Env | undefined;
let fixture: ChildProcess | undefined;
let server: Fixture | undefined;
let skipped = "";

beforeAll(async () => {
  if (!fixturePath) {
    skipped = "VELK_SSHD_FIXTURE names no fixture";
    return;
  }
  fixture = spawn(fixturePath, [], { stdio: ["pipe", "pipe", "inherit"] });
  const first = await new Promise<string>((resolve, reject) => {
    createInterface({ input: fixture!.stdout! }).once("line", resolve);
    fixture!.once("exit", (code) => reject(new Error(`sshd fixture exited with ${code}`)));
  });
  const answer = JSON.parse(first) as Partial<Fixture> & { skip?: string };
  if (answer.skip !== undefined) {
    skipped = answer.skip;
    return;
  }
  server = answer as Fixture;
  env = await startEnv();
}, 90_000);

afterAll(async () => {
  await stopEnv(env);
  if (fixture && fixture.exitCode === null) {
    const exited = new Promise((r) => fixture!.once("exit", r));
    fixture.stdin!.end();
    await exited;
  }
});

it("deploys the tunnel server over SSH and adds its line", async (ctx) => {
  if (!server || !env) {
    console.log(`deployment dialog test skipped: ${skipped}`);
    ctx.skip();
    return;
  }
  const page = await (await env.browser.newContext({ viewport: { width: 1080, height: 720 } })).newPage();
  const problems = watch(page);
  await page.goto(env.uiURL);
  await expect.poll(() => page.locator("#boot").count(), { timeout: 8000 }).toBe(0);
  await page.locator(".nav[data-page=lines]").click();
  await page.locator("#lp-add").click();
  await page.locator("#lp-deploy").click();

  const dialog = page.locator("dialog[open]");
  const field = (label: string) => dialog.locator(".dlg-field", { hasText: label }).first().locator("input");
  const tunnelPort = await freePort();
  await field("服务器").fill("127.0.0.1");
  await field("SSH 端口").fill(String(server.port));
  await field("用户").fill(server.user);
  await field("SSH 密码").fill(server.password);
  await field("隧道端口").fill(String(tunnelPort));
  await dialog.getByRole("button", { name: "开始部署" }).click();
  expect(await dialog.getByRole("button", { name: "部署中…" }).isDisabled()).toBe(true);

  // Progress arrives as events while the call runs; the result closes the dialog shortly after.
  const done = `部署完成：127.0.0.1:${tunnelPort}（x86_64）`;
  await expect.poll(() => dialog.locator(".lp-log").textContent(), { timeout: 90_000 }).toContain(done);
  const progress = await dialog.locator(".lp-log div").allTextContents();
  expect(progress[0]).toBe(`· 连接 ${server.user}@127.0.0.1:${server.port} …`);
  expect(progress).toContain("· 线路已加入线路池，正在后台验证");
  await shoot(page, "deploy-dark-1080-done");
  expect(await contrastProblems(page), "deploy done").toEqual([]);

  await expect.poll(() => page.locator("dialog[open]").count(), { timeout: 10_000 }).toBe(0);
  await expect.poll(() => page.locator("#lp-list .lp-addr").allTextContents(), { timeout: 10_000 })
    .toEqual([`127.0.0.1:${tunnelPort}`]);
  const eventLog = (await page.locator("#log").allTextContents()).join("\n");
  expect(eventLog).toContain(done);
  expect(eventLog).not.toContain(server.password);
  await shoot(page, "deploy-dark-1080-pool");
  expect(problems).toEqual([]);
});
