import { describe, expect, it } from "vitest";
import { placeMenu, type Box } from "../../src/ui/place";

const view = { width: 760, height: 520 };
const button = (left: number, top: number, w = 28, h = 24): Box => ({ left, top, right: left + w, bottom: top + h });
const point = (x: number, y: number): Box => ({ left: x, right: x, top: y, bottom: y });

describe("placeMenu", () => {
  it.each([
    // name, anchor, menu size, align, expected
    ["room below: under the button, right edges aligned", button(700, 100), { width: 240, height: 70 }, "end", { left: 488, top: 128, maxHeight: 384 }],
    ["near the bottom: above the button", button(700, 480), { width: 240, height: 70 }, "end", { left: 488, top: 406, maxHeight: 468 }],
    ["near the bottom, long list: above, no taller than the room", button(20, 400), { width: 260, height: 341 }, "start", { left: 20, top: 55, maxHeight: 388 }],
    ["near the right edge: pulled back into the window", button(740, 100, 10, 20), { width: 260, height: 70 }, "start", { left: 492, top: 124, maxHeight: 388 }],
    ["near the left edge, aligned to the end: kept off the edge", button(2, 100), { width: 240, height: 70 }, "end", { left: 8, top: 128, maxHeight: 384 }],
    ["context menu at a pointer low in the window: above the pointer", point(600, 500), { width: 260, height: 280 }, "start", { left: 492, top: 220, maxHeight: 492 }],
    ["context menu at a pointer high in the window: below it", point(100, 50), { width: 260, height: 280 }, "start", { left: 100, top: 50, maxHeight: 462 }],
    ["taller than the window, opened mid-height: the larger side, scrolling", button(300, 200), { width: 240, height: 900 }, "start", { left: 300, top: 228, maxHeight: 284 }],
    ["taller than the window, opened high: below, scrolling", button(300, 20), { width: 240, height: 900 }, "start", { left: 300, top: 48, maxHeight: 464 }],
  ] as const)("%s", (_name, anchor, menu, align, want) => {
    const got = placeMenu(anchor, menu, view, align);
    expect(got).toEqual(want);
    // Whatever the case, what is shown lies inside the window.
    const h = Math.min(menu.height, got.maxHeight);
    expect(got.top).toBeGreaterThanOrEqual(8);
    expect(got.top + h).toBeLessThanOrEqual(view.height - 8);
    expect(got.left).toBeGreaterThanOrEqual(8);
    expect(got.left + menu.width).toBeLessThanOrEqual(view.width - 8);
  });

  it("uses the whole height of a window too short for either side", () => {
    const got = placeMenu(button(10, 40, 28, 24), { width: 240, height: 200 }, { width: 400, height: 110 });
    expect(got).toEqual({ left: 10, top: 8, maxHeight: 94 });
  });
});
