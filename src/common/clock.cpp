/*
 * Reads the wall and monotonic clocks, each of which can be swapped for a settable number. Every
 * read first checks its clock's flag and returns the stored fake value while the flag is up. The
 * fake objects hold no state of their own: they act on process-wide atomics, so two of the same
 * kind share one time, and destroying either ends the fake for both.
 */
#include "common/clock.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

namespace velk {
namespace {
std::atomic<bool> gFake{false};
std::atomic<int64_t> gFakeMs{0};
std::atomic<bool> gFakeSteady{false};
std::atomic<int64_t> gFakeSteadyMs{0};
}  // namespace

int64_t NowUnixMs() {
  if (gFake.load(std::memory_order_relaxed)) return gFakeMs.load(std::memory_order_relaxed);
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t NowUnixSecCoarse() {
  // Whole-number division drops the milliseconds: 1999 gives 1.
  if (gFake.load(std::memory_order_relaxed)) return gFakeMs.load(std::memory_order_relaxed) / 1000;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

FakeClock::FakeClock(int64_t startUnixMs) {
  // The time is stored before the flag goes up, so the flag is not raised over a value left by an
  // earlier fake.
  gFakeMs.store(startUnixMs);
  gFake.store(true);
}
FakeClock::~FakeClock() { gFake.store(false); }
void FakeClock::Set(int64_t unixMs) { gFakeMs.store(unixMs); }
void FakeClock::Advance(int64_t ms) { gFakeMs.fetch_add(ms); }
int64_t FakeClock::Now() const { return gFakeMs.load(); }

int64_t NowSteadyMs() {
  if (gFakeSteady.load(std::memory_order_relaxed)) {
    return gFakeSteadyMs.load(std::memory_order_relaxed);
  }
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

FakeSteadyClock::FakeSteadyClock(int64_t startMs) {
  gFakeSteadyMs.store(startMs);
  gFakeSteady.store(true);
}
FakeSteadyClock::~FakeSteadyClock() { gFakeSteady.store(false); }
void FakeSteadyClock::Advance(int64_t ms) { gFakeSteadyMs.fetch_add(ms); }
int64_t FakeSteadyClock::Now() const { return gFakeSteadyMs.load(); }

}  // namespace velk
