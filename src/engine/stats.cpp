#include "engine/stats.hpp"

#include <algorithm>
#include <ctime>

#include "common/clock.hpp"

namespace velk::engine {

// Hands out shards in turn: the first 16 threads get 0 to 15, and the 17th shares shard 0.
size_t detail::assignShard() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kShards;
}

// The shards are read one after another, so while threads are adding the sum is not a snapshot of
// one instant.
int64_t ShardedCounter::load(std::memory_order) const noexcept {
  int64_t sum = 0;
  for (const Shard& s : shards_) sum += s.v.load(std::memory_order_relaxed);
  return sum;
}

// The whole value goes into the calling thread's shard; only the sum over all shards has a
// meaning.
void ShardedCounter::store(int64_t v, std::memory_order) noexcept {
  for (Shard& s : shards_) s.v.store(0, std::memory_order_relaxed);
  fetch_add(v);
}

int64_t UpDown::Up() const noexcept {
  int64_t sum = 0;
  for (const Shard& s : shards_) sum += s.up.load(std::memory_order_relaxed);
  return sum;
}

int64_t UpDown::Down() const noexcept {
  int64_t sum = 0;
  for (const Shard& s : shards_) sum += s.down.load(std::memory_order_relaxed);
  return sum;
}

void UpDown::Set(int64_t up, int64_t down) noexcept {
  for (Shard& s : shards_) {
    s.up.store(0, std::memory_order_relaxed);
    s.down.store(0, std::memory_order_relaxed);
  }
  Add(false, up);
  Add(true, down);
}

namespace {

struct LocalDay {
  std::string date;  // YYYY-MM-DD
  int64_t start = 0;
  int64_t end = 0;  // the next local midnight
};

LocalDay localDay(int64_t unixSec) {
  const auto t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  std::tm midnight = tm;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;  // let the zone's rules say whether summer time applies then
  std::tm next = midnight;
  ++next.tm_mday;
  LocalDay d{buf, static_cast<int64_t>(std::mktime(&midnight)),
             static_cast<int64_t>(std::mktime(&next))};
  // A zone whose midnight falls in a gap still gets a day that holds this second.
  d.start = std::min(d.start, unixSec);
  d.end = std::max(d.end, unixSec + 1);
  return d;
}

}  // namespace

DayTotals::DayTotals() {
  const LocalDay d = localDay(NowUnixSecCoarse());
  date_ = d.date;
  start_.store(d.start);
  end_.store(d.end);
}

bool DayTotals::stale() const noexcept {
  const int64_t now = NowUnixSecCoarse();
  // Acquire: a thread that sees the new bounds adds after the reset that came with them.
  return now >= end_.load(std::memory_order_acquire) ||
         now < start_.load(std::memory_order_relaxed);
}

void DayTotals::roll() const {
  std::lock_guard lk(mu_);
  if (!stale()) return;  // another thread was first
  LocalDay d = localDay(NowUnixSecCoarse());
  if (d.date != date_) {
    counts_.Set(0, 0);
    date_ = std::move(d.date);
  }
  start_.store(d.start, std::memory_order_relaxed);
  end_.store(d.end, std::memory_order_release);
}

void DayTotals::Set(int64_t up, int64_t down) {
  if (stale()) roll();
  std::lock_guard lk(mu_);
  counts_.Set(up, down);
}

void DayTotals::Restore(std::string_view date, int64_t up, int64_t down) {
  if (stale()) roll();
  std::lock_guard lk(mu_);
  if (date == date_) {
    counts_.Set(up, down);
  } else {
    counts_.Set(0, 0);
  }
}

DayTotals::Snapshot DayTotals::Get() const {
  if (stale()) roll();
  std::lock_guard lk(mu_);
  return {date_, counts_.Up(), counts_.Down()};
}

Json SessionInfo::ToJSON() const {
  return Json{{"id", ID},       {"pid", PID},         {"process", Process}, {"dst", Dst},
              {"line_id", LineID}, {"started_ms", StartedMS}, {"up", Up}, {"down", Down}};
}

Json ConnRecord::ToJSON() const {
  return Json{{"pid", PID},         {"process", Process}, {"dst", Dst},
              {"line_id", LineID},  {"started_ms", StartedMS}, {"dur_ms", DurMS},
              {"up", Up},           {"down", Down},       {"ok", OK}};
}

Json Sample::ToJSON() const { return Json{{"ts", TS}, {"up", Up}, {"down", Down}}; }

