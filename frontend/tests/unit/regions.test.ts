import { describe, expect, it } from "vitest";
import { COMMON_REGIONS, REGIONS, findRegion, orderRegions, regionName } from "../../src/lib/regions";

describe("regions", () => {
  it("holds every code once, with both names", () => {
    const codes = REGIONS.map((r) => r.code);
    expect(new Set(codes).size).toBe(codes.length);
    expect(codes.length).toBe(256);
    for (const extra of ["eu", "un", "arab", "cefta", "eac", "pc", "ic"]) expect(codes).toContain(extra);
    for (const r of REGIONS) expect(r.zh !== "" && r.en !== "", r.code).toBe(true);
  });

  it("orders the common regions first, then the rest by Chinese name", () => {
    const ordered = orderRegions();
    expect(ordered.slice(0, 29).map((r) => r.code)).toEqual([...COMMON_REGIONS]);
    const rest = ordered.slice(29).map((r) => r.zh);
    expect(rest).toEqual([...rest].sort(new Intl.Collator("zh-CN").compare));
    expect(ordered.length).toBe(REGIONS.length);
  });

  it("searches by code, Chinese name or English name, keeping the order", () => {
    expect(orderRegions("JP").map((r) => r.code)).toEqual(["jp"]);
    expect(orderRegions("中国").map((r) => r.code)).toEqual(["hk", "tw", "mo", "cn"]);
    expect(orderRegions("zealand").map((r) => r.code)).toEqual(["nz"]);
    expect(orderRegions("cef").map((r) => r.code)).toEqual(["cefta"]);
  });

  it("finds upper-case line countries and names them in both languages", () => {
    expect(findRegion(" US ")?.zh).toBe("美国");
    expect(regionName("GB", "en")).toBe("United Kingdom");
    expect(regionName("ZZ")).toBe("");
  });
});
