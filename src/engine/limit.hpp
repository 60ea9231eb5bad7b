#pragma once
// Per-connection rate limits in KB/s (1 KB = 1024 bytes): global, per process, per line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace velk::engine {

struct Renumber;

class RateLimiter {
 public:
  void Set(int64_t global, const std::map<std::string, int64_t>& perProc,
           const std::map<int64_t, int64_t>& perLine);
  /// Changes the global limit alone, leaving the per-process and per-line entries as they are.
  void SetGlobal(int64_t kbps);
  void SetProcess(const std::string& name, int64_t kbps);
  void SetLine(int64_t lineID, int64_t kbps);
  /// The limit that applies: the process entry, else the line entry, else the global limit.
  int64_t KBps(const std::string& process, int64_t lineID) const;
  struct Settings {
    int64_t global = 0;
    std::map<std::string, int64_t> perProc;
    std::map<int64_t, int64_t> perLine;
  };
  Settings Snapshot() const;
  void RemapLines(const Renumber& n);
  /// Changes whenever a limit may have changed, so a cached answer knows to look again.
  uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }

 private:
  void changed() { gen_.fetch_add(1, std::memory_order_release); }

  // Read by every relayed chunk, written only when limits change: a line of its own.
  alignas(64) std::atomic<uint64_t> gen_{0};
  mutable std::shared_mutex mu_;
  int64_t global_ = 0;
  std::map<std::string, int64_t, std::less<>> perProc_;
  std::map<int64_t, int64_t> perLine_;
};

/// The limit of one (process, line) pair, looked up again only after the limiter has changed:
/// an atomic load per call while nothing changes.
class CachedLimit {
 public:
  /// `process` must outlive the cache.
  CachedLimit(const RateLimiter& limiter, const std::string& process, int64_t lineID)
      : limiter_(limiter), process_(process), lineID_(lineID) {}
  int64_t KBps() {
    const uint64_t gen = limiter_.Generation();
    if (gen != gen_) [[unlikely]] {
      // A change racing with this lookup leaves gen_ behind it, so the next call looks again.
      kbps_ = limiter_.KBps(process_, lineID_);
      gen_ = gen;
    }
    return kbps_;
  }

 private:
  const RateLimiter& limiter_;
  const std::string& process_;
  int64_t lineID_;
  uint64_t gen_ = ~uint64_t{0};  // no lookup yet
  int64_t kbps_ = 0;
};

/// A token bucket for one relay direction. Time is passed in so the arithmetic is testable;
/// the relay sleeps asynchronously for what `reserve` returns, then calls `settle`.
class tokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  tokenBucket(int64_t kbps, Clock::time_point now);

  /// Takes n bytes; returns how long the caller must sleep before writing (zero when covered).
  Clock::duration reserve(int64_t n, Clock::time_point now);
  /// After a sleep: the bucket is empty as of `now`.
  void settle(Clock::time_point now);

  double rate() const { return rate_; }
  double burst() const { return burst_; }
  int64_t kbps() const { return kbps_; }

 private:
  std::mutex mu_;
  int64_t kbps_;
  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace velk::engine
