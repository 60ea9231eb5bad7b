// The settings page: network, switches, the global limit, the interception status,
// configuration files, and the update card.

import { ApiError, call, download, savedAs, subscribe, upload, type UpdateStatus } from "../api";
import { friendlyError } from "../lib/errors";
import { parseRate } from "../lib/format";
import { updateCard } from "../lib/summary";
import { hooks, state } from "../state";
import { byId, setText } from "../ui/dom";
import { log } from "../ui/log";
import { showPage } from "../ui/shell";
import { toast } from "../ui/toast";
import { confirmDialog } from "../ui/dialog";
import { failText } from "./procs-dialog";
import { networkSave, replaceConfirmText, Throttle, wfpChip } from "./settings-model";
import "./settings.css";

const kCompatAddr = "127.0.0.1:22999";
const kActivityGapMs = 5000;
const kFirstUpdateReadMs = 4000;
const kUnavailable = "这个版本还没有这项功能";

let update: UpdateStatus | null = null;
let importMerge = true;
const activity = new Throttle(kActivityGapMs);

const input = (id: string): HTMLInputElement => byId<HTMLInputElement>(id);
const notThere = (e: unknown): boolean => e instanceof ApiError && e.status === 404;

function unavailable(sw: HTMLInputElement, why = kUnavailable): void {
  sw.checked = false;
  sw.disabled = true;
  sw.dataset["off"] = "1";
  sw.title = why;
  sw.closest(".sw-row")?.setAttribute("title", why);
}

/** Reads a switch; a getter of a later version leaves it disabled with the reason. */
async function readSwitch(id: string, get: () => Promise<boolean>, setterMissing = false): Promise<void> {
  const sw = input(id);
  try {
    sw.checked = await get();
  } catch (e) {
    if (notThere(e) && setterMissing) unavailable(sw);
  }
}

type Setter = (on: boolean) => Promise<boolean>;

function bindSwitch(id: string, set: Setter, after?: (on: boolean) => void, failPrefix = ""): void {
  const sw = input(id);
  sw.addEventListener("change", async () => {
    const want = sw.checked;
    sw.disabled = true;
    try {
      const on = await set(want);
      sw.checked = on;
      after?.(on);
    } catch (e) {
      sw.checked = !want;
      if (notThere(e)) unavailable(sw);
      toast(failPrefix + failText(e), "bad");
    } finally {
      if (!sw.dataset["off"]) sw.disabled = id === "set-wfp" && (state.status?.running ?? false);
      if (id === "set-wfp") void refreshWFP();
    }
  });
}

async function refreshWFP(): Promise<void> {
  try {
    const w = await call("WFPStatus");
    const chip = wfpChip(w);
    const e = byId("set-wfp-chip");
    setText(e, chip.text);
    e.dataset["tone"] = chip.tone;
    setText(byId("set-wfp-msg"), w.message);
  } catch {
    // the row keeps its last reading
  }
}

function renderUpdate(s: UpdateStatus): void {
  update = s;
  const c = updateCard(s);
  byId("upd").dataset["tone"] = c.tone;
  setText(byId("upd-title"), c.title);
  setText(byId("upd-msg"), c.message);
  const bar = byId("upd-bar");
  bar.hidden = c.progress === null;
  if (c.progress !== null) {
    byId("upd-fill").style.width = `${c.progress}%`;
    bar.setAttribute("aria-valuenow", String(c.progress));
  }
  const check = byId<HTMLButtonElement>("upd-check");
  check.disabled = c.checkDisabled;
  const dl = byId<HTMLButtonElement>("upd-download");
  dl.hidden = c.download === null;
  if (c.download) setText(dl, c.download.label);
  byId("upd-apply").hidden = !c.applyShown;

  const auto = input("set-autoupdate");
  if (!s.supported) unavailable(auto, s.reason || kUnavailable);
  else {
    auto.checked = s.enabled;
    auto.disabled = false;
    delete auto.dataset["off"];
    auto.title = "";
  }

  const ver = byId("tb-version");
  const marked = s.supported && s.available !== undefined && s.available.version !== "";
  ver.classList.toggle("has-update", marked);
  if (marked) {
    ver.setAttribute("role", "button");
    ver.tabIndex = 0;
    ver.title = "有新版本，打开设置";
  } else {
    ver.removeAttribute("role");
    ver.removeAttribute("tabindex");
    ver.removeAttribute("title");
  }

  if (s.notice) {
    toast(s.notice, "good");
    log(s.notice, "good");
    call("DismissUpdateNotice").catch(() => {});
  }
}

