// What a relay pays per chunk besides the socket calls: limit check and counting (and a pooled
// buffer taken and given back, as an interactive session does for every chunk). With two
// threads, two sessions of the same program on the same line relay at once, as two io threads
// would (two downloads).

#include <benchmark/benchmark.h>

#include <string>

#include "engine/limit.hpp"
#include "engine/pool.hpp"
#include "engine/relay.hpp"
#include "engine/stats.hpp"

namespace {

using namespace velk::engine;

constexpr int64_t kLine = 3;
const std::string kProcess = "firefox";

Stats& sharedStats() {
  static Pool pool;
  static RateLimiter limiter;
  static Stats stats = [] {
    // Limits exist, just none for the measured sessions.
    limiter.Set(0, {{"other.exe", 100}}, {{kLine + 1, 200}});
    return Stats(pool, limiter);
  }();
  return stats;
}

template <bool kWithBuffer>
void relayChunk(benchmark::State& state) {
  Stats& st = sharedStats();
  const uint64_t id = st.Tracker.Add(1, kProcess, "example.com:443", kLine);
  RelayMeter meter(st, /*down=*/true, id, kProcess, kLine);
  for (auto _ : state) {
    if constexpr (kWithBuffer) {
      auto buf = velk::TakeRelayBuffer();
      benchmark::DoNotOptimize(buf->data());
      velk::ReturnRelayBuffer(std::move(buf));
    }
    benchmark::DoNotOptimize(meter.LimitKBps());
    meter.Count(1400);
  }
  st.Tracker.Remove(id);
  state.SetItemsProcessed(state.iterations());
}

// The kernel-side path: a limit check and the counting per chunk.
void BM_RelayCount(benchmark::State& state) { relayChunk<false>(state); }
// The copy path of an interactive session: a buffer per chunk too.
void BM_RelayChunk(benchmark::State& state) { relayChunk<true>(state); }

BENCHMARK(BM_RelayCount)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_RelayChunk)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
