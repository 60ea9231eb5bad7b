// The dialogs opened from line cards and the import panel: edit, share, details, deployment.

import { ApiError, call, download, savedAs, subscribe, type DeployRequest, type LineView } from "../api";
import { friendlyError } from "../lib/errors";
import { orderRegions, regionName } from "../lib/regions";
import { deployIPLines } from "../lib/summary";
import { el } from "../ui/dom";
import { log } from "../ui/log";
import { toast } from "../ui/toast";
import { field, input, openDialog } from "../ui/dialog";
import { exportCount, kTypeNames, latencyText, stateText, tunnelKey, typeCode, validPort } from "./lines-logic";
import { applyLines, copyText, reloadLines } from "./lines";

const kCloseMs = 1500;
const kCloseWarnMs = 4000;
const kHistoryBars = 12;

function noI18n<T extends HTMLElement>(e: T): T {
  e.setAttribute("data-no-i18n", "");
  return e;
}

function select(options: [value: string, label: string][], value: string): HTMLSelectElement {
  const s = el("select", "text-input");
  for (const [v, t] of options) {
    const o = el("option", "", t);
    o.value = v;
    s.append(o);
  }
  s.value = value;
  return s;
}

/** Region picker: a search box over a list box, "自动识别 / 不显示" first, common regions next. */
function regionPicker(code: string): { root: HTMLElement; value: () => string } {
  const root = el("div", "lp-region");
  const q = input("", "搜索地区名或代码");
  const list = select([], "");
  list.size = 6;
  let chosen = code.toLowerCase();
  const fill = (): void => {
    const opts: [string, string][] = [["", "自动识别 / 不显示"]];
    for (const r of orderRegions(q.value)) opts.push([r.code, `${r.zh}  ${r.code.toUpperCase()}`]);
    list.replaceChildren(...select(opts, "").children);
    list.value = chosen;
    if (list.value !== chosen) list.selectedIndex = -1;
  };
  q.addEventListener("input", fill);
  list.addEventListener("change", () => (chosen = list.value));
  fill();
  root.append(q, list);
  return { root, value: () => chosen };
}

export function editDialog(l: LineView): void {
  const d = openDialog("编辑线路", true);
  const label = noI18n(input(l.label));
  const region = regionPicker(l.country);
  const ip = noI18n(input(l.ip));
  const port = noI18n(input(l.port));
  const type = select([["0", "SOCKS5"], ["1", "HTTP"], ["2", "HTTPS"], ["3", "VELK Tunnel（自建）"]], typeCode(l.type));
  const end = noI18n(input(l.end_time, "2027-01-01 00:00:00"));
  const account = noI18n(input(l.account));
  const password = noI18n(input(l.password, "", "password"));
  const insecure = el("input");
  insecure.type = "checkbox";
  insecure.checked = l.insecure;
  const accountRow = field("账号", account);
  const passLabel = el("span", "dlg-field-label", "密码");
  const passRow = el("label", "dlg-field");
  passRow.append(passLabel, password);
  const skipRow = el("label", "lp-check-row");
  skipRow.append(insecure, el("span", "", "跳过 TLS 证书校验（仅 HTTPS 线路）"));
  const note = el("p", "muted lp-note");
  const sync = (): void => {
    const t = type.value;
    accountRow.hidden = t === "3";
    passLabel.textContent = t === "3" ? "连接密码" : "密码";
    skipRow.hidden = t !== "2";
    note.textContent = t === "3"
      ? "VELK Tunnel 线路的证书指纹保持不变；改了地址、端口或连接密码会按新线路重新验证。"
      : "只改名称和地区不会重新验证；改了地址、端口或密码会按新线路重新验证。";
  };
  type.addEventListener("change", sync);
  sync();
  const grid = el("div", "lp-grid");
  grid.append(field("名称", label), field("地址", ip), field("端口", port), field("类型", type),
    field("到期", end), accountRow, passRow);
  d.body.append(grid, field("地区", region.root, "dlg-field-wide"), skipRow, note);
  let saving = false;
  d.button("取消", "ghost", () => d.close());
  d.button("保存", "primary", async () => {
    if (saving) return;
    if (!ip.value.trim() || !validPort(port.value)) {
      toast("地址和端口要填对：地址是 IP 或域名，端口是 1–65535", "bad");
      return;
    }
    const t = type.value;
    const country = region.value().toUpperCase();
    saving = true;
    try {
      applyLines(await call("UpdateLine", l.id, {
        ip: ip.value.trim(),
        port: port.value.trim(),
        type: t,
        account: t === "3" ? "" : account.value,
        password: password.value,
        end_time: end.value.trim(),
        ...(t === "2" ? { insecure: insecure.checked } : {}),
        label: label.value.trim(),
        country,
        pin: l.pin,
      }));
      const name = country ? regionName(country) : "";
      toast(`线路 #${l.id} 已保存${name ? `（${name}）` : ""}`, "good");
      d.close();
    } catch (e) {
      toast(friendlyError(e), "bad");
    } finally {
      saving = false;
    }
  });
  label.focus();
}

