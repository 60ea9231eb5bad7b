#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "engine/limit.hpp"
#include "engine/pool.hpp"
#include "engine/stats.hpp"

namespace velk::engine {
namespace {

TEST(Tracker, IdsEvictionAndKill) {
  Tracker t;
  EXPECT_EQ(t.Add(1, "a", "x:1", 0), 1u);
  for (int i = 0; i < 4095; ++i) t.Add(1, "a", "x:1", 0);
  EXPECT_EQ(t.Count(), 4096u);
  uint64_t next = t.Add(2, "b", "y:2", 3);
  EXPECT_EQ(next, 4097u);
  EXPECT_EQ(t.Count(), 4096u);
  EXPECT_FALSE(t.Kill(1));  // evicted: the oldest entry went

  // A kill before the closer exists takes effect when the closer arrives.
  int closed = 0;
  EXPECT_FALSE(t.Kill(next));
  t.SetCloser(next, [&] { ++closed; });
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(t.Kill(next));
  EXPECT_EQ(closed, 2);
}

TEST(Tracker, ListNewestFirstWithCounters) {
  FakeClock clock(1'000'000);
  Tracker t;
  uint64_t a = t.Add(1, "a", "x:1", 1);
  uint64_t b = t.Add(2, "b", "y:1", 2);  // same millisecond: higher id first
  clock.Advance(5);
  uint64_t c = t.Add(3, "c", "z:1", 0);
  t.AddUp(a, 10);
  t.AddDown(a, 20);
  t.SetLine(b, 7);
  auto list = t.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, c);
  EXPECT_EQ(list[1].ID, b);
  EXPECT_EQ(list[1].LineID, 7);
  EXPECT_EQ(list[2].Up, 10);
  EXPECT_EQ(list[2].Down, 20);
  EXPECT_EQ(list[2].StartedMS, 1'000'000);
}

TEST(Tracker, BytesHandleCountsLiveAndOutlivesTheEntry) {
  Tracker t;
  const uint64_t id = t.Add(1, "a", "x:1", 0);
  auto bytes = t.Bytes(id);
  ASSERT_NE(bytes, nullptr);
  bytes->Add(false, 10);
  bytes->Add(true, 20);
  t.AddUp(id, 1);  // the by-id path lands in the same record
  auto list = t.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Up, 11);
  EXPECT_EQ(list[0].Down, 20);
  t.Remove(id);
  EXPECT_EQ(t.Bytes(id), nullptr);
  EXPECT_EQ(t.Bytes(id + 1), nullptr);
  bytes->Add(true, 5);  // a relay still running after its entry went counts into its own record
  EXPECT_EQ(bytes->down.load(), 25);
}

// More threads than shards, so some share one: every addition still counts once.
TEST(ShardedCounter, SumsAllThreadsAndStoreSetsTheSum) {
  ShardedCounter c;
  UpDown ud;
  constexpr int kThreads = static_cast<int>(detail::kShards) + 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.fetch_add(3, std::memory_order_relaxed);
        ud.Add(i % 2 == 0, 2);
      }
      c.fetch_sub(1, std::memory_order_relaxed);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.load(), kThreads * 2999);
  EXPECT_EQ(ud.Up(), kThreads * 1000);
  EXPECT_EQ(ud.Down(), kThreads * 1000);
  // Restoring a total replaces what every shard held.
  c.store(7);
  EXPECT_EQ(c.load(), 7);
  std::thread([&] { c += 5; }).join();
  EXPECT_EQ(c.load(), 12);
}

TEST(History, KeepsNewest200) {
  History h(200);
  for (int i = 1; i <= 201; ++i) {
    ConnRecord r;
    r.PID = static_cast<uint32_t>(i);
    h.Push(r);
  }
  auto list = h.List();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().PID, 201u);
  EXPECT_EQ(list.back().PID, 2u);
  h.Clear();
  EXPECT_TRUE(h.List().empty());
}

TEST(TrafficSeries, BucketsAndCollection) {
  // 12:00:05 on some day, as Unix seconds.
  const int64_t noon = 1'765'800'000 - (1'765'800'000 % 86400) + 12 * 3600;
  FakeClock clock((noon - 57) * 1000);  // 11:59:03
  TrafficSeries s;
  s.Add(false, 100);
  clock.Set((noon - 52) * 1000);  // 11:59:08
  s.Add(true, 7);
  s.Add(false, 0);  // ignored
  clock.Set((noon + 5) * 1000);
  auto b = s.Series(60, 10);
  ASSERT_EQ(b.size(), 7u);
  EXPECT_EQ(b.front().TS, noon - 60);
  EXPECT_EQ(b.back().TS, noon);
  EXPECT_EQ(b.front().Up, 100);
  EXPECT_EQ(b.front().Down, 7);
  EXPECT_EQ(s.Series(0, 0).size(), 181u);
  // Points older than 31 minutes are collected and never come back.
  clock.Advance(1861 * 1000);
  s.Series(60, 10);
  clock.Set((noon + 5) * 1000);
  EXPECT_EQ(s.Series(60, 10).front().Up, 0);
}

