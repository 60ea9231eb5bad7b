// Counting against the clocks: today's totals hold the bytes of transfers still running and
// start afresh at local midnight while the engine runs; durations ignore wall-clock changes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "engine/manager.hpp"
#include "support/eventually.hpp"
#include "support/stalled_sink.hpp"

namespace velk::engine {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A relay blocked on a slow receiver has its delivered bytes in the day's totals while the
// transfer is live, and a stop in that state (as at exit) loses none of them: the totals then
// equal what reached the receiver.
TEST(DayTraffic, BlockedAndStoppedTransferIsCountedInFull) {
  for (const int64_t limit : {int64_t{200} << 10, int64_t{3} << 20}) {
    SCOPED_TRACE(limit);
    Manager m("127.0.0.1:0", "", false);
    ASSERT_TRUE(m.SetRule("velk_engine_tests", "direct"));
    ASSERT_TRUE(m.Start());
    const auto port = static_cast<uint16_t>(std::stoi(SplitHostPort(m.BoundAddr())->port));
    test::StalledSink sink(limit);
    test::Uploader up(port, sink.Port());
    ASSERT_TRUE(up.Connected());
    ASSERT_TRUE(test::WaitStalled(sink));
    EXPECT_EQ(m.GetStats().Tracker.Count(), 1u);  // still live
    EXPECT_GE(m.DayTraffic().first, sink.Received() + sink.Queued());

    ASSERT_TRUE(m.Stop());
    ASSERT_TRUE(eventually([&] { return m.GetStats().History.List().size() == 1; }));
    sink.Release();
    ASSERT_TRUE(eventually([&] { return sink.Ended(); }));
    EXPECT_EQ(m.DayTraffic().first, sink.Received());
    EXPECT_EQ(m.GetStats().History.List().front().Up, sink.Received());
  }
}

// The local zone for one test: UTC+8 without summer time.
class Utc8 {
 public:
  Utc8() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    ::setenv("TZ", "XST-8", 1);
    ::tzset();
  }
  ~Utc8() {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

// A program running past local midnight starts the new day from zero on its first count (or
// read) after it, and the totals carry the date they belong to.
TEST(DayTraffic, RollsOverAtLocalMidnight) {
  Utc8 zone;
  constexpr int64_t kLateMs = 1715961598000;  // 2024-05-17 23:59:58 local
  FakeClock clock(kLateMs);
  Manager m("", "", false);
  DayTotals& day = m.GetStats().Day;
  m.RestoreDayTraffic("2024-05-17", 100, 200);
  day.Add(false, 5);
  EXPECT_EQ(m.DayTraffic(), std::make_pair(int64_t{105}, int64_t{200}));
  EXPECT_EQ(m.DayTrafficWithDate().date, "2024-05-17");

  clock.Advance(3000);  // 00:00:01 the next day
  day.Add(true, 7);
  auto d = m.DayTrafficWithDate();
  EXPECT_EQ(d.date, "2024-05-18");
  EXPECT_EQ(d.up, 0);
  EXPECT_EQ(d.down, 7);

  // Saved totals come back only on their own date.
  m.RestoreDayTraffic("2024-05-17", 1, 2);
  EXPECT_EQ(m.DayTraffic(), std::make_pair(int64_t{0}, int64_t{0}));
  m.RestoreDayTraffic("2024-05-18", 1, 2);
  EXPECT_EQ(m.DayTraffic(), std::make_pair(int64_t{1}, int64_t{2}));

  // Nobody counts for days: the first read is already of the new day.
  clock.Advance(3 * 86'400'000);
  d = m.DayTrafficWithDate();
  EXPECT_EQ(d.date, "2024-05-21");
  EXPECT_EQ(d.up + d.down, 0);
  // The wall clock set back to an earlier day: the totals follow the date it shows.
  m.SetDayTraffic(9, 9);
  clock.Set(kLateMs);
  d = m.DayTrafficWithDate();
  EXPECT_EQ(d.date, "2024-05-17");
  EXPECT_EQ(d.up + d.down, 0);
}

// Threads counting across midnight: every byte lands in exactly one of the two days.
TEST(DayTraffic, ConcurrentCountsAcrossMidnightLoseNothingAfterIt) {
  Utc8 zone;
  FakeClock clock(1715961599000);  // 23:59:59 local
  DayTotals day;
  day.Set(1000, 0);
  clock.Advance(1000);  // midnight
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) day.Add(false, 1);
    });
  }
  for (auto& t : threads) t.join();
  const auto d = day.Get();
  EXPECT_EQ(d.date, "2024-05-18");
  EXPECT_EQ(d.up, 80000);
}

// A connection's recorded duration is measured, not the difference of two wall-clock
// readings: the clock set back an hour mid-transfer leaves it small and positive.
TEST(ConnDuration, WallClockSetBackMidTransfer) {
  constexpr int64_t kStartMs = 1'900'000'000'000;
  FakeClock clock(kStartMs);
  Manager m("127.0.0.1:0", "", false);
  ASSERT_TRUE(m.SetRule("velk_engine_tests", "direct"));
  ASSERT_TRUE(m.Start());
  const auto port = static_cast<uint16_t>(std::stoi(SplitHostPort(m.BoundAddr())->port));
  test::StalledSink sink(64 << 10);
  {
    test::Uploader up(port, sink.Port());
    ASSERT_TRUE(up.Connected());
    ASSERT_TRUE(eventually([&] { return sink.Full(); }));
    clock.Advance(-3'600'000);
  }
  ASSERT_TRUE(m.Stop());
  ASSERT_TRUE(eventually([&] { return m.GetStats().History.List().size() == 1; }));
  const ConnRecord rec = m.GetStats().History.List().front();
  EXPECT_EQ(rec.StartedMS, kStartMs);
  EXPECT_GE(rec.DurMS, 0);
  EXPECT_LT(rec.DurMS, 3'600'000);
}

}  // namespace
}  // namespace velk::engine