export function shareDialog(selected: number[]): void {
  const d = openDialog("分享 / 导出线路", true);
  let scope: "selected" | "all" = selected.length > 0 ? "selected" : "all";
  let format: "velk" | "text" = "velk";
  const radio = (name: string, value: string, text: string, checked: boolean, disabled = false): HTMLLabelElement => {
    const r = el("input");
    r.type = "radio";
    r.name = name;
    r.value = value;
    r.checked = checked;
    r.disabled = disabled;
    const lab = el("label", "lp-check-row");
    lab.append(r, el("span", "", text));
    return lab;
  };
  const scopes = el("div", "lp-radios");
  scopes.append(radio("lp-scope", "selected", `选中的（${selected.length}）`, scope === "selected", selected.length === 0),
    radio("lp-scope", "all", "全部", scope === "all"));
  const formats = el("div", "lp-radios");
  formats.append(radio("lp-format", "velk", "VELK 线路文件（推荐：保留名称、地区和连接密码）", true),
    radio("lp-format", "text", "通用代理文本", false));
  const preview = noI18n(el("textarea", "lp-text lp-preview"));
  preview.readOnly = true;
  preview.rows = 9;
  preview.setAttribute("aria-label", "预览");
  const hint = el("p", "muted lp-note");
  d.body.append(field("范围", scopes), field("格式", formats), preview, hint);
  const ids = (): number[] => (scope === "selected" ? selected : []);
  let seq = 0;
  const refresh = async (): Promise<void> => {
    const mine = ++seq;
    try {
      const text = await call("ExportLines", ids(), format);
      if (mine !== seq) return;
      preview.value = text;
      hint.textContent = `可分享 ${exportCount(text, format)} 条`;
    } catch (e) {
      if (mine !== seq) return;
      preview.value = "";
      hint.textContent = friendlyError(e);
    }
  };
  d.body.addEventListener("change", (ev) => {
    const t = ev.target as HTMLInputElement;
    if (t.name === "lp-scope") scope = t.value as typeof scope;
    else if (t.name === "lp-format") format = t.value as typeof format;
    else return;
    void refresh();
  });
  d.button("关闭", "ghost", () => d.close());
  d.button("保存为文件", "ghost", async () => {
    try {
      const path = await call("SaveLinesFile", ids(), format);
      if (!path) return;
      await download(path);
      toast(`已导出到 ${savedAs(path)}`, "good");
    } catch (e) {
      toast(friendlyError(e), "bad");
    }
  });
  d.button("复制到剪贴板", "primary", async () => {
    try {
      const text = await call("ExportLines", ids(), format);
      if (await copyText(text)) toast(`已复制 ${exportCount(text, format)} 条线路，到另一台电脑的「批量导入」里粘贴即可`, "good");
    } catch (e) {
      toast(friendlyError(e), "bad");
    }
  });
  void refresh();
}