Json TrafficItem::ToJSON() const {
  return Json{{"key", Key}, {"id", ID}, {"up", Up}, {"down", Down}};
}

uint64_t Tracker::Add(uint32_t pid, std::string process, std::string dst, int64_t lineID) {
  auto rec = std::make_shared<sessionRec>();
  rec->info.PID = pid;
  rec->info.Process = std::move(process);
  rec->info.Dst = std::move(dst);
  rec->info.LineID = lineID;
  rec->startMs = NowUnixMs();
  std::unique_lock lk(mu_);
  // The map is ordered by id, so the first entry is the oldest. Evicting before the insert keeps
  // the size within kMaxEntries.
  if (m_.size() >= kMaxEntries) m_.erase(m_.begin());
  // Ids start at 1, which leaves 0 free to mean an untracked session, as RelayMeter takes it.
  rec->info.ID = ++lastID_;
  m_.emplace(rec->info.ID, rec);
  return rec->info.ID;
}

std::shared_ptr<Tracker::sessionRec> Tracker::find(uint64_t id) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

std::shared_ptr<SessionBytes> Tracker::Bytes(uint64_t id) const {
  auto r = find(id);
  // The returned pointer addresses the counters but shares ownership of the whole record, so a
  // relay can go on counting after Remove or an eviction.
  return r ? std::shared_ptr<SessionBytes>(r, &r->bytes) : nullptr;
}

void Tracker::AddUp(uint64_t id, int64_t n) {
  if (auto r = find(id)) r->bytes.Add(false, n);
}

void Tracker::AddDown(uint64_t id, int64_t n) {
  if (auto r = find(id)) r->bytes.Add(true, n);
}

void Tracker::SetLine(uint64_t id, int64_t lineID) {
  if (auto r = find(id)) {
    std::lock_guard lk(r->mu);
    r->info.LineID = lineID;
  }
}

// The closer is stored and the killed flag read under one lock, and Kill does the reverse under
// the same lock. Whichever runs second sees the other's change, so a kill that arrives before the
// closer still closes the session.
void Tracker::SetCloser(uint64_t id, std::function<void()> closer) {
  auto r = find(id);
  if (!r) return;
  bool killed;
  {
    std::lock_guard lk(r->mu);
    r->closer = closer;
    killed = r->killed;
  }
  if (killed && closer) closer();
}

bool Tracker::Kill(uint64_t id) {
  auto r = find(id);
  if (!r) return false;
  std::function<void()> closer;
  {
    std::lock_guard lk(r->mu);
    r->killed = true;
    closer = r->closer;
  }
  // False also covers a session without a closer yet; its killed flag stays set for SetCloser to
  // act on. The closer runs outside the record lock, so it may call back into the tracker.
  if (!closer) return false;
  closer();
  return true;
}

void Tracker::Remove(uint64_t id) {
  std::unique_lock lk(mu_);
  m_.erase(id);
}

std::vector<SessionInfo> Tracker::List() const {
  std::vector<SessionInfo> out;
  {
    std::shared_lock lk(mu_);
    out.reserve(m_.size());
    for (const auto& [id, r] : m_) {
      SessionInfo s;
      {
        // A record lock is taken here while the map lock is held. The other methods let go of the
        // map lock in find before locking a record, so the two orders cannot deadlock.
        std::lock_guard rl(r->mu);
        s = r->info;
      }
      // The copied info never receives the start time or byte counts; they live beside it in the
      // record and are filled in here.
      s.StartedMS = r->startMs;
      s.Up = r->bytes.up.load(std::memory_order_relaxed);
      s.Down = r->bytes.down.load(std::memory_order_relaxed);
      out.push_back(std::move(s));
    }
  }
  std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
    if (a.StartedMS != b.StartedMS) return a.StartedMS > b.StartedMS;
    return a.ID > b.ID;
  });
  return out;
}

size_t Tracker::Count() const {
  std::shared_lock lk(mu_);
  return m_.size();
}

// Room is made before the insert, so with a maximum of 200 the 201st record pushes out the oldest.
void History::Push(ConnRecord r) {
  std::lock_guard lk(mu_);
  while (!recs_.empty() && recs_.size() >= max_) recs_.pop_front();
  recs_.push_back(std::move(r));
}

std::vector<ConnRecord> History::List() const {
  std::lock_guard lk(mu_);
  return {recs_.rbegin(), recs_.rend()};
}

void History::Clear() {
  std::lock_guard lk(mu_);
  recs_.clear();
}

