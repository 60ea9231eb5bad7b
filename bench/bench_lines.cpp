// Import and pick costs of the line pool.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/manager.hpp"

namespace velk::engine {
namespace {

std::string distinctLines(int n) {
  std::string text;
  text.reserve(static_cast<size_t>(n) * 32);
  for (int i = 0; i < n; ++i) {
    text += "10.";
    text += std::to_string((i >> 16) & 0xff);
    text += '.';
    text += std::to_string((i >> 8) & 0xff);
    text += '.';
    text += std::to_string(i & 0xff);
    text += ":1080:user";
    text += std::to_string(i);
    text += ":pass\n";
  }
  return text;
}

// Whole import of `range(0)` distinct text lines into a fresh manager.
void BM_AddLineText(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string text = distinctLines(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<Manager>("", "", false);
    state.ResumeTiming();
    auto r = m->AddLineText(text);
    if (!r || *r != n) state.SkipWithError("import failed");
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddLineText)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void fillPool(Pool& pool, int n) {
  for (int i = 0; i < n; ++i) {
    auto l = std::make_shared<Line>();
    l->IP = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    l->Port = "1080";
    l->Healthy = true;
    pool.Add(std::move(l));
  }
}

// Sticky picks for a rotating set of process names (each one hits its stored line).
void BM_PickSticky(benchmark::State& state) {
  Pool pool;
  fillPool(pool, 1000);
  std::vector<std::string> procs;
  for (int i = 0; i < 64; ++i) procs.push_back("proc" + std::to_string(i) + ".exe");
  size_t k = 0;
  for (auto _ : state) {
    auto r = pool.Pick(procs[k++ & 63], true);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PickSticky);

// Non-sticky round robin over healthy lines.
void BM_PickRoundRobin(benchmark::State& state) {
  Pool pool;
  fillPool(pool, 1000);
  for (auto _ : state) {
    auto r = pool.Pick("", false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PickRoundRobin);

// Worst case: every line unhealthy but one, so the first pass scans the whole list.
void BM_PickRoundRobinMostlyUnhealthy(benchmark::State& state) {
  Pool pool;
  fillPool(pool, 1000);
  for (auto& l : pool.List()) l->Healthy = false;
  pool.Get(500)->Healthy = true;
  for (auto _ : state) {
    auto r = pool.Pick("", false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PickRoundRobinMostlyUnhealthy);

}  // namespace
}  // namespace velk::engine

BENCHMARK_MAIN();
