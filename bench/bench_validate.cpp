// Validating a large pool: 200 distinct SOCKS5 lines through one real microsocks against a
// local probe that answers after a fixed delay. With 16 validations in flight the run should
// take about ceil(200 / 16) probe delays, not 200.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "engine/manager.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"

namespace {

using namespace velk;
using namespace std::chrono_literals;

constexpr int kLines = 200;
constexpr int kParallel = 16;
constexpr auto kProbeDelay = 50ms;

void BM_ValidateAll200Lines(benchmark::State& state) {
  test::MicrosocksPeer socks;
  test::HttpServer probe;
  probe.Handle("/ip", [](const test::HttpRequest&) {
    auto r = test::HttpReply::Text(200, "203.0.113.7\n");
    r.delay = kProbeDelay;
    return r;
  });
  engine::Manager m("127.0.0.1:0", "", false);
  if (!m.SetProbe(probe.URL("/ip"))) throw std::runtime_error("probe URL refused");
  for (int i = 0; i < kLines; ++i) {
    // The account tells the lines apart; microsocks without users accepts any.
    auto l = test::MakeLine(engine::LineType::kSOCKS5, socks.Port(), "u" + std::to_string(i), "p");
    m.GetPool().Add(l);
  }
  int ok = 0;
  for (auto _ : state) {
    auto o = m.ValidateAll(Context().WithTimeout(120s));
    ok = o.OK;
    if (o.OK != kLines) {
      state.SkipWithError(("only " + std::to_string(o.OK) + " validated").c_str());
    }
  }
  const double delayMs = std::chrono::duration<double, std::milli>(kProbeDelay).count();
  state.counters["lines"] = kLines;
  state.counters["ok"] = ok;
  state.counters["ideal_ms"] = ((kLines + kParallel - 1) / kParallel) * delayMs;
  state.counters["serial_ms"] = kLines * delayMs;
}
BENCHMARK(BM_ValidateAll200Lines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
