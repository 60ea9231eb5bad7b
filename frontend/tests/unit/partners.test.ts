import { describe, expect, it } from "vitest";
import { offers, openable } from "../../src/pages/partners-model";

describe("partner links", () => {
  it.each([
    ["https://example.com/offer", true],
    ["https://", false],
    ["http://example.com", false],
    ["HTTPS://example.com", false],
    ["javascript:alert(1)", false],
    [" https://example.com", false],
    ["", false],
  ])("%s opens: %s", (url, ok) => {
    expect(openable(url)).toBe(ok);
  });

  it("takes the two addresses from the build settings", () => {
    const list = offers({ VITE_PARTNER_VPS_URL: "https://a.example", VITE_PARTNER_SIM_URL: undefined });
    expect(list.map((o) => [o.id, o.url])).toEqual([
      ["vps", "https://a.example"],
      ["sim", ""],
    ]);
  });
});
