#pragma once
// Traffic accounting: global counters, live connections, finished connections, a per-second
// series and per-process / per-line totals. Counters are lock-free on the byte path, and the
// ones every relay adds to are sharded per thread so io threads never write a shared line.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace velk::engine {

class Pool;
class RateLimiter;

struct SessionInfo {
  uint64_t ID = 0;
  uint32_t PID = 0;
  std::string Process;
  std::string Dst;
  int64_t LineID = 0;
  int64_t StartedMS = 0;
  int64_t Up = 0;
  int64_t Down = 0;
  Json ToJSON() const;
};

struct ConnRecord {
  uint32_t PID = 0;
  std::string Process;
  std::string Dst;
  int64_t LineID = 0;
  int64_t StartedMS = 0;
  int64_t DurMS = 0;
  int64_t Up = 0;
  int64_t Down = 0;
  bool OK = false;
  Json ToJSON() const;
};

struct Sample {
  int64_t TS = 0;
  int64_t Up = 0;
  int64_t Down = 0;
  Json ToJSON() const;
};

struct TrafficItem {
  std::string Key;
  int64_t ID = 0;
  int64_t Up = 0;
  int64_t Down = 0;
  Json ToJSON() const;
};

namespace detail {
inline constexpr size_t kShards = 16;
inline constexpr size_t kCacheLine = 64;
size_t assignShard();
inline constinit thread_local size_t tShard = kShards;  // kShards: not assigned yet
/// The shard the calling thread adds to. Threads take shards in turn as they first count, so
/// up to kShards threads (the io threads) each write a cache line of their own.
inline size_t threadShard() {
  if (tShard == kShards) [[unlikely]] tShard = assignShard();
  return tShard;
}
}  // namespace detail

/// A counter that threads add to on cache lines of their own; reads sum the shards. It keeps
/// std::atomic's spelling for counting; every operation is relaxed whatever order is passed, as
/// a count orders nothing else.
class ShardedCounter {
 public:
  ShardedCounter() = default;
  ShardedCounter(const ShardedCounter&) = delete;
  ShardedCounter& operator=(const ShardedCounter&) = delete;

  void fetch_add(int64_t n, std::memory_order = std::memory_order_relaxed) noexcept {
    shards_[detail::threadShard()].v.fetch_add(n, std::memory_order_relaxed);
  }
  void fetch_sub(int64_t n, std::memory_order = std::memory_order_relaxed) noexcept {
    fetch_add(-n);
  }
  int64_t load(std::memory_order = std::memory_order_relaxed) const noexcept;
  /// Sets the sum; additions racing with it count as made after it.
  void store(int64_t v, std::memory_order = std::memory_order_relaxed) noexcept;
  ShardedCounter& operator+=(int64_t n) noexcept {
    fetch_add(n);
    return *this;
  }
  ShardedCounter& operator=(int64_t v) noexcept {
    store(v);
    return *this;
  }
  operator int64_t() const noexcept { return load(); }

 private:
  struct alignas(detail::kCacheLine) Shard {
    std::atomic<int64_t> v{0};
  };
  std::array<Shard, detail::kShards> shards_{};
};

/// Up/down totals, sharded like ShardedCounter (both directions of a thread share its line).
class UpDown {
 public:
  void Add(bool isDown, int64_t n) noexcept {
    Shard& s = shards_[detail::threadShard()];
    (isDown ? s.down : s.up).fetch_add(n, std::memory_order_relaxed);
  }
  int64_t Up() const noexcept;
  int64_t Down() const noexcept;
  /// Sets both sums; additions racing with it count as made after it.
  void Set(int64_t up, int64_t down) noexcept;

 private:
  struct alignas(detail::kCacheLine) Shard {
    std::atomic<int64_t> up{0};
    std::atomic<int64_t> down{0};
  };
  std::array<Shard, detail::kShards> shards_{};
};

/// A map of counters with insert-if-absent; entries live as long as the map holds them, so
/// callers on the byte path keep the shared pointer they got.
template <class Key>
class CounterMap {
 public:
  std::shared_ptr<UpDown> Get(const Key& k) {
    {
      std::shared_lock lk(mu_);
      if (auto it = m_.find(k); it != m_.end()) return it->second;
    }
    std::unique_lock lk(mu_);
    auto& slot = m_[k];
    if (!slot) slot = std::make_shared<UpDown>();
    return slot;
  }
  template <class F>
  void ForEach(F&& f) const {
    std::shared_lock lk(mu_);
    for (const auto& [k, v] : m_) f(k, *v);
  }
  template <class Pred>
  void EraseIf(Pred&& pred) {
    std::unique_lock lk(mu_);
    std::erase_if(m_, [&](const auto& kv) { return pred(kv.first); });
  }
  void Clear() {
    std::unique_lock lk(mu_);
    m_.clear();
  }
  size_t Size() const {
    std::shared_lock lk(mu_);
    return m_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, std::shared_ptr<UpDown>> m_;
};

/// The live byte counts of one tracked session. Its relay holds them from the start, so counting
/// needs no lookup; a session evicted from the tracker keeps counting into a detached record.
struct SessionBytes {
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};
  void Add(bool isDown, int64_t n) noexcept {
    (isDown ? down : up).fetch_add(n, std::memory_order_relaxed);
  }
};

