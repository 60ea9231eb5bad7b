// Load tool for tunnel lines: throughput, stream open rate and memory of the whole road
// client -> velk (local SOCKS5) -> velk line -> velk-tunnel -> sink, side by side in one run
// with trojan (its SOCKS5 client -> TLS -> trojan server -> sink) and with plain TLS between
// two sockets as the ceiling. All three use the same certificate and TLS 1.3 suites.
// A tunnel client inside this tool, straight to velk-tunnel, tells the tunnel's own share from
// velk's local proxy and relay.
// Memory and CPU are of whole process trees; velk's road ends with its figures divided by
// trojan's.
// Usage: velk_tunnel_load [--bytes MiB] [--conns N] [--seconds S] [--only NAME-PART,...]
//                         [--tests throughput,rate,memory]
//        velk_tunnel_load --soak MINUTES [--soak-kinds download,upload-to-closing,client-reset,udp]
// The soak drives TCP sessions (downloads, uploads to a target that resets them, clients that
// reset their own) and UDP associations through velk and its tunnel line for that long, and
// prints velk's descriptors and RSS once a minute: they must stay flat. --soak-kinds runs only
// the kinds named, to tell which one a growth comes with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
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
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "harness.hpp"
#include "support/process.hpp"
#include "tunnel/client.hpp"
#include "tunnel/stream.hpp"

namespace {

using namespace velk::bench;
using velk::test::Subprocess;
using velk::test::TempDir;

// The suite the tunnel negotiates by default; trojan is told to use the same one.
constexpr const char* kSuite = "TLS_AES_256_GCM_SHA384";
constexpr const char* kPassword = "bench-password-0123";

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

CtxPtr serverCtx(const std::string& certFile, const std::string& keyFile) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx.get(), kSuite);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load " + certFile);
  }
  return ctx;
}

CtxPtr clientCtx() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_ciphersuites(ctx.get(), kSuite);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Every connection pays a full handshake, as a fresh tunnel connection would.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  return ctx;
}

// Runs a blocking call's coroutine on `ex` and waits for its result.
template <typename T>
T runOn(velk::net::any_io_executor ex, velk::Task<T> t) {
  return velk::net::co_spawn(ex, std::move(t), velk::net::use_future).get();
}

// A TCP connection, optionally carrying TLS, or a tunnel stream driven from this thread.
// Move-only; closes on destruction.
class Conn {
 public:
  Conn() = default;
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  explicit Conn(std::shared_ptr<velk::tunnel::Stream> s) : tun_(std::move(s)) {}
  Conn(Conn&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        ssl_(std::exchange(o.ssl_, nullptr)),
        tun_(std::move(o.tun_)) {}
  Conn& operator=(Conn&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      ssl_ = std::exchange(o.ssl_, nullptr);
      tun_ = std::move(o.tun_);
    }
    return *this;
  }
  ~Conn() { reset(); }
  explicit operator bool() const { return fd_ >= 0 || tun_ != nullptr; }