TEST(TrafficSeries, StaysBoundedWhenNobodyReads) {
  // A day of traffic with no reader, written the way relays write it: a cached point per
  // second, sometimes through Add.
  FakeClock clock(1'765'800'000'000);
  TrafficSeries s;
  size_t most = 0;
  for (int sec = 0; sec < 86400; ++sec) {
    if (sec % 2 == 0) {
      s.Point(clock.Now() / 1000)->Add(true, 10);
    } else {
      s.Add(false, 10);
    }
    most = std::max(most, s.Size());
    clock.Advance(1000);
  }
  EXPECT_LE(most, static_cast<size_t>(TrafficSeries::kKeepSeconds + TrafficSeries::kCollectEvery + 1));
  // What is kept is still the recent window.
  int64_t recent = 0;
  for (const auto& p : s.Series(60, 10)) recent += p.Up + p.Down;
  EXPECT_GE(recent, 10 * 59);
}

TEST(Stats, PerProcessAndLineTotals) {
  Pool pool;
  RateLimiter lim;
  Stats st(pool, lim);
  st.addProcTraffic("p.exe", false, 5);
  st.addProcTraffic("", false, 5);
  st.addLineTraffic(0, true, 3);  // direct: not counted per line
  st.addLineTraffic(2, true, 3);
  st.BytesUp += 5;
  auto procs = st.TrafficByProcess();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].Key, "p.exe");
  EXPECT_EQ(procs[0].Up, 5);
  auto lines = st.TrafficByLine();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].ID, 2);
  EXPECT_EQ(lines[0].Down, 3);
  st.ResetTraffic();
  EXPECT_TRUE(st.TrafficByProcess().empty());
  EXPECT_TRUE(st.TrafficByLine().empty());
  EXPECT_EQ(st.BytesUp.load(), 5);
}

TEST(RateLimiter, Precedence) {
  RateLimiter l;
  l.Set(10, {{"zero.exe", 0}, {"p.exe", 50}}, {{3, 30}});
  EXPECT_EQ(l.KBps("p.exe", 3), 50);
  EXPECT_EQ(l.KBps("q.exe", 3), 30);
  EXPECT_EQ(l.KBps("q.exe", 1), 10);
  EXPECT_EQ(l.KBps("zero.exe", 3), 0);  // an explicit 0 exempts the process
  l.SetProcess("zero.exe", 0);           // removing it lets the line limit apply
  EXPECT_EQ(l.KBps("zero.exe", 3), 30);

  Renumber n;
  n.Removed = 2;
  n.OldToNew = {{1, 1}, {3, 2}};
  l.SetLine(2, 20);
  l.RemapLines(n);
  EXPECT_EQ(l.KBps("q.exe", 2), 30);
  EXPECT_EQ(l.Snapshot().perLine.size(), 1u);
  Renumber cleared;
  cleared.Cleared = true;
  l.RemapLines(cleared);
  EXPECT_TRUE(l.Snapshot().perLine.empty());
}

// A relay's cached limit sees every kind of change without a lookup per chunk.
TEST(CachedLimit, FollowsEveryChange) {
  RateLimiter l;
  const std::string proc = "p.exe";
  CachedLimit c(l, proc, 3);
  EXPECT_EQ(c.KBps(), 0);
  Renumber moved;
  moved.OldToNew = {{3, 1}};
  Renumber cleared;
  cleared.Cleared = true;
  struct Step {
    const char* name;
    std::function<void()> change;
    int64_t want;
  } steps[] = {
      {"global", [&] { l.Set(10, {}, {}); }, 10},
      {"line", [&] { l.SetLine(3, 30); }, 30},
      {"process", [&] { l.SetProcess(proc, 50); }, 50},
      {"process removed", [&] { l.SetProcess(proc, 0); }, 30},
      {"line renumbered away", [&] { l.RemapLines(moved); }, 10},
      {"line again", [&] { l.SetLine(3, 40); }, 40},
      {"lines cleared", [&] { l.RemapLines(cleared); }, 10},
      {"all at once", [&] { l.Set(0, {{proc, 70}}, {}); }, 70},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    EXPECT_EQ(c.KBps(), s.want);
    EXPECT_EQ(c.KBps(), s.want);  // cached now
  }
}

TEST(TokenBucket, RateBurstAndSleep) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point{} + hours(1);
  struct Case {
    int64_t kbps;
    double rate, burst;
  } cases[] = {{100, 102400, 65536}, {1, 1024, 8192}, {8, 8192, 8192}};
  for (const auto& c : cases) {
    tokenBucket b(c.kbps, t0);
    EXPECT_EQ(b.rate(), c.rate);
    EXPECT_EQ(b.burst(), c.burst);
  }
  tokenBucket slow(1, t0);
  // A full bucket of 8192 bytes pays for a 32 KiB write with a 24-second sleep.
  EXPECT_EQ(duration_cast<seconds>(slow.reserve(32768, t0)), seconds(24));
  slow.settle(t0 + seconds(24));
  EXPECT_GT(slow.reserve(1024, t0 + seconds(24)), steady_clock::duration::zero());
  // After a second of refill 1 KiB is covered without a sleep.
  tokenBucket b(1, t0);
  EXPECT_EQ(b.reserve(8192, t0), steady_clock::duration::zero());
  EXPECT_EQ(b.reserve(1024, t0 + seconds(1)), steady_clock::duration::zero());
}

}  // namespace
}  // namespace velk::engine
