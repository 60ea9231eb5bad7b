// Load tool: throughput, connection rate, CPU per GB and memory per idle connection of the local
// proxy, side by side in one run on loopback with real SOCKS5 servers (microsocks, dante,
// v2ray), a real HTTP CONNECT proxy (tinyproxy) and no proxy at all. Each VELK path ends with
// its figures divided by the best peer that speaks the same protocol.
// Usage: velk_load [--bytes MiB] [--conns N] [--seconds S] [--only NAME-PART,...]
//                  [--tests throughput,rate,memory]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace {

using namespace velk::bench;
using velk::test::Subprocess;
using velk::test::TempDir;

/// An owned socket, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

enum class Proto { kNone, kSocks5, kHttpConnect };

struct Proxy {
  std::string name;
  Proto proto = Proto::kNone;
  uint16_t port = 0;
  std::vector<pid_t> pids;  // roots of the process trees whose CPU and memory count
  Role role = Role::kOther;
};

// A connection to the target through the proxy, or straight to it without one.
Fd open(const Proxy& p, uint16_t target) {
  Fd fd(connectTo(p.proto == Proto::kNone ? target : p.port));
  if (!fd) return fd;
  const bool ok = p.proto == Proto::kNone     ? true
                  : p.proto == Proto::kSocks5 ? socks5Request(fd.get(), target)
                                              : httpConnectRequest(fd.get(), target);
  return ok ? std::move(fd) : Fd();
}

// Target server: the first byte of a connection picks the job. 'S' + 8-byte size: send that
// many bytes and close. 'E': echo 64-byte messages until the client closes. 'I': stay idle.
class Target {
 public:
  Target() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  uint16_t Port() const { return port_; }

 private:
  void run() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] { serve(c); }).detach();
    }
  }
  static void serve(int c) {
    char job = 0;
    if (!readFull(c, &job, 1)) return (void)::close(c);
    if (job == 'S') {
      uint64_t n = 0;
      readFull(c, &n, sizeof n);
      std::vector<char> buf(256 * 1024, 'x');
      while (n > 0) {
        size_t k = std::min<uint64_t>(n, buf.size());
        if (!writeFull(c, buf.data(), k)) break;
        n -= k;
      }
    } else if (job == 'E') {
      char m[64];
      while (readFull(c, m, sizeof m) && writeFull(c, m, sizeof m)) {
      }
    } else {
      while (::read(c, &job, 1) > 0) {
      }
    }
    ::close(c);
  }
  int fd_;
  uint16_t port_;
  std::thread th_;
};

double throughputMiBs(const Proxy& p, uint16_t target, int streams, uint64_t bytesEach) {
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  const auto t0 = Clock::now();
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&] {
      Fd fd = open(p, target);
      const char job = 'S';
      if (!fd || !writeFull(fd.get(), &job, 1) ||
          !writeFull(fd.get(), &bytesEach, sizeof bytesEach)) {
        ok = false;
        return;
      }
      std::vector<char> buf(256 * 1024);
      uint64_t got = 0;
      ssize_t r;
      while ((r = ::read(fd.get(), buf.data(), buf.size())) > 0) got += static_cast<uint64_t>(r);
      if (got != bytesEach) ok = false;
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) return kNone;
  return static_cast<double>(bytesEach) * streams / secs / (1024.0 * 1024.0);
}

