#pragma once
// Where the window opens: pure arithmetic over the monitors' work areas and the display scale,
// so every rule is checked without a display. Rectangles are in physical pixels; window sizes
// come out in logical pixels at 96 dpi, as the shell's size operation takes them.

#include <optional>
#include <vector>

namespace velk::app::placement {

inline constexpr int kDefaultWidth = 1080;
inline constexpr int kDefaultHeight = 720;
inline constexpr int kMinWidth = 760;
inline constexpr int kMinHeight = 520;
/// A saved size below these is not a placement worth restoring.
inline constexpr int kValidWidth = 760;
inline constexpr int kValidHeight = 500;
/// The strip of the title bar that must land on a monitor for a saved position to count.
inline constexpr int kGripWidth = 240;
inline constexpr int kGripHeight = 48;

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool Empty() const { return w <= 0 || h <= 0; }
  bool operator==(const Rect&) const = default;
};

struct Size {
  int w = 0;
  int h = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Monitor {
  Rect bounds;    // the whole monitor
  Rect workArea;  // without panels and docks
};

/// What the shell knows at start.
struct Screen {
  std::vector<Monitor> monitors;
  /// The monitor holding the window, when it can be found.
  std::optional<size_t> windowMonitor;
  /// The primary monitor's work area, when valid.
  std::optional<Rect> primaryWorkArea;
  Size screen;
  int dpi = 96;  // 0 counts as 96
};

struct Saved {
  long long w = 0, h = 0, x = 0, y = 0;
};

/// Whether the rectangle touches any monitor.
bool RectOnAnyMonitor(const std::vector<Monitor>& ms, Rect r);
/// The work area of the monitor holding the point.
std::optional<Rect> PointWorkArea(const std::vector<Monitor>& ms, int x, int y);
/// At least wide and tall enough, and its title-bar strip on a monitor.
bool SavedValid(const Saved& s, const std::vector<Monitor>& ms);
/// 92 % of the area's width and 90 % of its height at 96 dpi, never below the minimum size.
Size MaxWindowSize(Rect area, int dpi);
/// 1080 × 720, shrunk to the maximum size where that is smaller.
Size WindowSize(Rect area, int dpi);
/// The window centred in `area`, never left of or above it.
Point CenterIn(Rect area, Size window);

/// The corner radius of the frameless window, in logical pixels.
inline constexpr int kCornerRadius = 8;
/// The window's outline with its corners rounded off, as the rectangles a shape region is made
/// of: one row per pixel line of the corners, one block for the straight middle. The radius is
/// capped at half the shorter side; an empty size has no outline.
std::vector<Rect> RoundedOutline(Size window, int radius);

struct Plan {
  Size size;
  /// The saved position to restore; empty: centre the window.
  std::optional<Point> position;
  Rect area;  // the work area the size was fitted to
};

/// The whole start-up placement over `screen`.
Plan FitToDPI(const Saved& saved, const Screen& screen);

}  // namespace velk::app::placement
