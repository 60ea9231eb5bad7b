/*
 * Passes lines to the sink within a per-period budget and counts the rest. Line, Tick and Flush
 * lock the mutex that the two Locked helpers rely on. A period ends only when Line or Tick notices
 * that the clock has passed it.
 */
#include "tunnel/log_limit.hpp"

#include <algorithm>
#include <utility>

#include "common/format.hpp"

namespace velk::tunnel {

LogLimiter::LogLimiter(size_t burst, SteadyClock::duration period, std::string what, Sink sink,
                       Clock now)
    : burst_(burst),
      period_(std::max(period, SteadyClock::duration(1))),
      what_(std::move(what)),
      sink_(std::move(sink)),
      now_(std::move(now)),
      periodStart_(now_()) {}

void LogLimiter::Line(const std::string& line) {
  std::lock_guard lk(mu_);
  rollLocked(now_());
  if (logged_ < burst_) {
    ++logged_;
    sink_(line);
  } else {
    ++held_;
  }
}

void LogLimiter::Tick() {
  std::lock_guard lk(mu_);
  rollLocked(now_());
}

void LogLimiter::Flush() {
  std::lock_guard lk(mu_);
  summaryLocked();
}

void LogLimiter::rollLocked(TimePoint now) {
  // With a 60 s period and 150 s elapsed, the start moves by 120 s; the constructor's minimum of
  // one tick keeps the divisor above zero.
  if (now - periodStart_ < period_) return;
  summaryLocked();
  // Periods stay aligned to the start, so a ticker running every period finds each one ended.
  periodStart_ += (now - periodStart_) / period_ * period_;
  logged_ = 0;
}

void LogLimiter::summaryLocked() {
  if (held_ == 0) return;
  sink_(Sprintf("%d more %s suppressed", held_, what_));
  held_ = 0;
}

}  // namespace velk::tunnel
