// The day's traffic totals in config.json: filed under the date they belong to when the
// program runs past local midnight.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "app_support.hpp"
#include "common/clock.hpp"

namespace velk::app {
namespace {

using testing::AppDir;

TEST(DayTotalsFile, RunningPastMidnightFilesTheNewDayOnly) {
  std::string savedTZ;
  const bool hadTZ = std::getenv("TZ") != nullptr;
  if (hadTZ) savedTZ = std::getenv("TZ");
  ::setenv("TZ", "XST-8", 1);  // UTC+8
  ::tzset();
  {
    FakeClock clock(1715961598000);  // 2024-05-17 23:59:58 local
    AppDir d;
    d.writeConfig(R"({"schema": 6, "traffic_date": "2024-05-17", "traffic_up": 100,
                      "traffic_down": 200})");
    auto app = d.make();
    app->loadConfig();
    engine::DayTotals& day = app->Engine().GetStats().Day;
    day.Add(false, 5);
    app->saveConfig();
    Json saved = Json::parse(d.config());
    EXPECT_EQ(saved.at("traffic_date"), "2024-05-17");
    EXPECT_EQ(saved.at("traffic_up"), 105);

    clock.Advance(3000);  // past midnight, still running
    day.Add(true, 7);
    app->saveConfig();
    saved = Json::parse(d.config());
    EXPECT_EQ(saved.at("traffic_date"), "2024-05-18");
    EXPECT_EQ(saved.at("traffic_up"), 0);
    EXPECT_EQ(saved.at("traffic_down"), 7);

    // A restart on the same new day continues from the saved totals.
    auto next = d.make();
    next->loadConfig();
    EXPECT_EQ(next->Engine().DayTraffic(), std::make_pair(int64_t{0}, int64_t{7}));
  }
  if (hadTZ) {
    ::setenv("TZ", savedTZ.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace velk::app
