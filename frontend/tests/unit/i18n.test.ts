import { describe, expect, it } from "vitest";
import { translateText } from "../../src/i18n/translate";
import { PHRASES } from "../../src/i18n/dict";
import { PATTERNS } from "../../src/i18n/patterns";

const CJK = /[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]/;

// One case per sentence pattern, with parameters, as the page composes them.
const SENTENCES: Array<[string, string]> = [
  ["正在更新到 1.2.0，程序将重启", "Updating to 1.2.0; the program will restart"],
  ["正在下载新版本 1.2.0 · 45%", "Downloading version 1.2.0 · 45%"],
  ["新版本 1.2.0-rc.1 已准备好", "Version 1.2.0-rc.1 is ready"],
  ["新版本 1.2.0 上次没能启动", "Version 1.2.0 failed to start last time"],
  ["已是最新版本 · 上次检查 09:41", "Up to date · last checked 09:41"],
  ["发现新版本 v1.2.0", "New version v1.2.0 available"],
  ["更新会先停止加速，然后安装新版本 1.2.0 并重启程序",
    "Updating stops acceleration first, then installs version 1.2.0 and restarts the program"],
  ["新版本 v1.2.0 准备好了，5 秒后自动更新并重启，之后接着加速",
    "Version v1.2.0 is ready; updating and restarting in 5 seconds, then resuming acceleration"],
  ["已更新到 v1.2.0（之前是 v1.1.9）", "Updated to v1.2.0 (was v1.1.9)"],
  ["新版本 v1.2.0 没能启动，已自动恢复到当前版本", "Version v1.2.0 failed to start; the current version was restored automatically"],
  ["部署完成：2001:db8::1:443（aarch64）", "Deployed 2001:db8::1:443 (aarch64)"],
  ["连接 root@203.0.113.5:22 …", "Connecting to root@203.0.113.5:22 …"],
  ["检测到 5 个 IP：出口一致 3 个，出口未确认 1 个，未通过 1 个", "Found 5 IPs: egress matches on 3, unconfirmed on 1, failed on 1"],
  ["另有 3 个 IP 是同样的情况，未逐条列出", "3 more in the same state, not listed"],
  ["服务器上有 34 个 IP，逐个确认「从哪个 IP 进、就从哪个 IP 出」…", "The server has 34 IPs; checking that traffic leaves from the IP it entered…"],
  ["已检查 33/34 个 IP …", "Checked 33/34 IPs …"],
  ["1 个 IP 的出口都和线路地址一致", "All 1 IP leaves from its own address"],
  ["203.0.113.6：实际出口是 203.0.113.9", "203.0.113.6: actual egress is 203.0.113.9"],
  ["203.0.113.7：探针没返回 IP（连接超时），出口未确认", "203.0.113.7: probe returned no IP (Connection timed out); egress unconfirmed"],
  ["203.0.113.8：连不到外部目标（i/o timeout）", "203.0.113.8: cannot reach outside targets (i/o timeout)"],
  ["验证 5 条全部失败，可能是探针不可用，线路状态未改动",
    "All 5 lines failed validation; the probe may be unavailable, so line states were left unchanged"],
  ["验证 5 条：3 条可用，1 条已标为不可用，1 条未能判定（状态未改动）（筛选出的 5 条）",
    "Validated 5 lines: 3 usable, 1 marked unusable, 1 undecided (state unchanged) (5 filtered)"],
  ["导入线路：已导入 3 条，跳过重复 1 条，2 条格式错误", "Import lines: Imported 3, 1 duplicate skipped, 2 malformed"],
  ["订阅已导入 2 条", "Subscription: imported 2"],
  ["正在验证 1 条线路…", "Validating 1 line…"],
  ["正在对 4 条线路各测 3 次…", "Testing 4 lines, 3 times each…"],
  ["线路 #3 测速：成功 2 失败 1，平均 120ms，P95 140ms", "Line #3 speed test: 2 ok, 1 failed, average 120ms, P95 140ms"],
  ["线路 #5 测速：成功 3 失败 0，延迟未测", "Line #5 speed test: 3 ok, 0 failed, latency not measured"],
  ["待重试", "Retrying"],
  ["自动切换线路 #5（120ms，原 未知）", "Switched automatically to line #5 (120ms, was unknown)"],
  ["删除失败：线路 #2、#5 仍保留，可重试", "Could not delete line #2, #5; kept, you can retry"],
  ["已复制 3 条线路，到另一台电脑的「批量导入」里粘贴即可", "Copied 3 lines; paste them into “Bulk import” on the other computer"],
  ["复制选中 3 条为 JSON", "Copy 3 selected as JSON"],
  ["已把 3 个程序 绑到 本地直连", "Bound 3 programs to Direct"],
  ["连接超时（12 秒前）", "Connection timed out (12s ago)"],
  ["线路 3/5 · 均 231ms", "Lines 3/5 · avg 231ms"],
  ["冷却 30s", "Cooldown 30s"],
  ["在用 2", "2 in use"],
  ["失败 1 次", "1 failure"],
  ["最近 80 条", "Latest 80"],
  ["探针可达 · 内核异常 · 线路 5 条", "Probe reachable · engine failing · 5 lines"],
  ["配置没有保存：write /data/config.json.tmp: No space left on device",
    "Settings not saved: write /data/config.json.tmp: No space left on device"],
  ["已保存的 3 条线路的密码和订阅地址无法解密（密钥 secret.key 缺失、损坏或不是原来的那把），已原样保留在配置里。" +
    "放回原来的 secret.key 后重启即可恢复；也可以重新填写，新填的会替换旧的。",
  "The stored passwords of 3 lines and the subscription URL cannot be decrypted (the key secret.key is missing, " +
    "damaged or not the one that sealed them) and were kept in the settings as they are. Put the original " +
    "secret.key back and restart to get them back, or enter them again: what you enter replaces the old value."],
  ["已保存的订阅地址无法解密（密钥 secret.key 缺失、损坏或不是原来的那把），已原样保留在配置里。" +
    "放回原来的 secret.key 后重启即可恢复；也可以重新填写，新填的会替换旧的。",
  "The stored subscription URL cannot be decrypted (the key secret.key is missing, damaged or not the one " +
    "that sealed them) and were kept in the settings as they are. Put the original secret.key back and " +
    "restart to get them back, or enter them again: what you enter replaces the old value."],
];

