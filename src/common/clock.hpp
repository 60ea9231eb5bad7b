#pragma once
// Wall-clock time for the live state that the system keeps as Unix milliseconds. Tests replace
// it with a fake they can move.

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

}  // namespace velk
