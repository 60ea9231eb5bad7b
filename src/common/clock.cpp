/*
 * Reads the system clock unless a process-wide switch selects a settable time. All FakeClock
 * objects share that switch and time, so destroying one brings the real clock back even if another
 * still exists.
 */
#include "common/clock.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

namespace velk {
namespace {
std::atomic<bool> gFake{false};
std::atomic<int64_t> gFakeMs{0};
}  // namespace

int64_t NowUnixMs() {
  if (gFake.load(std::memory_order_relaxed)) return gFakeMs.load(std::memory_order_relaxed);
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t NowUnixSecCoarse() {
  // Whole seconds, rounded toward zero: 1999 ms gives 1.
  if (gFake.load(std::memory_order_relaxed)) return gFakeMs.load(std::memory_order_relaxed) / 1000;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

FakeClock::FakeClock(int64_t startUnixMs) {
  gFakeMs.store(startUnixMs);
  gFake.store(true);
}
FakeClock::~FakeClock() { gFake.store(false); }
void FakeClock::Set(int64_t unixMs) { gFakeMs.store(unixMs); }
void FakeClock::Advance(int64_t ms) { gFakeMs.fetch_add(ms); }
int64_t FakeClock::Now() const { return gFakeMs.load(); }

}  // namespace velk
