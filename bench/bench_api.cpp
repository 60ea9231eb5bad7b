// Latency of the compatibility API's /Stats under load: clients at once, each opening a new
// connection per request (no keep-alive), as companion tools poll it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/hostport.hpp"
#include "engine/manager.hpp"

namespace velk::engine {
namespace {

using Clock = std::chrono::steady_clock;

// One request on a fresh connection; false on any failure or an answer other than 200.
bool statsOnce(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The limit applies to each recv, not the whole answer: five silent seconds make recv return -1,
  // which counts as a failure.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short send counts as a failure too. MSG_NOSIGNAL turns a write to a closed peer into an
  // error instead of a SIGPIPE that would end the benchmark.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  std::string in;
  char buf[2048];
  // Reads until the peer closes, without parsing a length. This relies on the request's
  // "Connection: close"; on a connection kept open, the last recv would time out and fail the
  // request.
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok && in.rfind("HTTP/1.1 200 ", 0) == 0;
}

void BM_APIStatsUnderLoad(benchmark::State& state) {
  const int kClients = static_cast<int>(state.range(0));
  const int perClient = static_cast<int>(state.range(1));
  Manager m("127.0.0.1:0", "", false);
  if (auto st = m.ServeAPI("127.0.0.1:0"); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  // The API was asked for port 0, so the port to dial is known only from APIAddr() after ServeAPI
  // succeeds.
  const uint16_t port = static_cast<uint16_t>(std::stoi(SplitHostPort(m.APIAddr())->port));
  const std::string request =
      "GET /Stats HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

  std::vector<double> all;
  std::atomic<int> failures{0};
  double seconds = 0;
  for (auto _ : state) {
    // One slot per client, sized before the threads start, so each thread appends to its own
    // vector without a lock.
    std::vector<std::vector<double>> lat(kClients);
    std::vector<std::thread> clients;
    const auto t0 = Clock::now();
    for (int c = 0; c < kClients; ++c) {
      // c is copied because the loop changes it; the rest can be captured by reference since the
      // joins come before lat goes out of scope.
      clients.emplace_back([&, c] {
        lat[c].reserve(static_cast<size_t>(perClient));
        for (int i = 0; i < perClient; ++i) {
          const auto s = Clock::now();
          if (!statsOnce(port, request)) failures.fetch_add(1);
          lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        }
      });
    }
    for (auto& t : clients) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  }
  m.StopAPI();
  if (failures.load() > 0) state.SkipWithError("requests failed");
  // With no samples, size() - 1 below would wrap around and back() would be undefined.
  if (all.empty()) return;
  std::sort(all.begin(), all.end());
  // The index is rounded down: with 4000 samples, p99 is 0.99 * 3999 = 3959.01, so all[3959].
  auto pct = [&](double p) { return all[static_cast<size_t>(p * static_cast<double>(all.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["max_us"] = all.back();
  state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
}
// Arguments: clients at once, requests per client. One client shows the bare service time.
BENCHMARK(BM_APIStatsUnderLoad)
    ->Args({1, 4000})
    ->Args({16, 1000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk::engine
