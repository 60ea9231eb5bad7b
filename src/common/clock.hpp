#pragma once
// Wall-clock time for the live state that the system keeps as Unix milliseconds. Tests replace
// it with a fake they can move.

#include <cstdint>

namespace velk {

/// Current Unix time in milliseconds (the fake time while a FakeClock exists).
int64_t NowUnixMs();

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
