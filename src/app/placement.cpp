/*
 * Chooses a window's size and position from saved geometry, the monitors and the display scale,
 * and cuts a rounded outline into rectangles. FitToDPI drives the placement: it validates the
 * saved position, tries several sources for a work area and fits the size to the one it finds. The
 * saved size only helps decide whether the saved position counts; the planned size is computed
 * afresh. The functions keep no state between calls.
 */
#include "app/placement.hpp"

#include <algorithm>
#include <cmath>

namespace velk::app::placement {

namespace {

// Sharing only an edge does not count: a strip starting at x = 1920 misses a monitor spanning 0 to
// 1920.
bool touches(Rect a, Rect b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

bool contains(Rect r, int x, int y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

}  // namespace

bool RectOnAnyMonitor(const std::vector<Monitor>& ms, Rect r) {
  return std::any_of(ms.begin(), ms.end(), [&](const Monitor& m) { return touches(m.bounds, r); });
}

std::optional<Rect> PointWorkArea(const std::vector<Monitor>& ms, int x, int y) {
  for (const Monitor& m : ms) {
    if (contains(m.bounds, x, y)) return m.workArea;
  }
  return std::nullopt;
}

bool SavedValid(const Saved& s, const std::vector<Monitor>& ms) {
  if (s.w < kValidWidth || s.h < kValidHeight) return false;
  // Positions far outside int range cannot be on a monitor.
  if (s.x < -(1LL << 30) || s.x > (1LL << 30) || s.y < -(1LL << 30) || s.y > (1LL << 30)) {
    return false;
  }
  // The limits above keep both casts, and adding the grip size to them, within int.
  return RectOnAnyMonitor(ms, Rect{int(s.x), int(s.y), kGripWidth, kGripHeight});
}

Size MaxWindowSize(Rect area, int dpi) {
  if (dpi <= 0) dpi = 96;
  // Scales to 96 dpi first, then takes the share, rounding down each time: 1920 wide at 144 dpi
  // becomes 1280, then 1177.
  const int w = (area.w * 96 / dpi) * 92 / 100;
  const int h = (area.h * 96 / dpi) * 90 / 100;
  return {std::max(w, kMinWidth), std::max(h, kMinHeight)};
}

Size WindowSize(Rect area, int dpi) {
  const Size max = MaxWindowSize(area, dpi);
  if (max.w < kDefaultWidth || max.h < kDefaultHeight) {
    return {std::min(kDefaultWidth, max.w), std::min(kDefaultHeight, max.h)};
  }
  return {kDefaultWidth, kDefaultHeight};
}

Point CenterIn(Rect area, Size window) {
  return {std::max(area.x, area.x + (area.w - window.w) / 2),
          std::max(area.y, area.y + (area.h - window.h) / 2)};
}

Plan FitToDPI(const Saved& saved, const Screen& screen) {
  const bool valid = SavedValid(saved, screen.monitors);
  std::optional<Rect> area;
  if (valid) area = PointWorkArea(screen.monitors, int(saved.x), int(saved.y));
  // Also reached with a valid saved position: at x = -100 the grip strip can touch a monitor
  // starting at 0 while its corner lies on none. The position is still restored.
  if (!area && screen.windowMonitor && *screen.windowMonitor < screen.monitors.size()) {
    area = screen.monitors[*screen.windowMonitor].workArea;
  }
  if (!area && screen.primaryWorkArea && !screen.primaryWorkArea->Empty()) {
    area = screen.primaryWorkArea;
  }
  if (!area) area = Rect{0, 0, screen.screen.w, screen.screen.h};

  Plan p;
  p.area = *area;
  p.size = WindowSize(*area, screen.dpi);
  if (valid) p.position = Point{int(saved.x), int(saved.y)};
  return p;
}

std::vector<Rect> RoundedOutline(Size window, int radius) {
  if (window.w <= 0 || window.h <= 0) return {};
  const int r = std::clamp(radius, 0, std::min(window.w, window.h) / 2);
  std::vector<Rect> out;
  for (int row = 0; row < r; ++row) {
    // How far the circle's edge stands in from the side at the middle of this pixel row.
    const double dy = r - row - 0.5;
    // With r = 8, row 0 has dy = 7.5 and an inset of 5; row 7 has dy = 0.5 and an inset of 0.
    const int inset = r - static_cast<int>(std::lround(std::sqrt(double(r) * r - dy * dy)));
    out.push_back(Rect{inset, row, window.w - 2 * inset, 1});
    out.push_back(Rect{inset, window.h - 1 - row, window.w - 2 * inset, 1});
  }
  if (window.h > 2 * r) out.push_back(Rect{0, r, window.w, window.h - 2 * r});
  return out;
}

}  // namespace velk::app::placement