class Tracker {
 public:
  static constexpr size_t kMaxEntries = 4096;

  uint64_t Add(uint32_t pid, std::string process, std::string dst, int64_t lineID);
  /// The counts of a tracked session; null when the id is not (or no longer) tracked.
  std::shared_ptr<SessionBytes> Bytes(uint64_t id) const;
  void AddUp(uint64_t id, int64_t n);
  void AddDown(uint64_t id, int64_t n);
  void SetLine(uint64_t id, int64_t lineID);
  void SetCloser(uint64_t id, std::function<void()> closer);
  bool Kill(uint64_t id);
  void Remove(uint64_t id);
  std::vector<SessionInfo> List() const;
  size_t Count() const;

 private:
  struct sessionRec {
    SessionInfo info;  // ID, PID, Process, Dst, LineID (LineID under mu)
    int64_t startMs = 0;
    SessionBytes bytes;
    std::mutex mu;
    std::function<void()> closer;
    bool killed = false;
  };
  std::shared_ptr<sessionRec> find(uint64_t id) const;

  mutable std::shared_mutex mu_;
  uint64_t lastID_ = 0;
  std::map<uint64_t, std::shared_ptr<sessionRec>> m_;  // ordered: the oldest is first
};

class History {
 public:
  explicit History(size_t max) : max_(max) {}
  void Push(ConnRecord r);
  std::vector<ConnRecord> List() const;  // newest first
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<ConnRecord> recs_;
  size_t max_;
};

class TrafficSeries {
 public:
  static constexpr int64_t kKeepSeconds = 1860;
  /// Expired seconds are dropped at most this often as new ones arrive, so the series stays
  /// bounded even when nobody reads it.
  static constexpr int64_t kCollectEvery = 60;
  void Add(bool isDown, int64_t n);
  std::vector<Sample> Series(int64_t windowSec, int64_t stepSec);
  /// The point of one Unix second, for writers that cache it while the second lasts.
  std::shared_ptr<UpDown> Point(int64_t unixSec);
  size_t Size() const { return points_.Size(); }

 private:
  void gc(int64_t nowSec);
  void maybeGc(int64_t nowSec);
  CounterMap<int64_t> points_;
  std::atomic<int64_t> lastGc_{0};
};

/// Today's bytes in both directions with the local date ("YYYY-MM-DD") they belong to. Every
/// addition and read first checks the clock against that date: the first one after local
/// midnight (or after the wall clock was set to another day) starts the new date from zero, so
/// a program running past midnight never adds to or files under the wrong day.
class DayTotals {
 public:
  struct Snapshot {
    std::string date;
    int64_t up = 0;
    int64_t down = 0;
  };

  DayTotals();
  DayTotals(const DayTotals&) = delete;
  DayTotals& operator=(const DayTotals&) = delete;

  void Add(bool isDown, int64_t n) noexcept {
    if (stale()) [[unlikely]] roll();
    counts_.Add(isDown, n);
  }
  /// Sets today's totals.
  void Set(int64_t up, int64_t down);
  /// Restores totals saved for `date`: kept when it is today, zero otherwise.
  void Restore(std::string_view date, int64_t up, int64_t down);
  /// A read after midnight sees the new day too.
  Snapshot Get() const;

 private:
  bool stale() const noexcept;
  void roll() const;

  // Mutable: a read may start the new day, which no reader can tell from an addition.
  mutable std::mutex mu_;  // guards date_ and every reset; additions take no lock
  mutable std::string date_;
  // The day's bounds in Unix seconds, [start, end).
  mutable std::atomic<int64_t> start_{0};
  mutable std::atomic<int64_t> end_{0};
  mutable UpDown counts_;
};

/// Everything the engine counts; lives as long as the manager.
class Stats {
 public:
  Stats(engine::Pool& pool, engine::RateLimiter& limiter) : Pool(pool), Limiter(limiter) {}

  ShardedCounter Accepted;
  ShardedCounter Forwarded;
  ShardedCounter Failed;
  ShardedCounter Active;
  ShardedCounter BytesUp;
  ShardedCounter BytesDown;
  DayTotals Day;  // today's bytes (DayUp / DayDown)
  engine::Tracker Tracker;
  engine::Pool& Pool;
  engine::History History{200};
  engine::RateLimiter& Limiter;
  TrafficSeries Series;

  void addProcTraffic(const std::string& process, bool isDown, int64_t n);
  void addLineTraffic(int64_t lineID, bool isDown, int64_t n);
  /// Totals a relay can keep and update without a map lookup per write; null for a key that
  /// is not counted (empty process, line id below 1).
  std::shared_ptr<UpDown> procTotals(const std::string& process);
  std::shared_ptr<UpDown> lineTotals(int64_t lineID);
  std::vector<TrafficItem> TrafficByProcess() const;
  std::vector<TrafficItem> TrafficByLine() const;
  void ResetTraffic();
  /// Changes whenever ResetTraffic runs, so cached totals know to look again.
  uint64_t TrafficGeneration() const { return trafficGen_.load(std::memory_order_acquire); }

 private:
  alignas(detail::kCacheLine) std::atomic<uint64_t> trafficGen_{0};
  CounterMap<std::string> procTraffic_;
  CounterMap<int64_t> lineTraffic_;
};

}  // namespace velk::engine