export function detailsDialog(l: LineView): void {
  const d = openDialog(`线路 #${l.id} · ${l.addr}`, true);
  const rows: [string, string, boolean][] = [
    ["状态", stateText(l), false],
    ["协议", kTypeNames[l.type], true],
    ["分组", l.label || "未分组", l.label !== ""],
    ["账号", l.account || "—", true],
    ["最近延迟", latencyText(l.latency), l.latency > 0],
    ["连续失败", String(l.fails), true],
    ["出口 IP", l.egress_ip || "未验证", l.egress_ip !== ""],
    ["到期时间", l.end_time || "长期", l.end_time !== ""],
    ["证书校验", l.insecure ? "已跳过" : "校验", false],
  ];
  const dl = el("dl", "lp-dl");
  for (const [k, v, raw] of rows) {
    const dd = el("dd", "", v);
    if (raw) noI18n(dd);
    dl.append(el("dt", "muted", k), dd);
  }
  d.body.append(dl);
  const samples = l.history.slice(-kHistoryBars);
  if (samples.length === 0) {
    d.body.append(el("p", "muted", "还没有验证记录"));
  } else {
    const bars = el("div", "lp-bars");
    const max = Math.max(...samples, 1);
    for (const v of samples) {
      const b = el("span", "lp-bar");
      b.style.height = `${Math.max(4, (v / max) * 100)}%`;
      b.title = `${v}ms`;
      bars.append(b);
    }
    d.body.append(bars);
  }
  if (l.last_err) {
    const err = el("p", "lp-err");
    err.append(noI18n(el("span", "", l.last_err)));
    if (l.err_ago > 0) err.append(`（${l.err_ago} 秒前）`);
    d.body.append(err);
  }
  d.button("关闭", "primary", () => d.close());
}

let deployLog: HTMLElement | null = null;
subscribe("deploy:progress", (text) => deployLog?.append(el("div", "", `· ${text}`)));

export function deployDialog(): void {
  const d = openDialog("一键部署到自己的服务器", true, () => (deployLog = null));
  const host = noI18n(input("", "服务器 IP 或域名"));
  const sshPort = noI18n(input("22"));
  const user = noI18n(input("root"));
  const password = noI18n(input("", "", "password"));
  const listen = noI18n(input("443"));
  const key = noI18n(input(tunnelKey()));
  key.classList.add("lp-mono");
  const multi = el("input");
  multi.type = "checkbox";
  const multiRow = el("label", "lp-check-row");
  multiRow.append(multi, el("span", "", "服务器有多个 IP：逐个部署并检查出口"));
  const grid = el("div", "lp-grid");
  grid.append(field("服务器", host), field("SSH 端口", sshPort), field("用户", user), field("SSH 密码", password),
    field("隧道端口", listen), field("连接密钥", key));
  const status = el("p", "muted lp-note");
  const out = noI18n(el("div", "lp-log"));
  out.setAttribute("aria-live", "polite");
  deployLog = out;
  d.body.append(grid, multiRow, status, out);
  d.button("关闭", "ghost", () => d.close());
  const go = d.button("开始部署", "primary", async () => {
    if (d.locked) return;
    if (!host.value.trim()) return void toast("请填写服务器 IP 或域名", "bad");
    if (!password.value) return void toast("请填写 SSH 密码", "bad");
    const req: DeployRequest = {
      host: host.value.trim(),
      ssh_port: Number(sshPort.value.trim()) || 22,
      user: user.value.trim() || "root",
      password: password.value,
      listen_port: Number(listen.value.trim()) || 443,
      tunnel_key: key.value.trim(),
      multi_ip: multi.checked,
    };
    d.locked = true;
    go.disabled = true;
    go.textContent = "部署中…";
    status.textContent = "进行中，通常 20–60 秒";
    out.replaceChildren();
    try {
      const r = await call("DeployServer", req);
      const lines = [`部署完成：${r.host}:${r.port}（${r.arch}）`];
      if (r.warning) lines.push(`注意：${r.warning}`);
      lines.push(...deployIPLines(r.ips ?? []));
      for (const t of lines) out.append(el("div", "", t));
      status.textContent = lines[0]!;
      log(lines[0]!, "good");
      d.locked = false;
      if (r.import_error) {
        out.append(el("div", "", `${friendlyError(r.import_error)}，请手动导入：`), el("pre", "", r.line));
      } else {
        await reloadLines().catch(() => {});
        window.setTimeout(() => d.close(), r.warning ? kCloseWarnMs : kCloseMs);
      }
    } catch (e) {
      // A program without the deployment feature answers "unknown method".
      const text = e instanceof ApiError && e.status === 404 ? "这个版本还不支持一键部署" : friendlyError(e);
      out.append(el("div", "lp-err", `失败：${text}`));
      status.textContent = "";
      toast(`部署失败：${text.split("\n")[0]}`, "bad");
      log(`部署失败：${text}`, "bad");
    } finally {
      d.locked = false;
      go.disabled = false;
      go.textContent = "开始部署";
    }
  });
  host.focus();
}

