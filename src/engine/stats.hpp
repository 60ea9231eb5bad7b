#pragma once
// Traffic accounting: global counters, live connections, finished connections, a per-second
// series and per-process / per-line totals. Counters are lock-free on the byte path.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

/// Up/down totals updated with relaxed atomic additions.
struct UpDown {
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};
  void Add(bool isDown, int64_t n) {
    (isDown ? down : up).fetch_add(n, std::memory_order_relaxed);
  }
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

class Tracker {
 public:
  static constexpr size_t kMaxEntries = 4096;

  uint64_t Add(uint32_t pid, std::string process, std::string dst, int64_t lineID);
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
    std::atomic<int64_t> up{0};
    std::atomic<int64_t> down{0};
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

/// Everything the engine counts; lives as long as the manager.
class Stats {
 public:
  Stats(engine::Pool& pool, engine::RateLimiter& limiter) : Pool(pool), Limiter(limiter) {}

  std::atomic<int64_t> Accepted{0};
  std::atomic<int64_t> Forwarded{0};
  std::atomic<int64_t> Failed{0};
  std::atomic<int64_t> Active{0};
  std::atomic<int64_t> BytesUp{0};
  std::atomic<int64_t> BytesDown{0};
  std::atomic<int64_t> DayUp{0};
  std::atomic<int64_t> DayDown{0};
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
  std::atomic<uint64_t> trafficGen_{0};
  CounterMap<std::string> procTraffic_;
  CounterMap<int64_t> lineTraffic_;
};

}  // namespace velk::engine
