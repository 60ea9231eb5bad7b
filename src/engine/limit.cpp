/*
 * Holds the configured KB/s limits and the token bucket that turns one of them into sleep times.
 * Each change to the tables is made under the exclusive lock and bumps the generation before
 * unlocking, which makes a CachedLimit look its number up again; lookups share the lock. The
 * bucket is driven in pairs: reserve says how long to sleep, settle follows the sleep.
 */
#include "engine/limit.hpp"

#include <algorithm>

#include "engine/pool.hpp"

namespace velk::engine {

void RateLimiter::Set(int64_t global, const std::map<std::string, int64_t>& perProc,
                      const std::map<int64_t, int64_t>& perLine) {
  std::unique_lock lk(mu_);
  global_ = global;
  perProc_.clear();
  // The member map has a transparent comparator and so another type than the parameter, which
  // rules out plain assignment.
  perProc_.insert(perProc.begin(), perProc.end());
  perLine_ = perLine;
  changed();
}

void RateLimiter::SetGlobal(int64_t kbps) {
  std::unique_lock lk(mu_);
  global_ = kbps;
  changed();
}

void RateLimiter::SetProcess(const std::string& name, int64_t kbps) {
  std::unique_lock lk(mu_);
  if (kbps > 0) {
    perProc_[name] = kbps;
  } else {
    perProc_.erase(name);
  }
  changed();
}

void RateLimiter::SetLine(int64_t lineID, int64_t kbps) {
  std::unique_lock lk(mu_);
  if (kbps > 0) {
    perLine_[lineID] = kbps;
  } else {
    perLine_.erase(lineID);
  }
  changed();
}

int64_t RateLimiter::KBps(const std::string& process, int64_t lineID) const {
  std::shared_lock lk(mu_);
  if (auto it = perProc_.find(process); it != perProc_.end()) return it->second;
  if (auto it = perLine_.find(lineID); it != perLine_.end()) return it->second;
  return global_;
}

RateLimiter::Settings RateLimiter::Snapshot() const {
  std::shared_lock lk(mu_);
  Settings s;
  s.global = global_;
  s.perProc.insert(perProc_.begin(), perProc_.end());
  s.perLine = perLine_;
  return s;
}

void RateLimiter::RemapLines(const Renumber& n) {
  std::unique_lock lk(mu_);
  if (n.Cleared) {
    perLine_.clear();
    changed();
    return;
  }
  // Old and new IDs can overlap: with 1->2 and 2->1, renaming in place would overwrite an entry.
  // Lines without a new number lose their limit.
  std::map<int64_t, int64_t> next;
  for (const auto& [id, kbps] : perLine_) {
    if (auto it = n.OldToNew.find(id); it != n.OldToNew.end()) next[it->second] = kbps;
  }
  perLine_ = std::move(next);
  changed();
}

tokenBucket::tokenBucket(int64_t kbps, Clock::time_point now)
    : kbps_(kbps),
      rate_(static_cast<double>(kbps) * 1024.0),
      burst_(std::clamp(rate_, 8192.0, 65536.0)),
      tokens_(burst_),
      last_(now) {}

tokenBucket::Clock::duration tokenBucket::reserve(int64_t n, Clock::time_point now) {
  if (n <= 0) return Clock::duration::zero();
  std::lock_guard lk(mu_);
  if (now > last_) {
    const double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + rate_ * secs);
    last_ = now;
  }
  const double need = static_cast<double>(n);
  if (tokens_ >= need) {
    tokens_ -= need;
    return Clock::duration::zero();
  }
  // From an empty bucket at 64 KB/s (65536 bytes/s), 32768 bytes give a sleep of 0.5 s.
  const double shortfall = need - tokens_;
  tokens_ = 0;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(shortfall / rate_));
}

void tokenBucket::settle(Clock::time_point now) {
  std::lock_guard lk(mu_);
  // The time slept has already paid for the shortfall; moving last_ keeps the next reserve from
  // crediting it again.
  tokens_ = 0;
  last_ = now;
}

}  // namespace velk::engine