function updateUnavailable(): void {
  renderUpdate({
    version: "",
    supported: false,
    reason: "这个版本还没有接入更新服务",
    enabled: false,
    checking: false,
    downloading: false,
    applying: false,
    progress: 0,
    ready: false,
    pending: false,
  });
}

async function readUpdate(): Promise<void> {
  try {
    renderUpdate(await call("GetUpdateState"));
  } catch (e) {
    if (notThere(e)) updateUnavailable();
  }
}

async function updateAction(run: () => Promise<UpdateStatus>, after?: (s: UpdateStatus) => void): Promise<void> {
  try {
    const s = await run();
    renderUpdate(s);
    after?.(s);
  } catch (e) {
    toast(failText(e), "bad");
  }
}

async function applyUpdate(): Promise<void> {
  const version = update?.available?.version ?? "";
  if (state.status?.running) {
    const ok = await confirmDialog("立即更新", `更新会先停止加速，然后安装新版本 ${version} 并重启程序`, "停止加速并更新", "primary");
    if (ok) await updateAction(() => call("ApplyUpdate", true));
  } else await updateAction(() => call("ApplyUpdate", false));
}

async function probeTest(): Promise<void> {
  const b = byId<HTMLButtonElement>("set-probe-test");
  b.disabled = true;
  try {
    toast(`本机出口 IP：${await call("ProbeTest")}`, "good");
  } catch (e) {
    toast(`探针不可用：${friendlyError(e)}`, "bad");
  } finally {
    b.disabled = false;
  }
}

async function saveNetwork(): Promise<void> {
  const s = state.status;
  const plan = networkSave(
    s?.running ?? false,
    { listen: s?.listen ?? "", probe: s?.probe ?? "" },
    { listen: input("set-listen").value, probe: input("set-probe").value },
  );
  if ("refused" in plan) {
    toast(plan.refused, "bad");
    return;
  }
  try {
    if (plan.listen !== null) await call("SetListen", plan.listen);
    if (plan.probe !== null) await call("SetProbe", plan.probe);
    if (s) {
      if (plan.listen !== null) s.listen = plan.listen;
      if (plan.probe !== null) s.probe = plan.probe;
    }
    toast("设置已保存", "good");
  } catch (e) {
    toast(friendlyError(e), "bad");
  }
}

async function applyRate(): Promise<void> {
  const kbps = parseRate(input("set-rate").value);
  if (kbps === null) {
    toast("请输入 0 或正整数；0 表示不限速。", "bad");
    return;
  }
  try {
    await call("SetRateLimit", kbps);
    state.switches.rateGlobal = kbps;
    toast(kbps > 0 ? `单连接限速已设为 ${kbps} KB/s` : "已取消单连接限速", "good");
  } catch (e) {
    toast(friendlyError(e), "bad");
  }
}

async function exportConfig(): Promise<void> {
  try {
    const path = await call("ExportConfig");
    if (!path) return;
    await download(path);
    toast(`已导出到 ${savedAs(path)}`, "good");
  } catch (e) {
    toast(friendlyError(e), "bad");
  }
}

async function importConfig(merge: boolean): Promise<void> {
  if (!merge) {
    const ok = await confirmDialog("导入配置（覆盖）", replaceConfirmText(state.lines.length, state.rules.length), "覆盖导入");
    if (!ok) return;
  }
  importMerge = merge;
  const picker = input("set-import-file");
  picker.value = "";
  picker.click();
}

async function importPicked(file: File): Promise<void> {
  try {
    await upload(file);
    const path = await call("ImportConfig", importMerge);
    if (!path) return;
    toast(importMerge ? "配置已合并导入" : "配置已导入并覆盖", "good");
    log(`${importMerge ? "合并导入配置" : "覆盖导入配置"}：${file.name}`, "good");
    state.rules = await call("Rules");
    for (const h of hooks.linesChanged) h();
    await readAll();
  } catch (e) {
    toast(friendlyError(e), "bad");
  }
}

