#pragma once
// Wall-clock time for what the system shows or stores as a date (Unix milliseconds), and the
// monotonic clock for every duration and deadline kept as a number. Tests replace either with
// a fake they can move.

#include <cstdint>

namespace velk {

/// Current Unix time in milliseconds (the fake time while a FakeClock exists).
int64_t NowUnixMs();

/// Current Unix time in whole seconds from the coarse clock (a few milliseconds behind at most,
/// a fraction of the cost): for per-second accounting on the byte path. Follows a FakeClock.
int64_t NowUnixSecCoarse();

/// Replaces the process clock for its lifetime. Not for concurrent use by several tests.
class FakeClock {
 public:
  explicit FakeClock(int64_t startUnixMs);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Set(int64_t unixMs);
  void Advance(int64_t ms);
  int64_t Now() const;
};

/// Milliseconds of the monotonic clock, from an arbitrary origin: for cooldowns, ages and other
/// durations, which must not follow the wall clock when it is set back or forward. Follows a
/// FakeSteadyClock.
int64_t NowSteadyMs();

/// Replaces the monotonic clock of NowSteadyMs for its lifetime; independent of FakeClock, so
/// a test can move the wall clock alone. Not for concurrent use by several tests.
class FakeSteadyClock {
 public:
  explicit FakeSteadyClock(int64_t startMs);
  ~FakeSteadyClock();
  FakeSteadyClock(const FakeSteadyClock&) = delete;
  FakeSteadyClock& operator=(const FakeSteadyClock&) = delete;

  void Advance(int64_t ms);
  int64_t Now() const;
};

}  // namespace velk
