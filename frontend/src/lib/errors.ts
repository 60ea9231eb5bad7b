// Service errors as the user reads them: the first matching rule wins; anything else is shown
// as it came, shortened.

type Rule = [test: (e: string) => boolean, shown: (e: string) => string];

const has = (s: string) => (e: string) => e.includes(s);
const fixed = (s: string) => () => s;
const kSubscriptionHTTP = /订阅返回 HTTP(\s*)(\d+)/;

const rules: Rule[] = [
  [(e) => e.startsWith("starting:"), fixed("程序正在启动，配置还没有载入，请稍后再试")],
  [has("引擎已在运行"), fixed("加速已经在运行了")],
  [has("引擎未运行"), fixed("加速还没有启动")],
  [has("引擎运行中，无法修改监听地址"), fixed("加速运行中不能改监听地址，请先停止加速")],
  [has("未限制在本机"), fixed("监听地址只能用本机回环地址（127.0.0.1 / ::1 / localhost）")],
  [(e) => /监听地址[\s\S]*格式应为/.test(e) || /监听端口[\s\S]*无效/.test(e),
    fixed("监听地址格式不对，应类似 127.0.0.1:1081")],
  [has("监听地址不能为空"), fixed("监听地址不能为空")],
  [has("探针地址不能为空"), fixed("探针地址不能为空")],
  [(e) => e.includes("没有解析到有效线路") || e.includes("没有新增线路"),
    fixed("没有可导入的线路：检查一下格式，或者这些线路已经导入过了")],
  [has("订阅地址必须以"), fixed("订阅地址需要以 http:// 或 https:// 开头")],
  [(e) => kSubscriptionHTTP.test(e), (e) => e.replace(kSubscriptionHTTP, "订阅服务器返回了 HTTP$1$2")],
  [(e) => ["context deadline exceeded", "i/o timeout", "Client.Timeout", "timed out"].some((p) => e.includes(p)),
    fixed("连接超时")],
  [has("no such host"), fixed("域名解析失败，检查网络或地址拼写")],
  [has("connection refused"), fixed("连接被拒绝")],
  [(e) => e.includes("compat") || e.includes("兼容接口已在运行"), fixed("兼容接口已经在运行了")],
  [has("当前运行方式不支持自动更新"), fixed("当前运行方式不支持自动更新")],
  [has("还没有可更新的版本"), fixed("还没有发现新版本")],
  [has("更新操作正在进行"), fixed("更新操作正在进行，请稍候")],
  [has("没有通过验签"), fixed("更新清单没有通过官方验签，已忽略")],
  [has("有操作正在进行"), fixed("有操作正在进行，等它结束再更新")],
  [has("正在加速，请先停止加速"), fixed("正在加速，请先停止加速再更新")],
];

const kMaxShown = 90;

export function friendlyError(err: unknown): string {
  const e = err instanceof Error ? err.message : String(err ?? "");
  for (const [test, shown] of rules) if (test(e)) return shown(e);
  const chars = Array.from(e);
  return chars.length > kMaxShown ? chars.slice(0, kMaxShown).join("") + "…" : e;
}