  ssize_t ReadSome(void* p, size_t n) {
    if (tun_ != nullptr) {
      auto r = runOn(tun_->Executor(), tun_->ReadSome(velk::net::buffer(p, n)));
      return r ? static_cast<ssize_t>(*r) : -1;
    }
    if (ssl_ == nullptr) return ::read(fd_, p, n);
    size_t got = 0;
    return SSL_read_ex(ssl_, p, n, &got) == 1 ? static_cast<ssize_t>(got) : -1;
  }
  bool Read(void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ReadSome(c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool Write(const void* p, size_t n) {
    if (tun_ != nullptr) {
      return runOn(tun_->Executor(), tun_->Write(velk::net::buffer(p, n))).has_value();
    }
    if (ssl_ != nullptr) {
      size_t done = 0;
      return SSL_write_ex(ssl_, p, n, &done) == 1 && done == n;
    }
    return writeFull(fd_, p, n);
  }

 private:
  void reset() {
    if (tun_ != nullptr) {
      // Closed on the session's own thread, as velk's relay would.
      auto ex = tun_->Executor();
      velk::net::post(ex, [s = std::move(tun_)] { s->Close(); });
    }
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    fd_ = -1;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::shared_ptr<velk::tunnel::Stream> tun_;
};

Conn tlsClient(SSL_CTX* ctx, int fd) {
  if (fd < 0) return {};
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  Conn c(fd, ssl);
  if (SSL_connect(ssl) != 1) return {};
  return c;
}

// Target server: the first byte of a connection picks the job. 'S' + 8-byte size: send that
// many bytes. 'E': echo 64-byte messages until the client closes. 'I': stay idle. With a TLS
// context it speaks TLS, which makes it the far end of the plain-TLS path.
class Target {
 public:
  explicit Target(SSL_CTX* tls = nullptr) : tls_(tls) {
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
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, c);
      }
      std::thread([c, ssl] {
        Conn conn(c, ssl);
        if (ssl == nullptr || SSL_accept(ssl) == 1) serve(std::move(conn));
      }).detach();
    }
  }
  static void serve(Conn c) {
    char job = 0;
    if (!c.Read(&job, 1)) return;
    if (job == 'S') {
      uint64_t n = 0;
      if (!c.Read(&n, sizeof n)) return;
      std::vector<char> buf(256 * 1024, 'x');
      while (n > 0) {
        size_t k = std::min<uint64_t>(n, buf.size());
        if (!c.Write(buf.data(), k)) break;
        n -= k;
      }
      // Wait for the client to close so that nothing in flight is cut off by a reset.
      while (c.ReadSome(&job, 1) > 0) {
      }
    } else if (job == 'E') {
      char m[64];
      while (c.Read(m, sizeof m) && c.Write(m, sizeof m)) {
      }
    } else {
      while (c.ReadSome(&job, 1) > 0) {
      }
    }
  }
  SSL_CTX* tls_;
  int fd_;
  uint16_t port_;
  std::thread th_;
};

// A tunnel client with its own I/O thread.
class TunnelClient {
 public:
  TunnelClient(uint16_t port, const std::string& pin) : work_(io_.get_executor()) {
    auto c = velk::tunnel::Client::NewClient(
        io_.get_executor(), {"127.0.0.1:" + std::to_string(port), kPassword, pin, ""});
    if (!c) throw std::runtime_error(c.error().Text());
    client_ = *c;
    th_ = std::thread([this] { io_.run(); });
  }
  ~TunnelClient() {
    client_->Close();
    work_.reset();
    io_.stop();
    th_.join();
  }
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  Conn Dial(uint16_t target) {
    auto s = runOn(io_.get_executor(),
                   client_->Dial(velk::Context(), "127.0.0.1:" + std::to_string(target)));
    return s ? Conn(*s) : Conn();
  }

 private:
  velk::net::io_context io_;
  velk::net::executor_work_guard<velk::net::io_context::executor_type> work_;
  std::shared_ptr<velk::tunnel::Client> client_;
  std::thread th_;
};

enum class Kind { kPlain, kSocks5, kTLS, kTunnel };

struct Path {
  std::string name;
  Kind kind = Kind::kPlain;
  uint16_t port = 0;          // SOCKS5 port, or the TLS target's port
  std::vector<pid_t> pids;    // roots of the process trees whose memory and CPU count
  Role role = Role::kOther;
};

struct Env {
  uint16_t target = 0;  // plain sink
  SSL_CTX* client = nullptr;
  TunnelClient* tunnel = nullptr;
};

// A connection to the sink through `p` (SOCKS5 CONNECT to 127.0.0.1:target for proxies).
Conn open(const Path& p, const Env& env) {
  if (p.kind == Kind::kPlain) {
    int fd = connectTo(env.target);
    return fd < 0 ? Conn() : Conn(fd, nullptr);
  }
  if (p.kind == Kind::kTLS) return tlsClient(env.client, connectTo(p.port));
  if (p.kind == Kind::kTunnel) return env.tunnel->Dial(env.target);
  int fd = connectTo(p.port);
  if (fd < 0) return {};
  Conn c(fd, nullptr);
  return socks5Request(fd, env.target) ? std::move(c) : Conn();
}

