// Sentences with numbers, versions and addresses in them. Each pattern is applied anywhere inside a
// text, in this order (specific sentences before the generic counts), before the fixed phrases.
// A parameter that may itself hold Chinese (an error text) goes through `tr` again.

export interface Pattern {
  re: RegExp;
  render: (g: string[], tr: (s: string) => string) => string;
}

const VER = String.raw`v?\d+(?:\.\d+)*(?:[-+][0-9A-Za-z.\-]+)?`;
const TIME = String.raw`\d[\d:\-/ .T]*\d`;

function plural(n: string, one: string, many: string): string {
  return `${n} ${n === "1" ? one : many}`;
}

function p(source: string, render: Pattern["render"]): Pattern {
  return { re: new RegExp(source, "g"), render };
}

export const PATTERNS: readonly Pattern[] = [
  // Update card and notices
  p(`正在更新到 (${VER})，程序将重启`, (g) => `Updating to ${g[1]}; the program will restart`),
  p(`正在下载新版本 (${VER}) · (\\d+)%`, (g) => `Downloading version ${g[1]} · ${g[2]}%`),
  p(`新版本 (${VER}) 已准备好`, (g) => `Version ${g[1]} is ready`),
  p(`新版本 (${VER}) 上次没能启动(，已自动恢复；要再试请点「仍然更新」)?`, (g) =>
    g[2] ? `Version ${g[1]} failed to start last time and was rolled back; press “Update anyway” to try again`
      : `Version ${g[1]} failed to start last time`),
  p(`上次检查 (${TIME})`, (g) => `last checked ${g[1]}`),
  p(`发现新版本 (${VER})`, (g) => `New version ${g[1]} available`),
  p(`更新会先停止加速，然后安装新版本 (${VER}) 并重启程序`, (g) =>
    `Updating stops acceleration first, then installs version ${g[1]} and restarts the program`),
  p(`新版本 (${VER}) 准备好了，(?:(\\d+) 秒|片刻)后自动更新并重启(，之后接着加速)?`, (g) =>
    `Version ${g[1]} is ready; updating and restarting ${g[2] ? `in ${plural(g[2], "second", "seconds")}` : "in a moment"}` +
    (g[3] ? ", then resuming acceleration" : "")),
  p(`已更新到 (${VER})（之前是 (${VER})）`, (g) => `Updated to ${g[1]} (was ${g[2]})`),
  p(`新版本 (${VER}) 没能启动，已自动恢复到当前版本`, (g) =>
    `Version ${g[1]} failed to start; the current version was restored automatically`),

  // The configuration file
  p(`配置没有保存：(.+)`, (g, tr) => `Settings not saved: ${tr(g[1]!)}`),
  p(`已保存的 ?(?:(\\d+) 条线路的密码)?(和)?(订阅地址)?无法解密（密钥 secret\\.key 缺失、损坏或不是原来的那把），已原样保留在配置里。` +
    `放回原来的 secret\\.key 后重启即可恢复；也可以重新填写，新填的会替换旧的。`, (g) =>
    `The stored ${[g[1] ? `passwords of ${plural(g[1], "line", "lines")}` : "", g[3] ? "subscription URL" : ""]
      .filter(Boolean).join(" and the ")} cannot be decrypted (the key secret.key is missing, damaged or not the one ` +
    `that sealed them) and were kept in the settings as they are. Put the original secret.key back and restart ` +
    `to get them back, or enter them again: what you enter replaces the old value.`),

  // Deployment and the multi-address check
  p(`部署完成：(.+?):(\\d+)（([^）]+)）`, (g) => `Deployed ${g[1]}:${g[2]} (${g[3]})`),
  p(`连接 (\\S+)@(\\S+) …`, (g) => `Connecting to ${g[1]}@${g[2]} …`),
  p(`(检测到|检查完) (\\d+) 个 IP：出口一致 (\\d+) 个，出口未确认 (\\d+) 个，未通过 (\\d+) 个`, (g) =>
    `${g[1] === "检测到" ? "Found" : "Checked"} ${plural(g[2]!, "IP", "IPs")}: egress matches on ${g[3]}, ` +
    `unconfirmed on ${g[4]}, failed on ${g[5]}`),
  p(`另有 (\\d+) 个 IP 是同样的情况，未逐条列出`, (g) => `${g[1]} more in the same state, not listed`),
  p(`服务器上有 (\\d+) 个 IP，逐个确认「从哪个 IP 进、就从哪个 IP 出」…`, (g) =>
    `The server has ${g[1]} IPs; checking that traffic leaves from the IP it entered…`),
  p(`已检查 (\\d+)/(\\d+) 个 IP …`, (g) => `Checked ${g[1]}/${g[2]} IPs …`),
  p(`(\\d+) 个 IP 的出口都和线路地址一致`, (g) => `All ${plural(g[1]!, "IP leaves", "IPs leave")} from its own address`),
  p(`实际出口是 (\\S+)`, (g) => `actual egress is ${g[1]}`),
  p(`探针没返回 IP（(.+?)），出口未确认`, (g, tr) => `probe returned no IP (${tr(g[1]!)}); egress unconfirmed`),
  p(`连不到外部目标（(.+?)）`, (g, tr) => `cannot reach outside targets (${tr(g[1]!)})`),

  // Validation, import and benchmark results
  p(`验证 (\\d+) 条全部失败，可能是探针不可用，线路状态未改动`, (g) =>
    `All ${plural(g[1]!, "line", "lines")} failed validation; the probe may be unavailable, so line states were left unchanged`),
  p(`验证 (\\d+) 条：(\\d+) 条可用(?:，(\\d+) 条已标为不可用)?(?:，(\\d+) 条未能判定（状态未改动）)?`, (g) =>
    `Validated ${plural(g[1]!, "line", "lines")}: ${g[2]} usable` +
    (g[3] ? `, ${g[3]} marked unusable` : "") + (g[4] ? `, ${g[4]} undecided (state unchanged)` : "")),
  p(`（筛选出的 (\\d+) 条）`, (g) => ` (${g[1]} filtered)`),
  p(`(订阅)?已导入 (\\d+) 条(?:，跳过重复 (\\d+) 条)?(?:，(\\d+) 条格式错误)?`, (g) =>
    (g[1] ? `Subscription: imported ${g[2]}` : `Imported ${g[2]}`) +
    (g[3] ? `, ${plural(g[3], "duplicate", "duplicates")} skipped` : "") +
    (g[4] ? `, ${g[4]} malformed` : "")),
  p(`正在验证 (\\d+) 条线路…`, (g) => `Validating ${plural(g[1]!, "line", "lines")}…`),
  p(`正在对 (\\d+) 条线路各测 (\\d+) 次…`, (g) =>
    `Testing ${plural(g[1]!, "line", "lines")}, ${plural(g[2]!, "time", "times")} each…`),
  p(`线路 #(\\d+) 测速：成功 (\\d+) 失败 (\\d+)，平均 (\\d+)ms，P95 (\\d+)ms`, (g) =>
    `Line #${g[1]} speed test: ${g[2]} ok, ${g[3]} failed, average ${g[4]}ms, P95 ${g[5]}ms`),
  p(`线路 #(\\d+) 测速：成功 (\\d+) 失败 (\\d+)，延迟未测`, (g) =>
    `Line #${g[1]} speed test: ${g[2]} ok, ${g[3]} failed, latency not measured`),
  p(`自动切换线路 #(\\d+)（(\\d+)ms，原 (?:(\\d+)ms|未知)(?:ms)?）`, (g) =>
    `Switched automatically to line #${g[1]} (${g[2]}ms, was ${g[3] ? `${g[3]}ms` : "unknown"})`),
  p(`删除失败：线路 (.+?) 仍保留，可重试`, (g) => `Could not delete line ${g[1]}; kept, you can retry`),
  p(`已复制 (\\d+) 条线路，到另一台电脑的「批量导入」里粘贴即可`, (g) =>
    `Copied ${plural(g[1]!, "line", "lines")}; paste them into “Bulk import” on the other computer`),
  p(`复制选中 (\\d+) 条为 JSON`, (g) => `Copy ${g[1]} selected as JSON`),
  p(`已把 (.+?) 绑到 (.+)`, (g, tr) => `Bound ${tr(g[1]!)} to ${tr(g[2]!)}`),
  p(`（(\\d+) 秒前）`, (g) => ` (${g[1]}s ago)`),

  // Chips and badges
  p(`线路 (\\d+)(?:/(\\d+)(?: · 均 (\\d+)ms)?)?(?![\\d/]| ?条)`, (g) =>
    g[2] === undefined ? `Lines ${g[1]}` : `Lines ${g[1]}/${g[2]}` + (g[3] ? ` · avg ${g[3]}ms` : "")),
  p(`冷却 (\\d+)s`, (g) => `Cooldown ${g[1]}s`),
  p(`在用 (\\d+)`, (g) => `${g[1]} in use`),
  p(`失败 (\\d+) 次`, (g) => plural(g[1]!, "failure", "failures")),
  p(`最近 (\\d+) 条`, (g) => `Latest ${g[1]}`),
  // Remaining counts: lines, connections, programs, times.
  p(`(?:线路 )?(\\d+) ?(条线路|条连接|条|个程序|次)`, (g) => {
    switch (g[2]) {
      case "条连接": return plural(g[1]!, "connection", "connections");
      case "个程序": return plural(g[1]!, "program", "programs");
      case "次": return plural(g[1]!, "time", "times");
      default: return plural(g[1]!, "line", "lines");
    }
  }),
];
