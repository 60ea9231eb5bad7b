// Load tool: throughput, connection rate and memory per connection of the local proxy, side by
// side with real SOCKS5 servers (microsocks, dante) and with no proxy at all, in one run on
// loopback. Usage: velk_load [--bytes MiB] [--conns N] [--seconds S] [--only NAME-PART]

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
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace {

using namespace velk::bench;
using velk::test::Subprocess;
using velk::test::TempDir;

// A connection to the target through `proxyPort` (SOCKS5 CONNECT), or directly when 0.
int open(uint16_t proxyPort, uint16_t target) {
  if (proxyPort == 0) return connectTo(target);
  int fd = connectTo(proxyPort);
  if (fd < 0) return -1;
  // Greeting and request in two steps: some servers drop bytes that arrive early.
  unsigned char hello[] = {5, 1, 0};
  unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                         static_cast<unsigned char>(target & 0xFF)};
  unsigned char method[2];
  unsigned char rep[10];
  if (!writeFull(fd, hello, sizeof hello) || !readFull(fd, method, sizeof method) ||
      !writeFull(fd, req, sizeof req) || !readFull(fd, rep, sizeof rep) || rep[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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

struct Proxy {
  std::string name;
  uint16_t port = 0;  // 0: no proxy
  pid_t pid = 0;
};

double throughputMiBs(const Proxy& p, uint16_t target, int streams, uint64_t bytesEach) {
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  const auto t0 = Clock::now();
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&] {
      int fd = open(p.port, target);
      if (fd < 0) return void(ok = false);
      char job = 'S';
      writeFull(fd, &job, 1);
      writeFull(fd, &bytesEach, sizeof bytesEach);
      std::vector<char> buf(256 * 1024);
      uint64_t got = 0;
      ssize_t r;
      while ((r = ::read(fd, buf.data(), buf.size())) > 0) got += static_cast<uint64_t>(r);
      if (got != bytesEach) ok = false;
      ::close(fd);
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) return -1;
  return static_cast<double>(bytesEach) * streams / secs / (1024.0 * 1024.0);
}

RateResult connRate(const Proxy& p, uint16_t target, int workers, double seconds) {
  std::vector<std::vector<double>> lat(static_cast<size_t>(workers));
  std::vector<std::thread> ts;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (int w = 0; w < workers; ++w) {
    ts.emplace_back([&, w] {
      char msg[64];
      std::memset(msg, 'q', sizeof msg);
      while (Clock::now() < until) {
        const auto t0 = Clock::now();
        int fd = open(p.port, target);
        if (fd < 0) continue;
        char job = 'E';
        char back[64];
        bool good = writeFull(fd, &job, 1) && writeFull(fd, msg, sizeof msg) &&
                    readFull(fd, back, sizeof back);
        ::close(fd);
        if (good) {
          lat[static_cast<size_t>(w)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return summarize(lat, seconds);
}

// Bytes of proxy memory per idle relayed connection.
double bytesPerConn(const Proxy& p, uint16_t target, int n) {
  if (p.pid == 0) return -1;
  const long before = rssKiB(p.pid);
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = open(p.port, target);
    if (fd < 0) break;
    char job = 'I';
    writeFull(fd, &job, 1);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = rssKiB(p.pid);
  for (int fd : fds) ::close(fd);
  if (static_cast<int>(fds.size()) != n) return -1;
  return static_cast<double>(after - before) * 1024.0 / n;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 512;
  int conns = 1000;
  double seconds = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--bytes") mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--conns") conns = std::atoi(argv[i + 1]);
    if (k == "--seconds") seconds = std::atof(argv[i + 1]);
    if (k == "--only") only = argv[i + 1];
  }
  try {
    Target target;
    // VELK as a separate process, routing everything direct.
    TempDir dir;
    const uint16_t velkPort = velk::test::FreePort();
    dir.Write("config.json", "{\"listen\": \"127.0.0.1:" + std::to_string(velkPort) +
                                 "\", \"rules\": {\"*\": \"direct\"}}");
    ::setenv("VELK_DATA_DIR", dir.Path().c_str(), 1);
    Subprocess velk = Subprocess::Start({VELK_BINARY}, dir.File("velk.log"));
    if (!velk::test::WaitForPort(velkPort)) throw std::runtime_error("velk did not start");
    // VELK routing through a microsocks line.
    velk::test::MicrosocksPeer microsocks;
    velk::test::DantePeer dante;
    TempDir dir2;
    const uint16_t velkLinePort = velk::test::FreePort();
    dir2.Write("config.json", "{\"listen\": \"127.0.0.1:" + std::to_string(velkLinePort) +
                                  "\", \"lines\": [\"127.0.0.1:" +
                                  std::to_string(microsocks.Port()) + "\"]}");
    ::setenv("VELK_DATA_DIR", dir2.Path().c_str(), 1);
    Subprocess velkLine = Subprocess::Start({VELK_BINARY}, dir2.File("velk.log"));
    if (!velk::test::WaitForPort(velkLinePort)) throw std::runtime_error("velk did not start");

    const std::vector<Proxy> proxies = {
        {"direct (no proxy)", 0, 0},
        {"velk direct", velkPort, velk.Pid()},
        {"velk via microsocks", velkLinePort, velkLine.Pid()},
        {"microsocks", microsocks.Port(), microsocks.Pid()},
        {"dante", dante.Port(), dante.Pid()},
    };
    std::printf("%-22s %12s %12s %10s %8s %8s %10s %8s %8s %10s\n", "path", "1-stream", "8-stream",
                "conn/s@1", "p50us", "p99us", "conn/s@16", "p50us", "p99us", "B/conn");
    for (const auto& p : proxies) {
      if (!only.empty() && p.name.find(only) == std::string::npos) continue;
      const double one = throughputMiBs(p, target.Port(), 1, mib << 20);
      const double eight = throughputMiBs(p, target.Port(), 8, (mib << 20) / 8);
      const RateResult r1 = connRate(p, target.Port(), 1, seconds);
      const RateResult r16 = connRate(p, target.Port(), 16, seconds);
      const double mem = bytesPerConn(p, target.Port(), conns);
      std::printf("%-22s %8.0f MiB/s %8.0f MiB/s %10.0f %8.0f %8.0f %10.0f %8.0f %8.0f %10.0f\n",
                  p.name.c_str(), one, eight, r1.perSec, r1.p50us, r1.p99us, r16.perSec,
                  r16.p50us, r16.p99us, mem);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