double throughputMiBs(const Path& p, const Env& env, int streams, uint64_t bytesEach) {
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  const auto t0 = Clock::now();
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&] {
      Conn c = open(p, env);
      char job = 'S';
      if (!c || !c.Write(&job, 1) || !c.Write(&bytesEach, sizeof bytesEach)) {
        ok = false;
        return;
      }
      std::vector<char> buf(256 * 1024);
      uint64_t got = 0;
      while (got < bytesEach) {
        ssize_t r = c.ReadSome(buf.data(), buf.size());
        if (r <= 0) break;
        got += static_cast<uint64_t>(r);
      }
      if (got != bytesEach) ok = false;
    });
  }
  for (auto& t : ts) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok) return kNone;
  return static_cast<double>(bytesEach) * streams / secs / (1024.0 * 1024.0);
}

// Stream opens per second with `workers` clients, each opening a connection, sending 64 bytes
// and waiting for the echo; latencies are of that whole open + round trip.
RateResult openRate(const Path& p, const Env& env, int workers, double seconds) {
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
        Conn c = open(p, env);
        char back[64];
        if (c && c.Write(msg, sizeof msg) && c.Read(back, sizeof back)) {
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
    {"CPU s/GB", 3, Better::kLower},     {"open/s@1", 0, Better::kHigher},
    {"p50us@1", 0, Better::kLower},      {"open/s@16", 0, Better::kHigher},
    {"p50us@16", 0, Better::kLower},     {"p99us@16", 0, Better::kLower},
    {"fail", 0, Better::kNeither},       {"B/stream PSS", 0, Better::kLower},
};

Row measure(const Path& p, const Env& env, const Options& o) {
  Row row{p.name, std::vector<double>(kColumns.size(), kNone)};
  auto& v = row.values;
  // First, before other tests leave freed memory behind for it to reuse.
  if (o.memory) {
    v[9] = bytesPerIdle(p.pids, o.conns, [&] {
      Conn c = open(p, env);
      const char job = 'I';
      return c && c.Write(&job, 1) ? std::move(c) : Conn();
    });
  }
  if (o.throughput) {
    const uint64_t bytes = o.mib << 20;
    CpuMeter cpu(p.pids);
    v[0] = throughputMiBs(p, env, 1, bytes);
    v[1] = throughputMiBs(p, env, 8, bytes / 8);
    if (!std::isnan(v[0]) && !std::isnan(v[1])) v[2] = cpu.PerGB(2.0 * static_cast<double>(bytes));
  }
  if (o.rate) {
    const RateResult r1 = openRate(p, env, 1, o.seconds);
    const RateResult r16 = openRate(p, env, 16, o.seconds);
    v[3] = r1.perSec;
    v[4] = r1.p50us;
    v[5] = r16.perSec;
    v[6] = r16.p50us;
    v[7] = r16.p99us;
    v[8] = r1.failed + r16.failed;
  }
  return row;
}

// velk with one tunnel line to 127.0.0.1:tunnelPort, every program routed through it.
Subprocess startVelk(const TempDir& dir, uint16_t listen, uint16_t tunnelPort,
                     const std::string& pin) {
  const std::string line = "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(tunnelPort) +
                           "\",\"password\":\"" + kPassword + "\",\"type\":\"3\",\"pin\":\"" +
                           pin + "\"}";
  std::string escaped;
  for (char ch : line) {
    if (ch == '"') escaped += '\\';
    escaped += ch;
  }
  dir.Write("config.json", "{\"listen\": \"127.0.0.1:" + std::to_string(listen) +
                               "\", \"lines\": [\"" + escaped + "\"], \"rules\": {\"*\": \"1\"}}");
  ::setenv("VELK_DATA_DIR", dir.Path().c_str(), 1);
  Subprocess p = Subprocess::Start({VELK_BINARY, "--headless", "--resume-accel"}, dir.File("velk.log"));
  if (!velk::test::WaitForPort(listen)) throw std::runtime_error("velk did not start");
  return p;
}

std::string trojanConfig(bool server, uint16_t localPort, uint16_t remotePort,
                         const TempDir& certs) {
  std::ostringstream j;
  j << "{\"run_type\":\"" << (server ? "server" : "client") << "\",";
  j << "\"local_addr\":\"127.0.0.1\",\"local_port\":" << localPort << ",";
  j << "\"remote_addr\":\"127.0.0.1\",\"remote_port\":" << remotePort << ",";
  j << "\"password\":[\"" << kPassword << "\"],\"log_level\":3,";
  if (server) {
    j << "\"ssl\":{\"cert\":\"" << certs.File("cert.pem") << "\",\"key\":\""
      << certs.File("key.pem") << "\",\"cipher_tls13\":\"" << kSuite << "\","
      << "\"alpn\":[\"http/1.1\"]},";
  } else {
    j << "\"ssl\":{\"verify\":false,\"verify_hostname\":false,\"cipher_tls13\":\"" << kSuite
      << "\",\"alpn\":[\"http/1.1\"]},";
  }
  j << "\"tcp\":{\"no_delay\":true,\"keep_alive\":true}}";
  return j.str();
}

// One stream through `port` to the sink and back, to make sure a session exists.
bool touch(uint16_t port, const Env& env) {
  Path p{"", Kind::kSocks5, port, {}};
  Conn c = open(p, env);
  char msg[65];
  msg[0] = 'E';
  std::memset(msg + 1, 'w', 64);
  char back[64];
  return c && c.Write(msg, sizeof msg) && c.Read(back, sizeof back);
}

// ---- soak ----------------------------------------------------------------------------------

// Reads a little of each connection and closes it with the rest unread, as an HTTP server
// answering 413 does: the close resets the connection under the client's upload.
class ClosingTarget {
 public:
  ClosingTarget() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("closing target: cannot listen");
    }
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~ClosingTarget() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) == 1) (void)::recv(c, buf, sizeof buf, 0);
        const char answer[] =
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Sends every datagram back to its sender, on 127.0.0.1.
class UDPEcho {
 public:
  UDPEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      char buf[65536];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n > 0) {
          (void)::sendto(fd_, buf, static_cast<size_t>(n), 0,
                         reinterpret_cast<sockaddr*>(&from), flen);
        }
      }
    });
  }
  ~UDPEcho() {
    stop_ = true;
    th_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

long fdCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Closes a socket on every way out.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// A 256 KiB download from the sink.
bool soakDownload(uint16_t proxy, uint16_t sink) {
  FdGuard g{connectTo(proxy)};
  if (g.fd < 0 || !socks5Request(g.fd, sink)) return false;
  const uint64_t n = 256 * 1024;
  const char job = 'S';
  if (!writeFull(g.fd, &job, 1) || !writeFull(g.fd, &n, sizeof n)) return false;
  std::vector<char> buf(64 * 1024);
  uint64_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(g.fd, buf.data(), buf.size());
    if (r <= 0) return false;
    got += static_cast<uint64_t>(r);
  }
  return true;
}

