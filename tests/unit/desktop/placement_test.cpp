/*
 * Checks the pure geometry behind the window: its largest and starting size for a work area and
 * dpi, its centred position, the rectangles that make up a rounded outline, and the plan that
 * combines these with a saved place. Everything is passed in as plain values, so no display is
 * needed. FitToDPI is tested last because its expected sizes follow the rules the first test sets
 * out.
 */
#include "app/placement.hpp"

#include <gtest/gtest.h>

namespace velk::app::placement {
namespace {

TEST(Placement, WindowSizeFitsTheWorkAreaAtEveryScale) {
  struct Case {
    Rect area;
    int dpi;
    Size max, size;
  };
  // The maxima equal 92% of the width and 90% of the height after scaling to 96 dpi, rounded down
  // at each step. For 1280x720 at 144 dpi that is 853x480, then 784x432, and the height is raised
  // to 520. The starting size is 1080x720 cut to that maximum.
  const Case cases[] = {
      {{0, 0, 1366, 768}, 96, {1256, 691}, {1080, 691}},
      {{0, 0, 1280, 720}, 144, {784, 520}, {784, 520}},  // height raised to the minimum
      {{0, 0, 1920, 1040}, 96, {1766, 936}, {1080, 720}},
      {{0, 0, 2560, 1400}, 192, {1177, 630}, {1080, 630}},
      {{0, 0, 800, 600}, 96, {760, 540}, {760, 540}},  // width raised to the minimum
      {{0, 0, 1366, 768}, 0, {1256, 691}, {1080, 691}},  // no dpi counts as 96
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.area.w) + "x" + std::to_string(c.area.h) + "@" +
                 std::to_string(c.dpi));
    EXPECT_EQ(MaxWindowSize(c.area, c.dpi), c.max);
    EXPECT_EQ(WindowSize(c.area, c.dpi), c.size);
  }
}

TEST(Placement, CentresInsideTheWorkArea) {
  // Half the spare space on each side, rounded down: (1366-1080)/2 is 143 and (728-691)/2 is 18.
  EXPECT_EQ(CenterIn({0, 0, 1366, 728}, {1080, 691}), (Point{143, 18}));
  EXPECT_EQ(CenterIn({1920, 40, 1280, 680}, {1080, 720}), (Point{2020, 40}));  // never above
}

TEST(Placement, RoundedOutlineCutsOnlyTheCorners) {
  struct Case {
    Size window;
    int radius;
    size_t rects;
    int topInset;  // how far the first pixel row stands in
  };
  // One rectangle per curved row at the top and at the bottom, plus one for the straight middle:
  // radius 8 gives 8+8+1 = 17. For 10x7 the radius drops to 3, giving 3+3+1 = 7.
  const Case cases[] = {
      {{1080, 720}, 8, 17, 5},
      {{1080, 720}, 0, 1, 0},
      {{10, 7}, 8, 7, 1},  // the radius is capped at half the shorter side
      {{6, 6}, 3, 6, 1},   // no straight middle left
      {{0, 720}, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window.w) + "x" + std::to_string(c.window.h) + " r" +
                 std::to_string(c.radius));
    const auto rects = RoundedOutline(c.window, c.radius);
    ASSERT_EQ(rects.size(), c.rects);
    // An empty window has no first rectangle to look at.
    if (rects.empty()) continue;
    EXPECT_EQ(rects[0].x, c.topInset);
    // Rows inside the window, mirrored top and bottom, never wider further from the edge
    // the closer they are to it, and every pixel line covered exactly once.
    std::vector<int> cover(c.window.h, 0);
    for (const Rect& r : rects) {
      EXPECT_GE(r.x, 0);
      EXPECT_EQ(r.x + r.w + r.x, c.window.w);
      for (int y = r.y; y < r.y + r.h; ++y) ++cover[y];
    }
    EXPECT_EQ(cover, std::vector<int>(c.window.h, 1));
    // Rectangles come in top and bottom pairs from the edge inwards, so index i-2 is the row one
    // step nearer the edge. The bound `i + 1` leaves out an unpaired middle at the end.
    for (size_t i = 2; i + 1 < rects.size(); i += 2) EXPECT_LE(rects[i].x, rects[i - 2].x);
    for (size_t i = 0; i + 1 < rects.size(); i += 2) EXPECT_EQ(rects[i].x, rects[i + 1].x);
  }
}

TEST(Placement, FitToDPIPicksTheAreaAndWhetherToRestore) {
  const Monitor left{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
  const Monitor right{{1920, 0, 1366, 768}, {1920, 0, 1366, 728}};
  struct Case {
    const char* name;
    Saved saved;
    Screen screen;
    Plan want;
  };
  // The saved position decides the area first, then the window's monitor, the primary area and the
  // bare screen. In the first case x 2000 lies on the right monitor, so its 728 rows give a height
  // of 655 although the window is on the left one. The last case guards against narrowing: 2^40
  // cut to 32 bits would be 0, a valid place.
  const Case cases[] = {
      {"saved on the second monitor",
       {1080, 720, 2000, 100},
       {{left, right}, 0, left.workArea, {1920, 1080}, 96},
       {{1080, 655}, Point{2000, 100}, right.workArea}},
      {"saved on a monitor that was unplugged: centred on the window's",
       {1080, 720, 4000, 100},
       {{left}, 0, left.workArea, {1920, 1080}, 96},
       {{1080, 720}, std::nullopt, left.workArea}},
      {"saved too small",
       {700, 720, 10, 10},
       {{left, right}, 1, left.workArea, {1920, 1080}, 96},
       {{1080, 655}, std::nullopt, right.workArea}},
      {"saved too short",
       {1080, 499, 10, 10},
       {{left}, 0, left.workArea, {1920, 1080}, 96},
       {{1080, 720}, std::nullopt, left.workArea}},
      {"title strip on a monitor, corner off it: restored, window's area",
       {1080, 720, -100, 10},
       {{right, left}, 0, std::nullopt, {1920, 1080}, 96},
       {{1080, 655}, Point{-100, 10}, right.workArea}},
      {"nothing saved, no window monitor: the primary area",
       {},
       {{left, right}, std::nullopt, right.workArea, {1920, 1080}, 96},
       {{1080, 655}, std::nullopt, right.workArea}},
      {"no monitors at all: the screen",
       {},
       {{}, std::nullopt, std::nullopt, {1280, 720}, 144},
       {{784, 520}, std::nullopt, Rect{0, 0, 1280, 720}}},
      {"a position beyond any screen",
       {1080, 720, 1LL << 40, 0},
       {{left}, 0, left.workArea, {1920, 1080}, 96},
       {{1080, 720}, std::nullopt, left.workArea}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Plan p = FitToDPI(c.saved, c.screen);
    EXPECT_EQ(p.size, c.want.size);
    EXPECT_EQ(p.position, c.want.position);
    EXPECT_EQ(p.area, c.want.area);
  }
}

}  // namespace
}  // namespace velk::app::placement
