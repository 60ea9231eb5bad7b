/*
 * Provides servers for tests to talk to: real proxy programs run as child processes, and small
 * echo or scripted servers run on threads. A program's constructor finds the executable, picks a
 * port, prepares its arguments or configuration and returns from startPeer only once the port
 * accepts, so a constructed peer is ready for use. The threaded servers let the kernel choose the
 * port and look at a stop flag between waits of up to 50 ms. Their destructors set that flag, join
 * the thread and then close the socket.
 */
#include "support/peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velk::test {

namespace {
// A file that cannot be opened reads as empty, so building an error message from a log that was
// never written still works.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Names are tried in order and the first one found wins, which covers programs installed under
// different names. The error mentions only the first name.
std::string requireProgram(const std::vector<std::string>& names, const std::string& package) {
  for (const auto& n : names) {
    std::string p = FindProgram(n);
    if (!p.empty()) return p;
  }
  throw std::runtime_error(names.front() + " is not installed (Debian package " + package +
                           "; run scripts/install-deps.sh)");
}

// Starts `argv` and waits until it accepts on `port`; on failure the log is in the message.
Subprocess startPeer(const std::vector<std::string>& argv, uint16_t port, const std::string& log,
                     const std::string& what) {
  Subprocess p = Subprocess::Start(argv, log);
  if (!WaitForPort(port, 8000)) {
    // Asked before Stop, so the message can tell a program that died from one that runs without
    // listening.
    const bool running = p.Running();
    p.Stop();
    throw std::runtime_error(what + " did not accept on 127.0.0.1:" + std::to_string(port) +
                             (running ? "" : " (exited)") + "; log:\n" + readFile(log));
  }
  return p;
}

// True means that the next accept or recv has something to report, which may also be a hang-up or
// an error, since poll signals those too. False means stop was requested or poll failed. The 50 ms
// timeout bounds how long a stop request goes unnoticed; an interrupted poll is simply repeated.
bool waitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

// Reads back the port the kernel assigned for a bind to port 0. sockaddr_storage has room for
// either address family, and ss_family tells which layout to read.
uint16_t boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// The caller owns the returned descriptor. Both branches leave the port at zero, so parallel tests
// do not compete for a fixed one.
int listenTCP(bool dualStack) {
  int fd = -1;
  if (dualStack) {
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // Must be cleared before bind. It lets the one IPv6 socket take IPv4 clients as well, which
    // then appear as mapped addresses such as ::ffff:127.0.0.1.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      throw std::runtime_error("bind [::]:0 failed");
    }
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      throw std::runtime_error("bind 127.0.0.1:0 failed");
    }
  }
  ::listen(fd, 512);
  return fd;
}
}  // namespace

MicrosocksPeer::MicrosocksPeer(const std::string& user, const std::string& pass) {
  std::string exe = requireProgram({"microsocks"}, "microsocks");
  port_ = FreePort();
  std::vector<std::string> argv = {exe, "-i", "127.0.0.1", "-p", std::to_string(port_)};
  // Login arguments are added only for a non-empty user; `pass` is ignored otherwise.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
  proc_ = startPeer(argv, port_, dir_.File("microsocks.log"), "microsocks");
}

VelkTunnelPeer::VelkTunnelPeer(const std::string& exe, const std::string& password,
                               const std::vector<std::string>& extraArgs) {
  const std::string certDir = dir_.File("cert");
  // Paths come from the build and a fresh temporary directory, so the command line is safe.
  const std::string gen = "'" + exe + "' gen-cert --cert-dir '" + certDir + "' --host 127.0.0.1";
  auto r = RunCommand(gen);
  if (r.exit != 0) throw std::runtime_error("velk-tunnel gen-cert failed");
  // The output of gen-cert is kept as the pin, without its trailing line ends so that it can be
  // used as a plain value. Generation comes before serve, and both get the same certificate
  // directory.
  pin_ = r.out;
  while (!pin_.empty() && (pin_.back() == '\n' || pin_.back() == '\r')) pin_.pop_back();
  port_ = FreePort();
  // env sets the password for the child alone and then replaces itself with the program, so the
  // test's own environment stays untouched and `proc_` still refers to the server.
  std::vector<std::string> argv = {"env",    "VELK_PASSWORD=" + password,
                                   exe,      "serve",
                                   "--listen", "127.0.0.1:" + std::to_string(port_),
                                   "--cert-dir", certDir};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  proc_ = startPeer(argv, port_, dir_.File("velk-tunnel.log"), "velk-tunnel");
}

std::string VelkTunnelPeer::Log() const { return readFile(dir_.File("velk-tunnel.log")); }