// Connections per second with `workers` clients, each connecting through the proxy, sending 64
// bytes, waiting for the echo and closing; latencies are of that whole cycle.
RateResult connRate(const Proxy& p, uint16_t target, int workers, double seconds) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(workers));
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&, w] {
      char msg[65];
      msg[0] = 'E';
      std::memset(msg + 1, 'q', 64);
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        Fd fd = open(p, target);
        char back[64];
        if (fd && writeFull(fd.get(), msg, sizeof msg) && readFull(fd.get(), back, sizeof back)) {
          lat[static_cast<size_t>(w)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  RateResult r = summarize(lat, seconds);
  r.failed = failed;
  return r;
}

const std::vector<Column> kColumns = {
    {"1-str MiB/s", 0, Better::kHigher}, {"8-str MiB/s", 0, Better::kHigher},
    {"CPU s/GB", 3, Better::kLower},     {"conn/s@1", 0, Better::kHigher},
    {"p50us@1", 0, Better::kLower},      {"p99us@1", 0, Better::kLower},
    {"conn/s@16", 0, Better::kHigher},   {"p50us@16", 0, Better::kLower},
    {"p99us@16", 0, Better::kLower},     {"fail", 0, Better::kNeither},
    {"B/conn PSS", 0, Better::kLower},
};

Row measure(const Proxy& p, uint16_t target, const Options& o) {
  Row row{p.name, std::vector<double>(kColumns.size(), kNone)};
  auto& v = row.values;
  // First, before other tests leave freed memory behind for it to reuse.
  if (o.memory) {
    v[10] = bytesPerIdle(p.pids, o.conns, [&] {
      Fd fd = open(p, target);
      const char job = 'I';
      return fd && writeFull(fd.get(), &job, 1) ? std::move(fd) : Fd();
    });
  }
  if (o.throughput) {
    const uint64_t bytes = o.mib << 20;
    CpuMeter cpu(p.pids);
    v[0] = throughputMiBs(p, target, 1, bytes);
    v[1] = throughputMiBs(p, target, 8, bytes / 8);
    if (!std::isnan(v[0]) && !std::isnan(v[1])) v[2] = cpu.PerGB(2.0 * static_cast<double>(bytes));
  }
  if (o.rate) {
    const RateResult r1 = connRate(p, target, 1, o.seconds);
    const RateResult r16 = connRate(p, target, 16, o.seconds);
    v[3] = r1.perSec;
    v[4] = r1.p50us;
    v[5] = r1.p99us;
    v[6] = r16.perSec;
    v[7] = r16.p50us;
    v[8] = r16.p99us;
    v[9] = r1.failed + r16.failed;
  }
  return row;
}

// VELK as its own headless process with `config` in a fresh data folder.
struct Velk {
  TempDir dir;
  uint16_t port = velk::test::FreePort();
  Subprocess proc;

  explicit Velk(const std::string& rest) {
    dir.Write("config.json",
              "{\"listen\": \"127.0.0.1:" + std::to_string(port) + "\", " + rest + "}");
    ::setenv("VELK_DATA_DIR", dir.Path().c_str(), 1);
    proc = Subprocess::Start({VELK_BINARY, "--headless", "--resume-accel"}, dir.File("velk.log"));
    if (!velk::test::WaitForPort(port)) {
      throw std::runtime_error("velk did not start (log in " + dir.Path() + ")");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parseOptions(argc, argv, Options{});
    Target target;
    // Every path has processes of its own, so that none measures memory another path freed.
    std::vector<std::shared_ptr<void>> running;
    std::vector<Proxy> proxies;
    auto velkPath = [&](const std::string& name, Proto proto, const std::string& rules,
                        std::vector<pid_t> more, Role role) {
      auto v = std::make_shared<Velk>(rules);
      more.insert(more.begin(), v->proc.Pid());
      proxies.push_back({name, proto, v->port, std::move(more), role});
      running.push_back(std::move(v));
    };
    auto peerPath = [&](const std::string& name, Proto proto, auto peer) {
      proxies.push_back({name, proto, peer->Port(), {peer->Pid()}, Role::kPeer});
      running.push_back(std::move(peer));
    };
    const std::string direct = "\"rules\": {\"*\": \"direct\"}";
    if (o.Wants("direct (no proxy)")) {
      proxies.push_back({"direct (no proxy)", Proto::kNone, 0, {}, Role::kOther});
    }
    if (o.Wants("velk SOCKS5")) velkPath("velk SOCKS5", Proto::kSocks5, direct, {}, Role::kOurs);
    if (o.Wants("velk HTTP CONNECT")) {
      velkPath("velk HTTP CONNECT", Proto::kHttpConnect, direct, {}, Role::kOurs);
    }
    if (o.Wants("velk via microsocks")) {
      auto line = std::make_shared<velk::test::MicrosocksPeer>();
      // The chained road counts both processes.
      velkPath("velk via microsocks", Proto::kSocks5,
               "\"lines\": [\"127.0.0.1:" + std::to_string(line->Port()) + "\"]", {line->Pid()},
               Role::kOther);
      running.push_back(std::move(line));
    }
    if (o.Wants("microsocks")) {
      peerPath("microsocks", Proto::kSocks5, std::make_shared<velk::test::MicrosocksPeer>());
    }
    if (o.Wants("dante")) {
      peerPath("dante", Proto::kSocks5, std::make_shared<velk::test::DantePeer>());
    }
    if (o.Wants("v2ray")) {
      peerPath("v2ray", Proto::kSocks5, std::make_shared<velk::test::V2rayPeer>());
    }
    if (o.Wants("tinyproxy")) {
      velk::test::TinyproxyPeer::Options t;
      t.maxClients = o.conns + 64;
      t.logConnections = false;
      peerPath("tinyproxy", Proto::kHttpConnect, std::make_shared<velk::test::TinyproxyPeer>(t));
    }

    std::printf("%llu MiB per throughput test, %.1f s per rate test, %d idle connections; CPU "
                "and PSS of each proxy's whole process tree\n",
                static_cast<unsigned long long>(o.mib), o.seconds, o.conns);
    printHeader(kColumns);
    std::vector<Measured> rows;
    for (const auto& p : proxies) {
      rows.push_back({measure(p, target.Port(), o), p.role, static_cast<int>(p.proto)});
      printRow(kColumns, rows.back().row);
    }
    printComparisons(kColumns, rows);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
