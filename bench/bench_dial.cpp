// Handshake rate of SOCKS5 dials through a real microsocks, next to plain TCP connects to the
// same local target in the same run: 16 dialers as coroutines on one io_context.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>

#include "engine/dial.hpp"
#include "engine/line.hpp"
#include "support/async.hpp"
#include "support/peers.hpp"

namespace {

using namespace velk;
using velk::engine::LineType;

constexpr int kDialers = 16;
constexpr int kDialsPerBatch = 512;

using DialFn = std::function<Task<Result<ConnPtr>>()>;

// Runs kDialsPerBatch dials with kDialers concurrent workers; returns the elapsed seconds.
double runBatch(net::io_context& io, const DialFn& dial) {
  int next = 0;
  int failures = 0;
  std::string firstError;
  auto worker = [&]() -> Task<void> {
    while (next < kDialsPerBatch) {
      ++next;
      auto c = co_await dial();
      if (!c) {
        if (failures++ == 0) firstError = c.error().Text();
        continue;
      }
      // Reset instead of FIN: thousands of client TIME_WAIT entries would slow the kernel's
      // port choice and measure that instead of the handshakes.
      if (auto* t = dynamic_cast<TcpConn*>(c->get())) {
        boost::system::error_code ec;
        t->Socket().set_option(net::socket_base::linger(true, 0), ec);
      }
      (*c)->Close();
    }
  };
  auto all = [&]() -> Task<void> {
    using namespace net::experimental::awaitable_operators;
    auto ex = co_await net::this_coro::executor;
    net::steady_timer wake(ex, std::chrono::steady_clock::time_point::max());
    int running = kDialers;
    for (int i = 0; i < kDialers; ++i) {
      net::co_spawn(ex, worker(), [&](std::exception_ptr) {
        if (--running == 0) wake.cancel();
      });
    }
    co_await wake.async_wait(kAwait);
  };
  auto start = std::chrono::steady_clock::now();
  test::RunTask(io, all(), std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) {
    throw std::runtime_error(std::to_string(failures) + " dials failed, first: " + firstError);
  }
  return secs;
}

void BM_DialSocks5VsDirect(benchmark::State& state) {
  test::TcpEchoServer echo(false);
  test::MicrosocksPeer socks;
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  auto line = test::MakeLine(LineType::kSOCKS5, socks.Port());
  net::io_context io;
  const Context ctx;
  DialFn viaSocks = [&] { return line->DialContext(ctx, "tcp", target); };
  DialFn direct = [&] { return engine::wfpDial(ctx, "tcp", target); };

  double socksSecs = 0, directSecs = 0;
  int64_t batches = 0;
  for (auto _ : state) {
    socksSecs += runBatch(io, viaSocks);
    directSecs += runBatch(io, direct);
    ++batches;
  }
  const double n = static_cast<double>(batches * kDialsPerBatch);
  state.counters["socks5_dials_per_s"] = n / socksSecs;
  state.counters["direct_dials_per_s"] = n / directSecs;
  state.counters["direct_to_socks5_ratio"] = socksSecs / directSecs;
  state.counters["dialers"] = kDialers;
}
BENCHMARK(BM_DialSocks5VsDirect)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace
