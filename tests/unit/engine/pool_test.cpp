/*
 * Checks the pool of proxy lines: which line a pick returns, how reported failures put a line into
 * cooldown, and how ids stay equal to list positions while lines are added, removed, moved or
 * replaced. The fixture fills a pool through Add, then registers a hook so that notices collects
 * what later edits announce. Picks share one rotation position and one table of process entries
 * inside the pool, so the order of the pick calls in a test matters and an inserted call can shift
 * the results after it. Time comes from two fake clocks that tests advance by hand instead of
 * sleeping.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "engine/pool.hpp"

namespace velk::engine {
namespace {

// Lies in the year 2030, so the end date 2000-01-01 that tests put on a line is already past.
constexpr int64_t kT0 = 1'900'000'000'000;  // wall clock (line expiry)
constexpr int64_t kS0 = 5'000'000;          // monotonic clock (health and cooldowns)

// The line starts healthy and without a position: its ID stays 0 until the pool takes it. The port
// is fixed, so two lines with the same ip and account are one endpoint to Add, whatever their
// type.
LinePtr mkLine(const std::string& ip, const std::string& account = "",
               LineType type = LineType::kSOCKS5) {
  auto l = std::make_shared<Line>();
  l->IP = ip;
  l->Port = "1080";
  l->Account = account;
  l->Type = type;
  l->Healthy = true;
  return l;
}

// Counts closes in an int owned by the test, which must outlive the tunnel. Counting instead of
// setting a flag also exposes a tunnel closed twice.
class FakeTunnel : public LineTunnel {
 public:
  explicit FakeTunnel(int* closes) : closes_(closes) {}
  void Close() override { ++*closes_; }

 private:
  int* closes_;
};

// A pool of `n` healthy lines 10.0.0.1..n that records every renumber notice.
class PoolTest : public ::testing::Test {
 protected:
  // The hook goes in after the lines, so notices starts empty and holds what the test itself
  // causes. Tests that build their pool without fill must add the hook themselves.
  void fill(int n) {
    for (int i = 1; i <= n; ++i) {
      auto r = pool.Add(mkLine("10.0.0." + std::to_string(i)));
      ASSERT_TRUE(r.added);
      ASSERT_EQ(r.id, i);
    }
    pool.AddRenumberHook([this](const Renumber& r) { notices.push_back(r); });
  }
  // A failed pick is recorded and returned as -1, which is no position, so the caller's comparison
  // fails too and the test still runs on.
  int64_t pickID(const std::string& process = "", bool sticky = false) {
    auto r = pool.Pick(process, sticky);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? (*r)->ID.load() : -1;
  }
  std::vector<std::string> ips() {
    std::vector<std::string> out;
    for (auto& l : pool.List()) out.push_back(l->IP);
    return out;
  }
  // The rule behind the ids: a line's ID is its 1-based place in the list, so an edit that shifts
  // lines must rewrite the IDs of those it moved.
  void expectIDsArePositions() {
    auto list = pool.List();
    for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]->ID.load(), int64_t(i) + 1);
  }

  // Both clocks come before pool in member order, so they are in place when it is built and are
  // destroyed after it.
  FakeClock clock{kT0};
  FakeSteadyClock steady{kS0};
  Pool pool;
  std::vector<Renumber> notices;
};

TEST_F(PoolTest, RoundRobinInListOrder) {
  fill(3);
  std::vector<int64_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(pickID());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 1, 2}));
  pool.Get(3)->Healthy = false;
  got.clear();
  for (int i = 0; i < 3; ++i) got.push_back(pickID());
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 1}));  // 3 is skipped
}

TEST_F(PoolTest, StickyPerProcess) {
  fill(3);
  EXPECT_EQ(pickID("p.exe", true), 1);
  EXPECT_EQ(pickID("q.exe", true), 2);
  // The two sticky picks above took 1 and 2 from the same rotation, so a plain pick is now due at
  // 3.
  EXPECT_EQ(pickID(), 3);
  EXPECT_EQ(pickID("p.exe", true), 1);
  EXPECT_EQ(pickID("q.exe", true), 2);
  // Getting 1 here also shows that the two repeated sticky picks above did not advance the
  // rotation, which had wrapped after 3.
  EXPECT_EQ(pickID("", true), 1);           // no process: plain rotation
  EXPECT_EQ(pickID("p.exe", false), 2);     // not sticky: rotation
  pool.Get(1)->Healthy = false;
  EXPECT_EQ(pickID("p.exe", true), 3);  // the entry is replaced once unusable
  pool.Get(1)->Healthy = true;
  EXPECT_EQ(pickID("p.exe", true), 3);
}

TEST_F(PoolTest, DefaultWinsAndOverwritesSticky) {
  fill(3);
  EXPECT_EQ(pickID("p.exe", true), 1);
  // From here the default answers sticky and plain picks alike without moving the rotation, which
  // still stands at position 2 after the pick above.
  pool.SetDefault(3);
  EXPECT_EQ(pickID("p.exe", true), 3);
  EXPECT_EQ(pickID("q.exe", true), 3);
  EXPECT_EQ(pickID(), 3);
  pool.Get(3)->Healthy = false;
  // p's entry now names line 3, which is unusable: rotation continues at position 2.
  EXPECT_EQ(pickID("p.exe", true), 2);
  pool.SetDefault(7);  // a default that names no line is ignored
  EXPECT_EQ(pickID("p.exe", true), 2);
}

TEST_F(PoolTest, SecondPassAndFailures) {
  {
    Pool empty;
    auto r = empty.Pick("x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "pool: no line available");
  }
  fill(2);
  // Three failures in a row are what it takes to make a line unhealthy and start its cooldown, so
  // no line passes the first, strict pass any more.
  for (auto& l : pool.List()) {
    for (int i = 0; i < 3; ++i) Pool::Report(l, false);
  }
  EXPECT_EQ(pickID(), 1);  // unhealthy and cooling down, but not expired
  EXPECT_EQ(pickID(), 2);
  pool.Get(1)->EndTime = "2000-01-01";
  EXPECT_EQ(pickID(), 2);
  EXPECT_EQ(pickID(), 2);
  pool.Get(2)->EndTime = "2000-01-01";
  // An expired line is refused even by the second pass. The error differs from that of an empty
  // pool, so a caller can tell the two apart.
  auto r = pool.Pick("", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pool: all lines unhealthy/expired");
}

TEST_F(PoolTest, PickAlternative) {
  fill(3);
  // PickAlternative is given the line that just failed and must return another one. The default is
  // preferred unless it is the failed line itself.
  auto l1 = pool.Get(1), l2 = pool.Get(2), l3 = pool.Get(3);
  pool.SetDefault(2);
  EXPECT_EQ(*pool.PickAlternative(l1), l2);
  EXPECT_EQ(*pool.PickAlternative(l3), l2);
  // Default failed: rotation skips it.
  EXPECT_EQ(*pool.PickAlternative(l2), l1);
  EXPECT_EQ(*pool.PickAlternative(l2), l3);
  // Others unhealthy: the second pass returns them anyway; expired lines never.
  l1->Healthy = false;
  l3->EndTime = "2000-01-01";
  EXPECT_EQ(*pool.PickAlternative(l2), l1);
  l1->EndTime = "2000-01-01";
  // Only l2 is unexpired now, but it is the line being replaced, so there is nothing left to
  // offer.
  auto r = pool.PickAlternative(l2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pool: no alternative line");
}

TEST_F(PoolTest, CooldownArithmeticAndSweep) {
  fill(1);
  auto l = pool.Get(1);
  // The first two failures only raise the count; the cooldown starts with the third.
  Pool::ReportErr(l, false, "dial: refused");
  Pool::ReportErr(l, false, "");
  EXPECT_TRUE(l->Healthy.load());
  EXPECT_EQ(l->downUntil.load(), 0);
  EXPECT_EQ(l->Fails.load(), 2);
  steady.Advance(5'000);
  EXPECT_EQ(l->LastError().text, "dial: refused");  // an empty text does not overwrite
  EXPECT_EQ(l->LastError().ageSeconds, 5);

  // Failure number n costs (n - 2) * 60 seconds, up to 300: the third gives 60, the seventh 300
  // and the eighth still 300.
  const int64_t wantSeconds[] = {60, 120, 180, 240, 300, 300};
  for (int64_t s : wantSeconds) {
    SCOPED_TRACE(s);
    // Moving on a second between failures shows that a cooldown is counted from the latest failure
    // and is not added to the previous one.
    steady.Advance(1'000);
    Pool::ReportErr(l, false, "");
    EXPECT_FALSE(l->Healthy.load());
    EXPECT_EQ(l->downUntil.load(), steady.Now() + s * 1000);
    EXPECT_TRUE(l->InCooldown());
    // Whole seconds left plus one while the cooldown runs: 60000 ms gives 61, 1000 ms gives 2 and
    // 1 ms gives 1. Zero therefore means that it has ended.
    EXPECT_EQ(l->CooldownLeft(), s + 1);
  }
  steady.Advance(300'000 - 1'000);
  EXPECT_EQ(l->CooldownLeft(), 2);  // exactly 1000 ms left
  steady.Advance(999);
  EXPECT_EQ(l->CooldownLeft(), 1);
  EXPECT_EQ(pool.SweepCooldown(), 0);
  steady.Advance(1);
  EXPECT_FALSE(l->InCooldown());
  EXPECT_EQ(l->CooldownLeft(), 0);
  EXPECT_FALSE(lineUsable(*l));  // still unhealthy until swept
  EXPECT_EQ(pool.SweepCooldown(), 1);
  EXPECT_TRUE(lineUsable(*l));
  EXPECT_EQ(l->Fails.load(), 0);
  EXPECT_EQ(l->downUntil.load(), 0);

  // The count starts from 0 again after the sweep, so three failures put the line down once more.
  // One success then restores it at once, without waiting for a sweep.
  for (int i = 0; i < 3; ++i) Pool::Report(l, false);
  Pool::Report(l, true);
  EXPECT_TRUE(lineUsable(*l));
  EXPECT_EQ(l->Fails.load(), 0);
  EXPECT_EQ(l->LastError().text, "dial: refused");  // success keeps the last error
  Pool::ReportErr(nullptr, false, "ignored");
}

// A cooldown the pool started is a failed check: once it ends the line is tried again, but it is
// not shown healthy, and has no latency, until something succeeds through it.
TEST_F(PoolTest, EndedCooldownMeansRetryNotHealthy) {
  fill(1);
  auto l = pool.Get(1);
  l->SetLatency(40);
  EXPECT_EQ(l->State(), LineState::kOK);
  Pool::ReportErr(l, false, "connection refused");
  Pool::ReportErr(l, false, "connection refused");
  EXPECT_EQ(l->State(), LineState::kOK);  // one or two failures change only the count
  EXPECT_EQ(l->LatencyMS(), 40);
  Pool::ReportErr(l, false, "connection refused");
  EXPECT_EQ(l->State(), LineState::kCooldown);
  EXPECT_TRUE(l->LastCheckFailed());
  EXPECT_EQ(l->LatencyMS(), 0);
  EXPECT_EQ(l->HistorySnapshot(), std::vector<int64_t>{40});  // measured samples stay

  // Sixty seconds is the cooldown that a third failure sets, so it ends exactly here.
  steady.Advance(60'000);
  EXPECT_EQ(l->State(), LineState::kRetry);  // over but not yet swept
  EXPECT_EQ(pool.SweepCooldown(), 1);
  EXPECT_TRUE(lineUsable(*l));  // the pool tries it again
  EXPECT_EQ(l->State(), LineState::kRetry);
  EXPECT_FALSE(l->ShownHealthy());

  Pool::Report(l, true);
  EXPECT_EQ(l->State(), LineState::kOK);
  EXPECT_TRUE(l->ShownHealthy());

  // The state carries over to an edited record of the same line.
  for (int i = 0; i < 3; ++i) Pool::Report(l, false);
  // mkLine builds a healthy line with no failures, so the failed state checked below can only have
  // come from l.
  auto edited = mkLine("10.0.0.1");
  edited->WithStateFrom(*l);
  EXPECT_TRUE(edited->LastCheckFailed());
  EXPECT_EQ(edited->State(), LineState::kCooldown);
}

// Cooldowns and error ages are durations: setting the wall clock back or forward (by the user,
// or a time sync) neither stretches nor ends them.
TEST_F(PoolTest, WallClockJumpsDoNotMoveCooldowns) {
  fill(1);
  auto l = pool.Get(1);
  for (int i = 0; i < 3; ++i) Pool::ReportErr(l, false, "dial: refused");
  // Ten of the sixty seconds have passed, which leaves 50000 ms, reported as 51.
  steady.Advance(10'000);
  for (const int64_t jump : {int64_t{-3'600'000}, int64_t{7'200'000}}) {
    SCOPED_TRACE(jump);
    clock.Advance(jump);
    EXPECT_TRUE(l->InCooldown());
    EXPECT_EQ(l->CooldownLeft(), 51);
    EXPECT_EQ(l->LastError().ageSeconds, 10);
    EXPECT_EQ(pool.SweepCooldown(), 0);
  }
  steady.Advance(50'000);
  EXPECT_FALSE(l->InCooldown());
  EXPECT_EQ(pool.SweepCooldown(), 1);
  EXPECT_TRUE(lineUsable(*l));
}

TEST_F(PoolTest, RemoveRenumbersAndDefaultFollows) {
  fill(4);
  pool.SetDefault(4);
  pickID("p.exe", true);
  pool.Remove(2);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Removed, 2);
  EXPECT_FALSE(notices[0].Cleared);
  EXPECT_EQ(notices[0].OldToNew, (std::map<int64_t, int64_t>{{1, 1}, {3, 2}, {4, 3}}));
  EXPECT_EQ(pool.Default(), 3);
  EXPECT_EQ(ips(), (std::vector<std::string>{"10.0.0.1", "10.0.0.3", "10.0.0.4"}));
  expectIDsArePositions();

  pool.Remove(3);  // the default line
  EXPECT_EQ(pool.Default(), 0);
  // Positions that hold no line are ignored without a notice: the two notices counted below come
  // from Remove(2) and Remove(3).
  pool.Remove(9);
  pool.Remove(0);
  EXPECT_EQ(notices.size(), 2u);

  // The endpoint of a removed line can be added again.
  auto r = pool.Add(mkLine("10.0.0.2"));
  EXPECT_TRUE(r.added);
  EXPECT_EQ(r.id, 3);
}

TEST_F(PoolTest, MoveSwapsAndRefusesOutOfRange) {
  fill(3);
  EXPECT_FALSE(pool.Move(3, +1));
  EXPECT_FALSE(pool.Move(1, -1));
  EXPECT_FALSE(pool.Move(4, -1));
  EXPECT_TRUE(notices.empty());

  pool.SetDefault(1);
  ASSERT_TRUE(pool.Move(1, +2));
  EXPECT_EQ(ips(), (std::vector<std::string>{"10.0.0.3", "10.0.0.2", "10.0.0.1"}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Removed, 0);
  EXPECT_EQ(notices[0].OldToNew, (std::map<int64_t, int64_t>{{1, 3}, {2, 2}, {3, 1}}));
  EXPECT_EQ(pool.Default(), 3);
  expectIDsArePositions();

  pool.SetDefault(0);
  ASSERT_TRUE(pool.Move(2, -1));
  EXPECT_EQ(pool.Default(), 0);
}

TEST_F(PoolTest, ReorderValidatesWholeList) {
  fill(3);
  pool.SetDefault(2);
  // The list must name each id exactly once. These are too short, too long, right in length but
  // with a duplicate, with an unknown id, with 0, and empty.
  const std::vector<std::vector<int64_t>> bad = {{1, 2}, {1, 2, 3, 3}, {1, 1, 2}, {1, 2, 4},
                                                 {0, 1, 2}, {}};
  for (const auto& ids : bad) {
    SCOPED_TRACE(ids.size());
    EXPECT_FALSE(pool.Reorder(ids));
  }
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(ips(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

  ASSERT_TRUE(pool.Reorder({2, 3, 1}));
  EXPECT_EQ(ips(), (std::vector<std::string>{"10.0.0.2", "10.0.0.3", "10.0.0.1"}));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].OldToNew, (std::map<int64_t, int64_t>{{1, 3}, {2, 1}, {3, 2}}));
  EXPECT_EQ(pool.Default(), 1);
  expectIDsArePositions();
}

TEST_F(PoolTest, RenumberDropsStickyEntries) {
  fill(3);
  EXPECT_EQ(pickID("p.exe", true), 1);
  // The swap leaves p's own line at position 1, yet its entry goes as well: a renumber drops the
  // entries instead of remapping them.
  ASSERT_TRUE(pool.Move(2, +1));
  // Without the entry p joins the rotation, which is at position 2 now.
  EXPECT_EQ(pickID("p.exe", true), 2);
}

TEST_F(PoolTest, HooksRunAfterUnlockAndMayReenter) {
  fill(3);
  std::vector<size_t> seen;
  // The hook calls back into the pool and also adds a hook while hooks are being run, so notices
  // must go out with the lock released and must not depend on an unchanging hook list.
  pool.AddRenumberHook([&](const Renumber&) {
    seen.push_back(pool.Size());
    (void)pool.Pick("", false);
    if (seen.size() == 1) pool.AddRenumberHook([](const Renumber&) {});
  });
  pool.AddRenumberHook(nullptr);
  pool.Remove(1);
  pool.Clear();
  // The sizes show that a hook sees the list as it is after the edit: two lines after Remove, none
  // after Clear.
  EXPECT_EQ(seen, (std::vector<size_t>{2, 0}));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[1].Cleared);
  EXPECT_TRUE(notices[1].OldToNew.empty());
  EXPECT_EQ(notices[1].Removed, 0);
}

TEST_F(PoolTest, ReplaceRedirectsStickyAndClosesChangedTunnels) {
  fill(2);
  EXPECT_EQ(pickID("p.exe", true), 1);
  auto repl = mkLine("10.0.0.9");
  ASSERT_TRUE(pool.Replace(1, repl));
  EXPECT_EQ(repl->ID.load(), 1);
  EXPECT_EQ(*pool.Pick("p.exe", true), repl);
  EXPECT_FALSE(pool.Replace(3, mkLine("x")));
  EXPECT_TRUE(notices.empty());
  // The replaced endpoint is free, the new one is known.
  EXPECT_EQ(pool.Add(mkLine("10.0.0.9")).id, 1);
  EXPECT_TRUE(pool.Add(mkLine("10.0.0.1")).added);

  // edit turns a copy of the old line into its replacement. Only a change to what the tunnel was
  // built from, its address, password or pin, closes it.
  struct Case {
    const char* name;
    LineType oldType;
    void (*edit)(Line&);
    int wantCloses;
  };
  const Case cases[] = {
      {"label only", LineType::kVELK, [](Line& l) { l.Label = "new"; }, 0},
      {"password", LineType::kVELK, [](Line& l) { l.Password = "other"; }, 1},
      {"pin", LineType::kVELK, [](Line& l) { l.Pin = "other"; }, 1},
      {"port", LineType::kVELK, [](Line& l) { l.Port = "2000"; }, 1},
      {"ip", LineType::kVELK, [](Line& l) { l.IP = "10.9.9.9"; }, 1},
      {"not a tunnel line", LineType::kSOCKS5, [](Line& l) { l.Password = "other"; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int closes = 0;
    auto old = mkLine("10.0.0.2", "", c.oldType);
    old->Password = "pw";
    old->Pin = "pin";
    old->PublishTunnel(std::make_shared<FakeTunnel>(&closes));
    ASSERT_TRUE(pool.Replace(2, old));
    // The replacement is a kVELK line in each case, so the last case changes the type as well. The
    // old line's type decides whether its client is closed.
    auto next = mkLine("10.0.0.2", "", LineType::kVELK);
    next->Password = "pw";
    next->Pin = "pin";
    c.edit(*next);
    ASSERT_TRUE(pool.Replace(2, next));
    EXPECT_EQ(closes, c.wantCloses);
    EXPECT_EQ(old->Tunnel() == nullptr, c.wantCloses == 1);
  }
}

TEST_F(PoolTest, RemoveAndClearCloseTunnels) {
  int closes = 0;
  for (int i = 1; i <= 3; ++i) {
    auto l = mkLine("10.1.0." + std::to_string(i), "", i == 2 ? LineType::kSOCKS5 : LineType::kVELK);
    l->PublishTunnel(std::make_shared<FakeTunnel>(&closes));
    pool.Add(l);
  }
  pool.AddRenumberHook([this](const Renumber& r) { notices.push_back(r); });
  pool.Remove(1);
  EXPECT_EQ(closes, 1);
  pool.SetDefault(1);
  pool.Clear();
  EXPECT_EQ(closes, 2);  // the SOCKS5 line's client is left alone
  EXPECT_EQ(pool.Default(), 0);
  EXPECT_EQ(pool.Size(), 0u);
  // Clearing an empty pool sends no notice, so the count stays at the one from Remove and the one
  // from the first Clear.
  pool.Clear();
  EXPECT_EQ(notices.size(), 2u);
  auto r = pool.Add(mkLine("10.1.0.3"));
  EXPECT_TRUE(r.added);
  EXPECT_EQ(r.id, 1);
}

TEST_F(PoolTest, AddComparesIPPortAccount) {
  fill(2);
  auto same = mkLine("10.0.0.2", "", LineType::kVELK);
  same->Password = "different";
  // A duplicate is refused with the position of the line already there. Type and password are not
  // compared, and the refused line keeps ID 0.
  EXPECT_EQ(pool.Add(same).id, 2);
  EXPECT_EQ(pool.Add(same).added, false);
  EXPECT_EQ(same->ID.load(), 0);
  auto other = pool.Add(mkLine("10.0.0.2", "acct"));
  EXPECT_TRUE(other.added);
  EXPECT_EQ(other.id, 3);
  auto port = mkLine("10.0.0.2");
  port->Port = "1081";
  EXPECT_TRUE(pool.Add(port).added);
  EXPECT_EQ(pool.Add(nullptr).id, 0);

  // Two pooled lines may share an endpoint after an edit: the first by position answers.
  auto twin = mkLine("10.0.0.1");
  ASSERT_TRUE(pool.Replace(4, twin));
  EXPECT_EQ(pool.Add(mkLine("10.0.0.1")).id, 1);
  ASSERT_TRUE(pool.Move(4, -3));
  EXPECT_EQ(pool.Get(1), twin);
  EXPECT_EQ(pool.Add(mkLine("10.0.0.1")).id, 1);
  pool.Remove(1);
  EXPECT_EQ(pool.Add(mkLine("10.0.0.1")).id, 3);  // the other twin, now at position 3
  EXPECT_EQ(pool.Size(), 3u);
}

}  // namespace
}  // namespace velk::engine