DantePeer::DantePeer() {
  std::string exe = requireProgram({"danted", "sockd"}, "dante-server");
  port_ = FreePort();
  const std::string port = std::to_string(port_);
  std::string cfg;
  // The same file is given to startPeer, so Dante's own messages appear in the error when it fails
  // to start.
  cfg += "logoutput: " + dir_.File("sockd.log") + "\n";
  cfg += "internal: 127.0.0.1 port = " + port + "\n";
  cfg += "external: 127.0.0.1\n";
  cfg += "clientmethod: none\n";
  cfg += "socksmethod: none\n";
  cfg += "user.privileged: root\n";
  cfg += "user.unprivileged: nobody\n";
  cfg += "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
  cfg += "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n";
  // Replies are matched by a rule of their own with the directions swapped: the remote side is
  // "from" and the client is "to". Without it datagrams would go out but their answers would be
  // blocked.
  cfg += "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
  dir_.Write("sockd.conf", cfg);
  proc_ = startPeer({exe, "-f", dir_.File("sockd.conf"), "-N", "1"}, port_, dir_.File("sockd.log"),
                    "dante");
}

// A SOCKS inbound without login and with UDP off, feeding a freedom outbound that connects
// directly to the requested target.
V2rayPeer::V2rayPeer() {
  std::string exe = requireProgram({"v2ray"}, "v2ray");
  port_ = FreePort();
  // No access log: one line per connection would be most of its work under load.
  dir_.Write("v2ray.json",
             "{\"log\": {\"loglevel\": \"warning\", \"access\": \"none\"},"
             " \"inbounds\": [{\"listen\": \"127.0.0.1\", \"port\": " +
                 std::to_string(port_) +
                 ", \"protocol\": \"socks\", \"settings\": {\"auth\": \"noauth\", \"udp\": false}}],"
                 " \"outbounds\": [{\"protocol\": \"freedom\", \"settings\": {}}]}");
  proc_ = startPeer({exe, "-config", dir_.File("v2ray.json")}, port_, dir_.File("v2ray.log"),
                    "v2ray");
}

TinyproxyPeer::TinyproxyPeer(const Options& o) {
  std::string exe = requireProgram({"tinyproxy"}, "tinyproxy");
  port_ = FreePort();
  std::string cfg;
  cfg += "Port " + std::to_string(port_) + "\n";
  cfg += "Listen 127.0.0.1\n";
  cfg += "Timeout 30\n";
  cfg += "MaxClients " + std::to_string(o.maxClients) + "\n";
  cfg += "Allow 127.0.0.1\n";
  cfg += o.logConnections ? "LogLevel Info\n" : "LogLevel Warning\n";
  if (!o.user.empty()) cfg += "BasicAuth " + o.user + " " + o.pass + "\n";
  dir_.Write("tinyproxy.conf", cfg);
  // -d keeps tinyproxy in the foreground, so the process started here is the one that serves and
  // that `proc_` can stop.
  proc_ = startPeer({exe, "-d", "-c", dir_.File("tinyproxy.conf")}, port_,
                    dir_.File("tinyproxy.log"), "tinyproxy");
}

StunnelPeer::StunnelPeer(uint16_t backendPort) {
  std::string exe = requireProgram({"stunnel4", "stunnel"}, "stunnel4");
  std::string openssl = requireProgram({"openssl"}, "openssl");
  const std::string cert = dir_.File("cert.pem");
  const std::string key = dir_.File("key.pem");
  std::string cmd = openssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes" +
                    " -keyout " + key + " -out " + cert + " -days 2 -subj /CN=localhost" +
                    " -addext subjectAltName=IP:127.0.0.1,DNS:localhost > " +
                    dir_.File("openssl.log") + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    throw std::runtime_error("openssl could not make a certificate: " +
                             readFile(dir_.File("openssl.log")));
  }
  port_ = FreePort();
  std::string cfg;
  // Staying in the foreground keeps stunnel under the control of `proc_`, and the empty pid
  // setting below means no pid file is written.
  cfg += "foreground = yes\n";
  cfg += "pid =\n";
  cfg += "debug = 4\n";
  cfg += "[https]\n";
  cfg += "accept = 0.0.0.0:" + std::to_string(port_) + "\n";
  cfg += "connect = 127.0.0.1:" + std::to_string(backendPort) + "\n";
  cfg += "cert = " + cert + "\n";
  cfg += "key = " + key + "\n";
  dir_.Write("stunnel.conf", cfg);
  proc_ = startPeer({exe, dir_.File("stunnel.conf")}, port_, dir_.File("stunnel.log"), "stunnel");
}

// ---- TCP echo ----

TcpEchoServer::TcpEchoServer(bool dualStack) {
  // The socket is listening and its port known before the thread starts, so clients may connect as
  // soon as the constructor returns. It is made non-blocking because run calls accept until it
  // fails; a blocking accept would stall every client and the stop check.
  lfd_ = listenTCP(dualStack);
  port_ = boundPort(lfd_);
  ::fcntl(lfd_, F_SETFL, ::fcntl(lfd_, F_GETFL) | O_NONBLOCK);
  th_ = std::thread([this] { run(); });
}

TcpEchoServer::~TcpEchoServer() {
  // The order matters: closing first would leave the thread polling a descriptor number that could
  // already belong to another socket.
  stop_.store(true);
  th_.join();
  ::close(lfd_);
}