describe("translateText", () => {
  it.each(SENTENCES)("%s", (zh, en) => {
    expect(translateText(zh)).toBe(en);
  });

  it("has a case for every sentence pattern", () => {
    const unused = PATTERNS.filter((p) => !SENTENCES.some(([zh]) => new RegExp(p.re.source).test(zh)));
    expect(unused.map((p) => p.re.source)).toEqual([]);
  });

  it("prefers the longest phrase inside a text", () => {
    // "线路" alone is a phrase too; the longer sentences must win over it.
    expect(translateText("删除线路 #3")).toBe("Delete line #3");
    expect(translateText("线路 #3 验证失败，已标为不可用")).toBe("Line #3 failed validation and is marked unusable");
    expect(translateText("绑到 阻断（断网）")).toBe("Bind to Block (no network)");
  });

  it("replaces a text equal to a phrase whole, keeping the surrounding white space", () => {
    expect(translateText("  跳过\n")).toBe("  Skip\n");
    expect(translateText("监听地址只能用本机回环地址（127.0.0.1 / ::1 / localhost）"))
      .toBe("The listen address must be a loopback address (127.0.0.1 / ::1 / localhost)");
  });

  it("leaves texts without Chinese exactly as they are", () => {
    for (const s of ["1.2.3.4:1080", "  #3  ", "↓ 12.0 KB/s", "", "v1.0.1"]) expect(translateText(s)).toBe(s);
  });

  it("renders every fixed phrase and keeps it idempotent", () => {
    for (const [zh, en] of PHRASES) {
      expect(translateText(zh)).toBe(en);
      expect(translateText(en)).toBe(en);
    }
  });

  it("leaves no Chinese in the page's composed texts", () => {
    const composed = [
      "当前线路 · 1.2.3.4:1080 · SOCKS5", "线路 #3 已保存（日本）", "部署失败：SSH 连接失败：dial tcp",
      "订阅拉取失败：域名解析失败，检查网络或地址拼写", "#3  1.2.3.4:80  · 默认", "地区 中国香港", "已导出到 C:\\exports\\a.txt",
      "验证 1 条：1 条可用（全部线路）", "服务器架构 x86_64，以 root 安装", "删除 2 条线路", "已断开 3 条连接",
    ];
    for (const s of composed) expect(translateText(s), s).not.toMatch(CJK);
  });
});
