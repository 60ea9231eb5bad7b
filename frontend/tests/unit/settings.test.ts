import { describe, expect, it } from "vitest";
import { networkSave, replaceConfirmText, Throttle, wfpChip } from "../../src/pages/settings-model";

describe("settings decisions", () => {
  it.each([
    [{ active: true, available: true, service_running: true }, "已接管"],
    [{ active: false, available: true, service_running: true }, "待启用"],
    [{ active: false, available: true, service_running: false }, "可安装"],
    [{ active: false, available: false, service_running: true }, "未构建"],
  ])("interception chip %o", (s, text) => {
    expect(wfpChip(s).text).toBe(text);
  });

  const cur = { listen: "127.0.0.1:1081", probe: "http://p/" };
  it.each([
    [true, { listen: "127.0.0.1:2000", probe: "http://p/" }, { refused: "监听地址要停止加速后才能修改" }],
    [true, { listen: " 127.0.0.1:1081 ", probe: "http://q/" }, { listen: null, probe: "http://q/" }],
    [false, { listen: "127.0.0.1:2000", probe: "http://p/" }, { listen: "127.0.0.1:2000", probe: null }],
    [false, cur, { listen: null, probe: null }],
  ])("saving network settings while running=%s", (running, typed, want) => {
    expect(networkSave(running, cur, typed)).toEqual(want);
  });

  it("names what an overwriting import replaces", () => {
    expect(replaceConfirmText(3, 1)).toContain("3 条线路和 1 条规则");
  });

  it("reports activity at most once per gap", () => {
    const t = new Throttle(5000);
    expect([t.due(0), t.due(4999), t.due(5000), t.due(6000)]).toEqual([true, false, true, false]);
  });
});