async function readAll(): Promise<void> {
  const s = state.status;
  if (s) input("set-wfp").checked = s.wfp_tcp;
  input("set-rate").value = String(state.switches.rateGlobal);
  await Promise.allSettled([
    readSwitch("set-sysproxy", () => call("SysProxy"), true),
    readSwitch("set-autostart", () => call("AutoStart"), true),
    readSwitch("set-autofastest", () => call("AutoFastest")),
    readSwitch("set-concurrent", () => call("ConcurrentMode")),
    readSwitch("set-compat", () => call("CompatAPI")),
    call("RateLimits").then((r) => {
      state.switches.rateGlobal = r.global;
      if (document.activeElement !== input("set-rate")) input("set-rate").value = String(r.global);
    }),
    call("Version").then((v) => setText(byId("set-version"), `v${v}`)),
    refreshWFP(),
    readUpdate(),
  ]);
}

function bind(): void {
  byId("set-probe-test").addEventListener("click", () => void probeTest());
  byId("set-net-save").addEventListener("click", () => void saveNetwork());
  byId("set-rate-apply").addEventListener("click", () => void applyRate());
  input("set-rate").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") void applyRate();
  });
  byId("set-export").addEventListener("click", () => void exportConfig());
  byId("set-import-merge").addEventListener("click", () => void importConfig(true));
  byId("set-import-replace").addEventListener("click", () => void importConfig(false));
  input("set-import-file").addEventListener("change", () => {
    const f = input("set-import-file").files?.[0];
    if (f) void importPicked(f);
  });
  byId("set-logdir").addEventListener("click", () => {
    call("OpenLogDir").catch((e) => toast(failText(e), "bad"));
  });

  bindSwitch("set-sysproxy", (on) => call("SetSysProxy", on), () => {
    state.switches.sysProxy = input("set-sysproxy").checked;
    void call("Status").then((s) => (state.status = s)).catch(() => {});
    for (const h of hooks.linesChanged) h();
  });
  bindSwitch("set-wfp", (on) => call("SetWFPTCP", on));
  bindSwitch("set-concurrent", (on) => call("SetConcurrent", on), (on) => {
    state.switches.concurrent = on;
    toast(on ? "已开启并发轮询：每条连接轮流使用线路" : "已切换为按进程粘性选线", "good");
  });
  bindSwitch("set-autofastest", (on) => call("SetAutoFastest", on), (on) => (state.switches.autoFastest = on));
  bindSwitch("set-autostart", (on) => call("SetAutoStart", on), (on) => (state.switches.autoStart = on), "设置失败：");
  bindSwitch("set-autoupdate", (on) => call("SetAutoUpdate", on), () => void readUpdate());
  bindSwitch("set-compat", (on) => call("SetCompatAPI", on), (on) => {
    state.switches.compat = on;
    toast(on ? `兼容接口已开启：${kCompatAddr}` : "兼容接口已关闭", "good");
  });

  byId("upd-check").addEventListener("click", () =>
    void updateAction(() => call("CheckForUpdate"), (s) =>
      toast(s.available?.version ? `发现新版本 v${s.available.version.replace(/^v/, "")}` : "已是最新版本", "good"),
    ),
  );
  byId("upd-download").addEventListener("click", () => {
    const retry = updateCard(update ?? { supported: false, enabled: false, checking: false, downloading: false, applying: false, progress: 0, ready: false })
      .download?.retry;
    void updateAction(() => (retry ? call("RetryUpdate") : call("DownloadUpdate")));
  });
  byId("upd-apply").addEventListener("click", () => void applyUpdate());
  const ver = byId("tb-version");
  ver.addEventListener("click", () => {
    if (ver.classList.contains("has-update")) showPage("settings");
  });
  ver.addEventListener("keydown", (ev) => {
    if ((ev.key === "Enter" || ev.key === " ") && ver.classList.contains("has-update")) showPage("settings");
  });
  const touch = (): void => {
    if (update?.ready && activity.due(Date.now())) call("UpdateActivity").catch(() => {});
  };
  document.addEventListener("pointerdown", touch, true);
  document.addEventListener("keydown", touch, true);

  subscribe("update:state", renderUpdate);
  window.setTimeout(() => void readUpdate(), kFirstUpdateReadMs);
  subscribe("boot:done", () => void readAll());
  hooks.pageShown.push((p) => {
    if (p === "settings") void readAll();
  });
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", bind);
else bind();
