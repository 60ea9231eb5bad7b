// The built programs under a storm of resets: clients that reset bulk downloads and origins
// that reset bulk uploads, through every relay path of `velk` (direct copy, direct splice, a
// SOCKS5, an HTTP, an HTTPS and a tunnel line, the last one served by a real `velk-tunnel`).
// Writing into a reset socket must not end either process, and the resets must not leak
// descriptors.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/raw_socket.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kBulk = 300 * 1024;      // one download or upload
constexpr size_t kResetAt = 64 * 1024;    // well past the first full buffer: the bulk path
constexpr int kClientsPerPath = 60;       // half downloads, half uploads
constexpr int kConcurrency = 6;

// Blocking socket calls that give up instead of hanging the test.
void setTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Closes with a reset instead of a FIN.
void resetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

using test::RecvAll;
using test::SendAll;

// The origin: a connection opening with 'D' gets kBulk bytes; one opening with 'U' is read up
// to kResetAt bytes and then reset. A thread per connection: there are a few hundred at most.
class BulkOrigin {
 public:
  BulkOrigin() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd_, 256) != 0 ||
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("bulk origin: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~BulkOrigin() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    ::close(lfd_);
    std::lock_guard lk(mu_);
    for (auto& t : workers_) t.join();
  }
  uint16_t Port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      setTimeouts(fd);
      std::lock_guard lk(mu_);
      workers_.emplace_back([fd] { serve(fd); });
    }
  }
  static void serve(int fd) {
    char kind = 0;
    if (::recv(fd, &kind, 1, 0) != 1) {
      ::close(fd);
      return;
    }
    if (kind == 'D') {
      const std::string chunk(16 * 1024, 'd');
      for (size_t sent = 0; sent < kBulk;) {
        const size_t n = std::min(chunk.size(), kBulk - sent);
        if (!SendAll(fd, chunk.data(), n)) break;
        sent += n;
      }
      ::close(fd);
      return;
    }
    std::vector<char> buf(16 * 1024);
    size_t got = 0;
    while (got < kResetAt) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    resetClose(fd);
  }

  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

// A SOCKS5 connection through the proxy to 127.0.0.1:port, opened with `kind`; -1 on failure.
int socksOpen(uint16_t proxyPort, uint16_t port, char kind) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setTimeouts(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(proxyPort);
  char hello[3] = {5, 1, 0};
  char method[2];
  char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(port >> 8),
                  static_cast<char>(port & 0xff)};
  char head[4];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      !SendAll(fd, hello, sizeof hello) || !RecvAll(fd, method, sizeof method) ||
      method[1] != 0 || !SendAll(fd, req, sizeof req) || !RecvAll(fd, head, sizeof head) ||
      head[1] != 0) {
    ::close(fd);
    return -1;
  }
  // The bound address: IPv4 or IPv6, then the port.
  char rest[18];
  const size_t restLen = head[3] == 4 ? 18 : 6;
  if (!RecvAll(fd, rest, restLen) || !SendAll(fd, &kind, 1)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads kResetAt bytes of a download, then resets the connection.
bool resetDownload(uint16_t proxyPort, uint16_t originPort) {
  const int fd = socksOpen(proxyPort, originPort, 'D');
  if (fd < 0) return false;
  std::vector<char> buf(kResetAt);
  const bool ok = RecvAll(fd, buf.data(), buf.size());
  resetClose(fd);
  return ok;
}

// Uploads until the origin's reset comes back as an error.
bool resetUpload(uint16_t proxyPort, uint16_t originPort) {
  const int fd = socksOpen(proxyPort, originPort, 'U');
  if (fd < 0) return false;
  const std::string chunk(16 * 1024, 'u');
  size_t sent = 0;
  while (sent < kBulk && SendAll(fd, chunk.data(), chunk.size())) sent += chunk.size();
  ::close(fd);
  return sent >= kResetAt;
}

// A whole download: the proxy still relays.
bool fullDownload(uint16_t proxyPort, uint16_t originPort) {
  const int fd = socksOpen(proxyPort, originPort, 'D');
  if (fd < 0) return false;
  std::vector<char> buf(64 * 1024);
  size_t got = 0;
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return got == kBulk;
}

// Descriptors of a process, kernel pipes apart (a relay keeps a bounded pool of idle ones).
struct FdCount {
  int other = 0;
  int pipes = 0;
};
FdCount countFds(pid_t pid) {
  FdCount c;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    (target.starts_with("pipe:") ? c.pipes : c.other)++;
  }
  return c;
}

using test::eventually;