// Uploads to the closing target until the connection refuses more; false when it still took
// bytes (or kept the sender waiting) after 15 s: a session stuck under its client.
bool soakUploadToClosing(uint16_t proxy, uint16_t target) {
  FdGuard g{connectTo(proxy)};
  if (g.fd < 0 || !socks5Request(g.fd, target)) return false;
  const std::string chunk(64 * 1024, 'u');
  const auto until = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < until) {
    pollfd p{g.fd, POLLOUT, 0};
    (void)::poll(&p, 1, 200);
    const ssize_t n = ::send(g.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

// One echo, then the client resets its connection.
bool soakReset(uint16_t proxy, uint16_t sink) {
  FdGuard g{connectTo(proxy)};
  if (g.fd < 0 || !socks5Request(g.fd, sink)) return false;
  char msg[65];
  msg[0] = 'E';
  std::memset(msg + 1, 'r', 64);
  char back[64];
  const bool ok = writeFull(g.fd, msg, sizeof msg) && readFull(g.fd, back, sizeof back);
  linger l{1, 0};
  ::setsockopt(g.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  return ok;
}

// A UDP ASSOCIATE, one datagram to the echo and back, then the control connection closes.
bool soakUDP(uint16_t proxy, uint16_t echo) {
  FdGuard ctl{connectTo(proxy)};
  if (ctl.fd < 0) return false;
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char method[2];
  unsigned char rep[10];
  if (!writeFull(ctl.fd, hello, sizeof hello) || !readFull(ctl.fd, method, sizeof method) ||
      !writeFull(ctl.fd, req, sizeof req) || !readFull(ctl.fd, rep, sizeof rep) || rep[1] != 0) {
    return false;
  }
  FdGuard u{::socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::memcpy(&relay.sin_port, rep + 8, 2);
  std::string dg("\0\0\0\x01\x7f\0\0\x01", 8);
  dg.push_back(static_cast<char>(echo >> 8));
  dg.push_back(static_cast<char>(echo & 0xFF));
  dg += "soak datagram";
  if (::sendto(u.fd, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&relay),
               sizeof relay) != static_cast<ssize_t>(dg.size())) {
    return false;
  }
  pollfd p{u.fd, POLLIN, 0};
  if (::poll(&p, 1, 3000) != 1) return false;
  char in[2048];
  const ssize_t n = ::recv(u.fd, in, sizeof in, 0);
  return n == static_cast<ssize_t>(dg.size()) && std::memcmp(in, dg.data(), dg.size()) == 0;
}

// Drives every kind of session through velk on `proxy` for `minutes`, printing velk's
// descriptors and RSS once a minute.
void soak(pid_t velkPid, const std::string& velkLog, uint16_t proxy, uint16_t sink,
          int minutes, const std::string& only) {
  ClosingTarget closing;
  UDPEcho echo;
  struct SoakKind {
    const char* name;
    std::function<bool()> run;
    std::atomic<long> ok{0}, failed{0};
  };
  SoakKind kinds[] = {
      {"download", [&] { return soakDownload(proxy, sink); }},
      {"upload-to-closing", [&] { return soakUploadToClosing(proxy, closing.Port()); }},
      {"client-reset", [&] { return soakReset(proxy, sink); }},
      {"udp", [&] { return soakUDP(proxy, echo.Port()); }},
  };
  constexpr int kWorkersPerKind = 4;  // 16 sessions at once, well below a session's 128 streams
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto wanted = [&only](const char* name) {
    if (only.empty()) return true;
    std::istringstream in(only);
    for (std::string part; std::getline(in, part, ',');) {
      if (part == name) return true;
    }
    return false;
  };
  for (auto& k : kinds) {
    if (!wanted(k.name)) continue;
    for (int i = 0; i < kWorkersPerKind; ++i) {
      workers.emplace_back([&k, &stop] {
        while (!stop.load()) ++(k.run() ? k.ok : k.failed);
      });
    }
  }
  auto sample = [&](const std::string& when) {
    std::printf("%-10s velk fds %5ld  RSS %7ld KiB ", when.c_str(), fdCount(velkPid),
                rssKiB(velkPid));
    for (const auto& k : kinds) std::printf(" %s %ld/%ld", k.name, k.ok.load(), k.failed.load());
    std::printf("\n");
    std::fflush(stdout);
  };
  std::printf("soak through velk's tunnel line (velk pid %d) for %d min; sessions per kind as "
              "ok/failed\n",
              static_cast<int>(velkPid), minutes);
  sample("start");
  const auto t0 = Clock::now();
  bool gone = false;
  for (int m = 1; m <= minutes && !gone; ++m) {
    while (Clock::now() < t0 + std::chrono::minutes(m) && !gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      gone = fdCount(velkPid) <= 0;  // a process that has ended holds none
    }
    sample("minute " + std::to_string(m));
  }
  if (gone) {
    std::string text;
    for (const auto& f : {std::filesystem::path(velkLog),
                          std::filesystem::path(velkLog).parent_path() / "logs" / "app.log"}) {
      std::ifstream in(f);
      text += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The last field of a process's stat is its wait status, kept while it is unreaped.
    std::ifstream st("/proc/" + std::to_string(velkPid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    const auto sp = stat.find_last_of(' ', stat.find_last_not_of(" \n"));
    std::printf("velk has ended (wait status %s); the end of its log:\n%s\n",
                sp == std::string::npos ? "?" : stat.substr(sp + 1).c_str(),
                text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
  }
  stop = true;
  for (auto& t : workers) t.join();
  // What the last sessions hold is given back within moments of their end.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  sample("idle +5s");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // --soak MINUTES picks the soak; every other option is the measurements'.
    int soakMinutes = 0;
    std::string soakKinds;
    std::vector<char*> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--soak" && i + 1 < argc) {
        soakMinutes = std::max(1, std::atoi(argv[++i]));
      } else if (std::string(argv[i]) == "--soak-kinds" && i + 1 < argc) {
        soakKinds = argv[++i];
      } else {
        args.push_back(argv[i]);
      }
    }
    argc = static_cast<int>(args.size());
    argv = args.data();
    Options defaults;
    defaults.conns = 100;  // below the 128 live streams one tunnel session carries
    const Options o = parseOptions(argc, argv, defaults);
    TempDir certs;
    const std::string pin = velk::test::CommandOutput(std::string(VELK_TUNNEL_BINARY) + " gen-cert -cert-dir " +
                                      certs.Path() + " -host 127.0.0.1");
    if (pin.empty()) throw std::runtime_error("velk-tunnel gen-cert printed no pin");
    CtxPtr srvCtx = serverCtx(certs.File("cert.pem"), certs.File("key.pem"));
    CtxPtr cliCtx = clientCtx();
    Target sink;
    Target tlsSink(srvCtx.get());
    Env env{sink.Port(), cliCtx.get()};

    // velk-tunnel, measured idle before any client has a session with it. The in-process
    // client has a server of its own, so that neither path measures memory the other freed.
    auto startTunnel = [&](uint16_t port) {
      Subprocess t = Subprocess::Start(
          {VELK_TUNNEL_BINARY, "serve", "-listen", "127.0.0.1:" + std::to_string(port),
           "-cert-dir", certs.Path()},
          certs.File("velk-tunnel-" + std::to_string(port) + ".log"));
      if (!velk::test::WaitForPort(port)) throw std::runtime_error("velk-tunnel did not start");
      return t;
    };
    ::setenv("VELK_PASSWORD", kPassword, 1);
    const uint16_t tunnelPort = velk::test::FreePort();
    Subprocess tunnel = startTunnel(tunnelPort);
    const uint16_t ownTunnelPort = velk::test::FreePort();
    Subprocess ownTunnel = startTunnel(ownTunnelPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long tunnelIdle = pssKiB({tunnel.Pid()});

    TempDir velkDir;
    const uint16_t velkPort = velk::test::FreePort();
    Subprocess velk = startVelk(velkDir, velkPort, tunnelPort, pin);
    const bool velkUp = touch(velkPort, env);
    if (soakMinutes > 0) {
      if (!velkUp) throw std::runtime_error("no stream through the velk line (see " +
                                            velkDir.File("velk.log") + ")");
      soak(velk.Pid(), velkDir.File("velk.log"), velkPort, sink.Port(), soakMinutes, soakKinds);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long tunnelOne = pssKiB({tunnel.Pid()});
    // A second client's session shows the cost of one more session without one-time setup.
    long tunnelTwo = -1;
    if (velkUp) {
      TempDir velkDir2;
      const uint16_t velkPort2 = velk::test::FreePort();
      Subprocess velk2 = startVelk(velkDir2, velkPort2, tunnelPort, pin);
      if (touch(velkPort2, env)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        tunnelTwo = pssKiB({tunnel.Pid()});
      }
    } else {
      std::fprintf(stderr, "velk_tunnel_load: no stream through the velk line (see %s)\n",
                   velkDir.File("velk.log").c_str());
    }

    const uint16_t trojanSrvPort = velk::test::FreePort();
    const uint16_t trojanCliPort = velk::test::FreePort();
    // The server's fallback (remote_addr) is the plain sink; it never sees valid requests.
    certs.Write("trojan-server.json", trojanConfig(true, trojanSrvPort, sink.Port(), certs));
    certs.Write("trojan-client.json", trojanConfig(false, trojanCliPort, trojanSrvPort, certs));
    Subprocess trojanSrv = Subprocess::Start({"trojan", "-c", certs.File("trojan-server.json")},
                                             certs.File("trojan-server.log"));
    Subprocess trojanCli = Subprocess::Start({"trojan", "-c", certs.File("trojan-client.json")},
                                             certs.File("trojan-client.log"));
    if (!velk::test::WaitForPort(trojanSrvPort) || !velk::test::WaitForPort(trojanCliPort)) {
      throw std::runtime_error("trojan did not start (logs in " + certs.Path() + ")");
    }

    TunnelClient direct(ownTunnelPort, pin);
    env.tunnel = &direct;
    // The in-process client's session: the server-side cost of a session when velk had none.
    const long beforeDirect = pssKiB({ownTunnel.Pid()});
    {
      Conn c = direct.Dial(sink.Port());
      char msg[65] = {'E'};
      char back[64];
      if (!c || !c.Write(msg, sizeof msg) || !c.Read(back, sizeof back)) {
        throw std::runtime_error("no stream through the in-process tunnel client");
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long afterDirect = pssKiB({ownTunnel.Pid()});
    const std::vector<Path> paths = {
        {"plain TCP (no TLS)", Kind::kPlain, 0, {}, Role::kOther},
        {"raw TLS (ceiling)", Kind::kTLS, tlsSink.Port(), {}, Role::kOther},
        {"velk tunnel", Kind::kSocks5, velkPort, {velk.Pid(), tunnel.Pid()}, Role::kOurs},
        {"tunnel client only", Kind::kTunnel, 0, {ownTunnel.Pid()}, Role::kOther},
        {"trojan", Kind::kSocks5, trojanCliPort, {trojanCli.Pid(), trojanSrv.Pid()}, Role::kPeer},
    };
    std::printf("%llu MiB per throughput test, %.1f s per rate test, %d idle streams; CPU and PSS "
                "of each road's whole process trees\n",
                static_cast<unsigned long long>(o.mib), o.seconds, o.conns);
    printHeader(kColumns);
    std::vector<Measured> rows;
    for (const auto& p : paths) {
      if (!o.Wants(p.name)) continue;
      rows.push_back({measure(p, env, o), p.role});
      printRow(kColumns, rows.back().row);
    }
    printComparisons(kColumns, rows);
    std::printf("\nvelk-tunnel PSS: idle %ld KiB; velk's session +%ld KiB; a second velk's "
                "session %s; the in-process client's session +%ld KiB\n",
                tunnelIdle, tunnelOne - tunnelIdle,
                tunnelTwo < 0 ? "n/a"
                              : ("+" + std::to_string(tunnelTwo - tunnelOne) + " KiB").c_str(),
                afterDirect - beforeDirect);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk_tunnel_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