// One thread serves all clients. Entry 0 of `fds` is the listener and the rest are clients; each
// pass with activity builds `next` from those that stay and swaps it in, so nothing is erased
// while iterating.
void TcpEchoServer::run() {
  std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
  std::vector<char> buf(16384);
  while (!stop_.load()) {
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    std::vector<pollfd> next{fds.front()};
    for (size_t i = 1; i < fds.size(); ++i) {
      const int c = fds[i].fd;
      bool keep = true;
      // Any event leads to recv, including hang-up and error, because its result decides: 0 is an
      // orderly end, EAGAIN or EINTR keeps the client, and other errors drop it.
      if (fds[i].revents != 0) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          keep = false;
        } else if (n > 0) {
          // Blocking send: echo payloads in tests are small and the client reads them.
          keep = ::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
      if (keep) {
        next.push_back({c, POLLIN, 0});
      } else {
        ::close(c);
      }
    }
    if (fds.front().revents != 0) {
      // Takes everyone waiting in the backlog at once. New clients are first polled on the next
      // pass.
      for (;;) {
        int c = ::accept(lfd_, nullptr, nullptr);
        if (c < 0) break;
        next.push_back({c, POLLIN, 0});
      }
    }
    fds.swap(next);
  }
  // Clients still connected at shutdown are closed here; the listener at index 0 is left to the
  // destructor.
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
}

// ---- UDP echo ----

UdpEchoServer::UdpEchoServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("udp bind failed");
  }
  port_ = boundPort(fd_);
  th_ = std::thread([this] {
    // Larger than the biggest IPv4 UDP payload, 65507 bytes, so no datagram is cut short.
    std::vector<char> buf(65536);
    while (waitReadable(fd_, stop_)) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Only errors are skipped. An empty datagram gives 0 and is echoed as an empty one.
      if (n < 0) continue;
      ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  stop_.store(true);
  th_.join();
  ::close(fd_);
}

// ---- scripted peer ----

ScriptedPeer::ScriptedPeer(std::vector<Step> script) : script_(std::move(script)) {
  lfd_ = listenTCP(false);
  port_ = boundPort(lfd_);
  th_ = std::thread([this] { run(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_.store(true);
  th_.join();
  ::close(lfd_);
}

std::string ScriptedPeer::Received() const {
  // The server thread appends to received_ under the same mutex, so the caller gets a consistent
  // copy even while a script is running.
  std::lock_guard lock(mu_);
  return received_;
}

// The counter is never reset, so this is true from the first connection that ended in a kHang step
// onwards. A script that never reaches such a step makes it wait out the timeout.
bool ScriptedPeer::WaitClientClosed(int timeoutMs) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (hangEnded_.load() == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Connections are served one after another, and each runs the whole script from its first step. A
// failed step ends only that connection.
void ScriptedPeer::run() {
  while (waitReadable(lfd_, stop_)) {
    int c = ::accept(lfd_, nullptr, nullptr);
    if (c < 0) continue;
    // Every read goes through here, so Received also shows bytes from steps that later failed. It
    // returns -1 on a stop request as well as on a socket error.
    auto readSome = [&](char* buf, size_t n) -> ssize_t {
      if (!waitReadable(c, stop_)) return -1;
      ssize_t r = ::recv(c, buf, n, 0);
      if (r > 0) {
        std::lock_guard lock(mu_);
        received_.append(buf, static_cast<size_t>(r));
      }
      return r;
    };
    bool ok = true;
    for (const auto& st : script_) {
      if (!ok) break;
      switch (st.kind) {
        case Step::kExpect: {
          // Only the count matters, not the content. TCP may split the data, so 10 expected bytes
          // can arrive as 4 and then 6.
          std::string buf(st.n, '\0');
          size_t got = 0;
          while (got < st.n) {
            ssize_t r = readSome(buf.data() + got, st.n - got);
            if (r <= 0) {
              ok = false;
              break;
            }
            got += static_cast<size_t>(r);
          }
          break;
        }
        case Step::kExpectUntil: {
          std::string got;
          // Reads single bytes so that nothing after the terminator is consumed and the next step
          // finds it. The size check comes first because the subtraction would wrap on a shorter
          // string. With "\r\n\r\n" and "A\r\n\r\n" received, the comparison starts at offset 1
          // and matches.
          char ch = 0;
          while (got.size() < st.bytes.size() ||
                 got.compare(got.size() - st.bytes.size(), st.bytes.size(), st.bytes) != 0) {
            if (readSome(&ch, 1) <= 0) {
              ok = false;
              break;
            }
            got.push_back(ch);
          }
          break;
        }
        case Step::kSend:
          ok = ::send(c, st.bytes.data(), st.bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(st.bytes.size());
          break;
        // Reads and records until the client leaves. The stop flag is checked afterwards because
        // readSome also returns -1 at shutdown, which must not count as the client closing.
        case Step::kHang: {
          char buf[4096];
          ssize_t r = 0;
          while ((r = readSome(buf, sizeof buf)) > 0) {
          }
          // An orderly close or a reset (unread bytes on the client side) both count.
          if (r == 0 || (r < 0 && !stop_.load())) hangEnded_.fetch_add(1);
          // Ends the script, so steps placed after kHang do not run.
          ok = false;
          break;
        }
      }
    }
    ::close(c);
  }
}

}  // namespace velk::test
