import { describe, expect, it } from "vitest";
import { ApiError } from "../../src/api";
import { friendlyError } from "../../src/lib/errors";

describe("friendlyError", () => {
  it.each([
    ["starting: 程序正在启动，配置还没有载入，请稍后再试", "程序正在启动，配置还没有载入，请稍后再试"],
    ["engine: 引擎已在运行", "加速已经在运行了"],
    ["引擎未运行", "加速还没有启动"],
    // The listen-address rows come after the running-engine one that also names the address.
    ["引擎运行中，无法修改监听地址", "加速运行中不能改监听地址，请先停止加速"],
    ["监听地址 0.0.0.0:1 未限制在本机", "监听地址只能用本机回环地址（127.0.0.1 / ::1 / localhost）"],
    ["监听地址 abc 格式应为 host:port", "监听地址格式不对，应类似 127.0.0.1:1081"],
    ["监听端口 99999 无效", "监听地址格式不对，应类似 127.0.0.1:1081"],
    ["无效的监听端口", "无效的监听端口"],
    ["监听地址不能为空", "监听地址不能为空"],
    ["探针地址不能为空", "探针地址不能为空"],
    ["没有新增线路", "没有可导入的线路：检查一下格式，或者这些线路已经导入过了"],
    ["订阅地址必须以 http 开头", "订阅地址需要以 http:// 或 https:// 开头"],
    ["拉取失败：订阅返回 HTTP 503", "拉取失败：订阅服务器返回了 HTTP 503"],
    ["订阅返回 HTTP", "订阅返回 HTTP"],
    ["dial tcp: i/o timeout", "连接超时"],
    ["Get x: context deadline exceeded (Client.Timeout exceeded)", "连接超时"],
    ["lookup nowhere: no such host", "域名解析失败，检查网络或地址拼写"],
    ["dial tcp 127.0.0.1:1: connection refused", "连接被拒绝"],
    ["compat listen failed", "兼容接口已经在运行了"],
    ["还没有可更新的版本", "还没有发现新版本"],
    ["更新操作正在进行", "更新操作正在进行，请稍候"],
    ["清单没有通过验签", "更新清单没有通过官方验签，已忽略"],
    ["有操作正在进行", "有操作正在进行，等它结束再更新"],
    ["正在加速，请先停止加速", "正在加速，请先停止加速再更新"],
  ])("%s → %s", (raw, shown) => {
    expect(friendlyError(new ApiError(raw, 422))).toBe(shown);
  });

  it("shows unknown texts as they are, cut to 90 characters", () => {
    expect(friendlyError("磁盘已满")).toBe("磁盘已满");
    const long = "错".repeat(95);
    expect(friendlyError(new Error(long))).toBe("错".repeat(90) + "…");
    expect(friendlyError("x".repeat(90))).toBe("x".repeat(90));
  });
});
