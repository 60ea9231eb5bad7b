// Where a pop-up menu goes: always inside the window, below its anchor when it fits there, else
// on the side with more room, and never taller than that room (the menu scrolls instead).

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Size {
  width: number;
  height: number;
}

export interface Placement {
  left: number;
  top: number;
  /** The room on the chosen side; the menu scrolls when its items need more. */
  maxHeight: number;
}

/** Distance kept from the window's edges. */
export const kEdge = 8;
/** Gap between an anchor button and its menu. */
export const kGap = 4;
/** Less room than this on both sides and the menu takes the window's height instead. */
const kMinRoom = 48;

/**
 * Places a menu of `menu` size (as it would render unconstrained) against `anchor` in a window
 * of `view` size. `align` "end" lines the menu's right edge up with the anchor's (buttons at the
 * end of a row), "start" its left edge (a menu opened at a pointer is an anchor of no size).
 */
export function placeMenu(anchor: Box, menu: Size, view: Size, align: "start" | "end" = "start"): Placement {
  const gap = anchor.bottom > anchor.top ? kGap : 0;
  const below = Math.max(0, view.height - kEdge - (anchor.bottom + gap));
  const above = Math.max(0, anchor.top - gap - kEdge);
  let top: number;
  let maxHeight: number;
  if (menu.height <= below || below >= above) {
    maxHeight = below;
    top = anchor.bottom + gap;
  } else {
    maxHeight = above;
    top = anchor.top - gap - Math.min(menu.height, above);
  }
  // A window too short for either side still shows the menu from its top edge.
  if (maxHeight < Math.min(menu.height, kMinRoom)) {
    maxHeight = Math.max(0, view.height - 2 * kEdge);
    top = kEdge;
  }
  const wanted = align === "end" ? anchor.right - menu.width : anchor.left;
  const left = Math.max(kEdge, Math.min(wanted, view.width - kEdge - menu.width));
  return { left: Math.round(left), top: Math.round(top), maxHeight: Math.floor(maxHeight) };
}
