#pragma once
// Real upstream peers on loopback (microsocks, dante, v2ray, tinyproxy, stunnel) and small local
// targets (TCP and UDP echo, a scripted fake proxy). Every fixture throws std::runtime_error
// with a readable reason when its program is missing or does not come up, so a test that
// needs a peer fails instead of skipping.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/line.hpp"
#include "support/process.hpp"

namespace velk::test {

/// A line of type `t` pointing at 127.0.0.1:port (or `ip`).
inline engine::LinePtr MakeLine(engine::LineType t, uint16_t port, std::string account = "",
                                std::string password = "", std::string ip = "127.0.0.1") {
  auto l = std::make_shared<engine::Line>();
  l->IP = std::move(ip);
  l->Port = std::to_string(port);
  l->Type = t;
  l->Account = std::move(account);
  l->Password = std::move(password);
  return l;
}

/// microsocks on 127.0.0.1; with a user, only user/password authentication is accepted.
class MicrosocksPeer {
 public:
  explicit MicrosocksPeer(const std::string& user = "", const std::string& pass = "");
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }

 private:
  TempDir dir_;
  Subprocess proc_;
  uint16_t port_ = 0;
};

/// Our tunnel server `velk-tunnel` (the built binary at `exe`) on 127.0.0.1 with a fresh
/// self-signed certificate for 127.0.0.1; `extraArgs` go after the serve options.
class VelkTunnelPeer {
 public:
  VelkTunnelPeer(const std::string& exe, const std::string& password,
                 const std::vector<std::string>& extraArgs = {});
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }
  const std::string& Pin() const { return pin_; }
  std::string Log() const;

 private:
  TempDir dir_;
  Subprocess proc_;
  uint16_t port_ = 0;
  std::string pin_;
};

/// dante's server on 127.0.0.1 without authentication, CONNECT and UDP ASSOCIATE allowed.
class DantePeer {
 public:
  DantePeer();
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }

 private:
  TempDir dir_;
  Subprocess proc_;
  uint16_t port_ = 0;
};

/// v2ray on 127.0.0.1 with one SOCKS5 inbound without authentication and a direct outbound.
class V2rayPeer {
 public:
  V2rayPeer();
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }

 private:
  TempDir dir_;
  Subprocess proc_;
  uint16_t port_ = 0;
};

/// tinyproxy on 127.0.0.1; with a user, Basic proxy authentication is required.
class TinyproxyPeer {
 public:
  struct Options {
    std::string user, pass;
    int maxClients = 200;
    bool logConnections = true;  // off for load runs, where the log would be the bottleneck
  };
  explicit TinyproxyPeer(const std::string& user = "", const std::string& pass = "")
      : TinyproxyPeer(Options{user, pass}) {}
  explicit TinyproxyPeer(const Options& o);
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }

 private:
  TempDir dir_;
  Subprocess proc_;
  uint16_t port_ = 0;
};

/// stunnel in server mode in front of 127.0.0.1:`backendPort`, with a fresh self-signed
/// certificate for 127.0.0.1 and localhost. It listens on every address, so it is also
/// reachable as 127.0.0.2, a name its certificate does not carry.
class StunnelPeer {
 public:
  explicit StunnelPeer(uint16_t backendPort);
  uint16_t Port() const { return port_; }
  std::string CertFile() const { return dir_.File("cert.pem"); }

 private:
  TempDir dir_;
  Subprocess proc_;
  uint16_t port_ = 0;
};

/// Echoes every TCP connection's bytes back; listens on [::] (dual stack) or 127.0.0.1.
/// One thread polls all connections, so accepting stays fast under many short connections.
class TcpEchoServer {
 public:
  explicit TcpEchoServer(bool dualStack = true);
  ~TcpEchoServer();
  uint16_t Port() const { return port_; }

 private:
  void run();

  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
  uint16_t port_ = 0;
};

/// Sends every datagram back to its sender; 127.0.0.1.
class UdpEchoServer {
 public:
  UdpEchoServer();
  ~UdpEchoServer();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
  uint16_t port_ = 0;
};

/// A fake proxy that runs a script on every accepted connection, one connection at a time.
class ScriptedPeer {
 public:
  struct Step {
    enum Kind { kExpect, kExpectUntil, kSend, kHang } kind;
    size_t n = 0;       // kExpect: bytes to read
    std::string bytes;  // kSend: bytes to write; kExpectUntil: the terminator
  };
  static Step Expect(size_t n) { return {Step::kExpect, n, {}}; }
  /// Reads until the client's bytes on this connection end with `terminator`.
  static Step ExpectUntil(std::string terminator) {
    return {Step::kExpectUntil, 0, std::move(terminator)};
  }
  static Step Send(std::string b) { return {Step::kSend, 0, std::move(b)}; }
  /// Reads until the client closes (or the peer is destroyed) without answering.
  static Step Hang() { return {Step::kHang, 0, {}}; }

  explicit ScriptedPeer(std::vector<Step> script);
  ~ScriptedPeer();
  uint16_t Port() const { return port_; }
  /// Everything the clients sent so far.
  std::string Received() const;
  /// Waits until a client closed its end while the script hung on it.
  bool WaitClientClosed(int timeoutMs = 3000) const;

 private:
  void run();

  std::vector<Step> script_;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> hangEnded_{0};
  mutable std::mutex mu_;
  std::string received_;
  std::thread th_;
  uint16_t port_ = 0;
};

}  // namespace velk::test
