#pragma once
// A budget for log lines that a stranger can cause at will, such as failed handshakes from a
// scanner: the first few of each period are logged, the rest only counted, and the count is
// logged as one line when the period ends, so the log grows by a bounded amount per period.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "common/context.hpp"

namespace velk::tunnel {

class LogLimiter {
 public:
  using Sink = std::function<void(const std::string&)>;
  using Clock = std::function<TimePoint()>;

  /// Logs through `sink` at most `burst` lines per `period` (periods are counted from now);
  /// the summary of the lines held back reads "<count> more <what> suppressed". `now` is the
  /// clock (tests move a fake one).
  LogLimiter(size_t burst, SteadyClock::duration period, std::string what, Sink sink,
             Clock now = &SteadyClock::now);

  /// Logs `line` while the period's budget lasts, otherwise counts it.
  void Line(const std::string& line);
  /// Logs the summary of the period that has ended, if any line was held back. Call at least
  /// once a period; Line does it too.
  void Tick();
  /// Logs the summary of what was held back so far (at shutdown).
  void Flush();

  SteadyClock::duration Period() const { return period_; }

 private:
  void rollLocked(TimePoint now);
  void summaryLocked();

  const size_t burst_;
  const SteadyClock::duration period_;
  const std::string what_;
  const Sink sink_;
  const Clock now_;

  // The sink is called under the lock so that a summary never lands after the lines of the
  // next period; it runs at most burst + 1 times a period.
  std::mutex mu_;
  TimePoint periodStart_;
  size_t logged_ = 0;
  uint64_t held_ = 0;
};

}  // namespace velk::tunnel