// The count once it has stopped moving (start-up work such as the first validation settles).
int settledFds(pid_t pid) {
  int last = -1;
  int same = 0;
  for (int i = 0; i < 200 && same < 3; ++i) {
    const int now = countFds(pid).other;
    same = now == last ? same + 1 : 0;
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

// How a child ended, without reaping it; nullopt while it runs.
std::optional<std::string> ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  return "killed by signal " + std::to_string(info.si_status) + " (" +
         ::strsignal(info.si_status) + ")";
}

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// `velk` on its own data folder, every connection of this test process routed by one rule.
class Velk {
 public:
  Velk(const std::string& rule, const std::string& lineJSON, bool zeroCopy,
       const std::string& probeURL)
      : port_(test::FreePort()) {
    std::string lines = "[]";
    if (!lineJSON.empty()) lines = "[" + quote(lineJSON) + "]";
    dir_.Write("config.json", "{\"schema\": 6, \"listen\": \"127.0.0.1:" + std::to_string(port_) +
                                  "\", \"probe\": \"" + probeURL +
                                  "\", \"compat_api\": false, \"rules\": {\"velk_app_tests\": \"" +
                                  rule + "\"}, \"lines\": " + lines + "}");
    const std::vector<std::pair<const char*, std::string>> env = {
        {"VELK_DATA_DIR", dir_.Path()},
        {"XDG_DATA_HOME", dir_.File("xdg")},
        {"VELK_SECRET_BACKEND", "file"},
        {"VELK_ZERO_COPY", zeroCopy ? "1" : "0"}};
    std::vector<std::optional<std::string>> saved;
    for (const auto& [k, v] : env) {
      const char* old = std::getenv(k);
      saved.push_back(old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k, v.c_str(), 1);
    }
    proc_ = test::Subprocess::Start({VELK_BINARY, "--resume-accel"}, dir_.File("stderr.txt"));
    for (size_t i = 0; i < env.size(); ++i) {
      if (saved[i]) {
        ::setenv(env[i].first, saved[i]->c_str(), 1);
      } else {
        ::unsetenv(env[i].first);
      }
    }
  }
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }
  std::string Output() const {
    return readFile(dir_.File("stderr.txt")) + readFile(dir_.File("logs/app.log"));
  }
  /// SIGTERM and the way it ended.
  std::string Terminate() {
    ::kill(Pid(), SIGTERM);
    std::optional<std::string> how;
    eventually([&] { return (how = ended(Pid())).has_value(); });
    return how.value_or("still running");
  }

 private:
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  test::TempDir dir_;
  uint16_t port_;
  test::Subprocess proc_;
};

std::string lineJSON(const std::string& type, uint16_t port, const std::string& extra = "") {
  return "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(port) + "\",\"type\":\"" + type +
         "\"" + extra + "}";
}

TEST(ResetStorm, ResetBulkTransfersLeaveBothProgramsRunningWithoutLeaks) {
  BulkOrigin origin;
  test::HttpServer probe;
  probe.Handle("/ip", [](const test::HttpRequest&) { return test::HttpReply::Text(200, "127.0.0.1"); });
  test::MicrosocksPeer socks;
  test::TinyproxyPeer http;
  test::StunnelPeer https(http.Port());
  const std::string password = "a-long-tunnel-password";
  test::VelkTunnelPeer tunnel(VELK_TUNNEL_BINARY, password);

  struct Path {
    const char* name;
    std::string rule;
    std::string line;
    bool zeroCopy = true;
  };
  const Path paths[] = {
      {"direct copy", "direct", "", false},
      {"direct splice", "direct", ""},
      {"socks5 line", "1", lineJSON("socks5", socks.Port())},
      {"http line", "1", lineJSON("http", http.Port())},
      {"https line", "1", lineJSON("https", https.Port(), ",\"insecure\":true")},
      {"tunnel line", "1",
       lineJSON("velk", tunnel.Port(),
                ",\"password\":\"" + password + "\",\"pin\":\"" + tunnel.Pin() + "\"")},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.name);
    const bool viaTunnel = p.line.find("\"velk\"") != std::string::npos;
    Velk velk(p.rule, p.line, p.zeroCopy, probe.URL("/ip"));
    ASSERT_TRUE(test::WaitForPort(velk.Port())) << velk.Output();
    // Warm up: the path works, and lasting state (a tunnel session, thread pools, a lookup
    // socket per io thread) exists. Connections spread over the io threads, so take several.
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(fullDownload(velk.Port(), origin.Port())) << velk.Output();
    }
    const int velkBefore = settledFds(velk.Pid());
    const int tunnelBefore = viaTunnel ? settledFds(tunnel.Pid()) : 0;
    const int pipesBefore = countFds(velk.Pid()).pipes;

    std::atomic<int> next{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kConcurrency; ++t) {
      clients.emplace_back([&] {
        for (int i = next++; i < kClientsPerPath; i = next++) {
          const bool done = i % 2 == 0 ? resetDownload(velk.Port(), origin.Port())
                                       : resetUpload(velk.Port(), origin.Port());
          if (done) ++ok;
        }
      });
    }
    for (auto& t : clients) t.join();

    if (auto how = ended(velk.Pid())) FAIL() << "velk " << *how << "\n" << velk.Output();
    if (auto how = ended(tunnel.Pid())) FAIL() << "velk-tunnel " << *how << "\n" << tunnel.Log();
    EXPECT_EQ(ok.load(), kClientsPerPath);
    EXPECT_TRUE(fullDownload(velk.Port(), origin.Port())) << velk.Output();

    EXPECT_TRUE(eventually([&] { return countFds(velk.Pid()).other <= velkBefore; }))
        << "velk: " << countFds(velk.Pid()).other << " descriptors, " << velkBefore << " before";
    // Idle kernel pipes are pooled, at most 64 of them.
    EXPECT_LE(countFds(velk.Pid()).pipes, pipesBefore + 2 * 64);
    if (viaTunnel) {
      EXPECT_TRUE(eventually([&] { return countFds(tunnel.Pid()).other <= tunnelBefore; }))
          << "velk-tunnel: " << countFds(tunnel.Pid()).other << " descriptors, " << tunnelBefore
          << " before";
    }
    EXPECT_EQ(velk.Terminate(), "exited with status 0") << velk.Output();
  }
  if (auto how = ended(tunnel.Pid())) FAIL() << "velk-tunnel " << *how << "\n" << tunnel.Log();
}

}  // namespace
}  // namespace velk::app
