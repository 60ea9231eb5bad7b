// The service interface under the page's load: Status() and Lines() with 1,000 lines, called
// through the browser bridge while pollers run as the page runs them, and the fan-out of status
// events to eight event streams, one of which never reads.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/methods.hpp"
#include "bridge/bridge.hpp"
#include "harness.hpp"
#include "support/bridge_client.hpp"
#include "support/process.hpp"
#include "platform/linux/secret_linux.hpp"

namespace velk::bench {
namespace {

using namespace std::chrono_literals;

struct Figures {
  double p50us = 0, p99us = 0;
};

Figures percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  return {at(0.50), at(0.99)};
}

Figures timeCalls(const test::BridgeClient& c, std::string_view method, int n) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    const auto r = c.Call(method);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (r.status != 200) throw std::runtime_error(std::string(method) + ": " + r.body);
  }
  return percentiles(std::move(us));
}

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int run() {
  test::TempDir dir;
  const std::filesystem::path data = std::filesystem::path(dir.Path()) / "data";
  std::filesystem::create_directories(data);
  app::AppOptions o;
  o.dataDir = data;
  o.secrets = platform::NewKeyFileProtector(std::filesystem::path(dir.Path()) / "secret.key");
  auto app = app::App::NewApp(o);
  // 1,000 lines that are never dialled (nothing validates them here).
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1:1080:user" +
            std::to_string(i) + ":pw\n";
  }
  if (auto r = app->Engine().AddLineText(text); !r || *r != 1000) {
    std::fprintf(stderr, "import failed\n");
    return 1;
  }
  bridge::BridgeOptions bo;
  bo.dataDir = data;
  auto br = bridge::Bridge::Start(app::BuildMethodTable(*app), bo);
  if (!br) {
    std::fprintf(stderr, "bridge: %s\n", br.error().Text().c_str());
    return 1;
  }
  app->startup(br->get());
  const auto c = test::BridgeClient::FromTokenURL((*br)->TokenURL());

  // The page's pollers: Status every second, Sessions every 2 s, Lines every 5 s — here four
  // pages at ten times that pace, to load the bridge beyond what one user does.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pollers;
  for (int p = 0; p < 4; ++p) {
    pollers.emplace_back([&] {
      for (int tick = 0; !stop.load(); ++tick) {
        (void)c.Call("Status");
        if (tick % 2 == 0) (void)c.Call("Sessions");
        if (tick % 5 == 0) (void)c.Call("Lines");
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  const Figures st = timeCalls(c, "Status", 2000);
  const Figures ln = timeCalls(c, "Lines", 200);
  stop = true;
  pollers.clear();
  std::printf("%-34s %10s %10s\n", "call through the bridge", "p50 µs", "p99 µs");
  std::printf("%-34s %10.0f %10.0f\n", "Status() with 1,000 lines", st.p50us, st.p99us);
  std::printf("%-34s %10.0f %10.0f\n", "Lines() with 1,000 lines", ln.p50us, ln.p99us);

  // Fan-out: eight streams, one never reads. Emit must not block on it, and what waits for it
  // must stay bounded until it is dropped. First at a pace far above the page's (1,000 events a
  // second for 4 s), then a flood as fast as pushStatus returns.
  std::vector<test::EventStream> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(c.Events());
  std::this_thread::sleep_for(200ms);
  std::vector<std::atomic<long>> received(8);
  std::vector<std::jthread> readers;
  for (int i = 1; i < 8; ++i) {
    readers.emplace_back([&, i] {
      while (streams[size_t(i)].Next(2s)) ++received[size_t(i)];
    });
  }
  auto phase = [&](const char* name, int events, std::chrono::microseconds gap) {
    for (auto& r : received) r = 0;
    const long rssBefore = rssKiB();
    std::vector<double> emitUs;
    emitUs.reserve(size_t(events));
    const auto t0 = Clock::now();
    for (int i = 0; i < events; ++i) {
      const auto e0 = Clock::now();
      app->pushStatus();
      emitUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - e0).count());
      if (gap.count() > 0) std::this_thread::sleep_until(t0 + gap * (i + 1));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(1s);  // let the readers drain
    long minGot = events, maxGot = 0;
    for (int i = 1; i < 8; ++i) {
      minGot = std::min(minGot, received[size_t(i)].load());
      maxGot = std::max(maxGot, received[size_t(i)].load());
    }
    const Figures em = percentiles(std::move(emitUs));
    std::printf("\n%s: %d events at %.0f/s to 8 streams (one silent)\n", name, events,
                events / secs);
    std::printf("  %-40s %8.1f %8.1f\n", "pushStatus p50 / p99 µs", em.p50us, em.p99us);
    std::printf("  %-40s %8ld %8ld\n", "events received per reader, min / max", minGot, maxGot);
    std::printf("  %-40s %8zu\n", "streams still open", (*br)->EventClients());
    std::printf("  %-40s %8ld\n", "RSS growth, KiB", rssKiB() - rssBefore);
  };
  phase("paced", 4000, 1000us);
  phase("flood", 20000, 0us);
  readers.clear();  // they end once the streams fall silent
  app->shutdown();
  (*br)->Stop();
  return 0;
}

}  // namespace
}  // namespace velk::bench

int main() {
  try {
    return velk::bench::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk_bridge_load: %s\n", e.what());
    return 1;
  }
}