void TrafficSeries::Add(bool isDown, int64_t n) {
  if (n <= 0) return;
  Point(NowUnixMs() / 1000)->Add(isDown, n);
}

std::shared_ptr<UpDown> TrafficSeries::Point(int64_t unixSec) {
  maybeGc(unixSec);
  return points_.Get(unixSec);
}

void TrafficSeries::maybeGc(int64_t nowSec) {
  int64_t last = lastGc_.load(std::memory_order_relaxed);
  // A clock set back makes nowSec smaller than last; collecting then also resets lastGc_, so later
  // collections do not wait for the old time to come round again.
  if (nowSec - last < kCollectEvery && nowSec >= last) return;
  // One writer collects; the others go on with their second.
  if (lastGc_.compare_exchange_strong(last, nowSec, std::memory_order_relaxed)) gc(nowSec);
}

void TrafficSeries::gc(int64_t nowSec) {
  // 1860 seconds cover the default window of 1800 plus the rounding down of its start, for steps
  // of up to 60.
  points_.EraseIf([&](int64_t sec) { return sec < nowSec - kKeepSeconds; });
}

std::vector<Sample> TrafficSeries::Series(int64_t windowSec, int64_t stepSec) {
  const int64_t now = NowUnixMs() / 1000;
  gc(now);
  if (windowSec <= 0) windowSec = 1800;
  if (stepSec <= 0) stepSec = 10;
  // Rounds down for negative times too: with step 10, 1237 gives 1230 and -3 gives -10.
  auto floorTo = [stepSec](int64_t t) {
    int64_t r = t % stepSec;
    return r < 0 ? t - r - stepSec : t - r;
  };
  const int64_t start = floorTo(now - windowSec);
  std::vector<Sample> out;
  // Every step gets a sample up front, so quiet periods show as zeros. With now 10005, window 30
  // and step 10, the samples start at 9970, 9980, 9990 and 10000, and second 9987 lands in index
  // 1.
  for (int64_t t = start; t <= now; t += stepSec) out.push_back(Sample{t, 0, 0});
  points_.ForEach([&](int64_t sec, const UpDown& p) {
    if (sec < start) return;
    const size_t idx = static_cast<size_t>((floorTo(sec) - start) / stepSec);
    // A relay may add a second later than now while this runs; it has no sample and is left out.
    if (idx >= out.size()) return;
    out[idx].Up += p.Up();
    out[idx].Down += p.Down();
  });
  return out;
}

void Stats::addProcTraffic(const std::string& process, bool isDown, int64_t n) {
  if (process.empty() || n <= 0) return;
  procTraffic_.Get(process)->Add(isDown, n);
}

void Stats::addLineTraffic(int64_t lineID, bool isDown, int64_t n) {
  if (lineID < 1 || n < 1) return;
  lineTraffic_.Get(lineID)->Add(isDown, n);
}

// The pointer stays usable after ResetTraffic but then leads to an entry the map no longer holds,
// so holders must compare TrafficGeneration before adding.
std::shared_ptr<UpDown> Stats::procTotals(const std::string& process) {
  return process.empty() ? nullptr : procTraffic_.Get(process);
}

std::shared_ptr<UpDown> Stats::lineTotals(int64_t lineID) {
  return lineID < 1 ? nullptr : lineTraffic_.Get(lineID);
}

namespace {
void sortByTotal(std::vector<TrafficItem>& items) {
  std::sort(items.begin(), items.end(), [](const TrafficItem& a, const TrafficItem& b) {
    return a.Up + a.Down > b.Up + b.Down;
  });
}
}  // namespace

std::vector<TrafficItem> Stats::TrafficByProcess() const {
  std::vector<TrafficItem> out;
  procTraffic_.ForEach([&](const std::string& k, const UpDown& v) {
    out.push_back({k, 0, v.Up(), v.Down()});
  });
  sortByTotal(out);
  return out;
}

std::vector<TrafficItem> Stats::TrafficByLine() const {
  std::vector<TrafficItem> out;
  lineTraffic_.ForEach([&](int64_t k, const UpDown& v) {
    out.push_back({"", k, v.Up(), v.Down()});
  });
  sortByTotal(out);
  return out;
}

void Stats::ResetTraffic() {
  procTraffic_.Clear();
  lineTraffic_.Clear();
  // The bump must follow the clearing. Otherwise a relay could note the new generation, fetch an
  // old entry and keep counting where no report looks.
  trafficGen_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace velk::engine
