#pragma once
// A transfer that stays live: a client that keeps uploading through a SOCKS5 listener to a
// server that takes a fixed number of bytes and then stops reading, so the relay in between is
// left blocked on a write with the connection open.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_socket.hpp"

namespace velk::test {

/// Accepts one connection on 127.0.0.1 and reads exactly `limit` bytes from it, then holds it
/// open without reading until released; released, it reads on to the end of the stream.
class StalledSink {
 public:
  explicit StalledSink(int64_t limit) : limit_(limit) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(lfd_, 4);
    (void)::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~StalledSink() {
    stop_ = true;
    th_.join();
    if (cfd_ >= 0) ::close(cfd_);
    ::close(lfd_);
  }
  StalledSink(const StalledSink&) = delete;
  StalledSink& operator=(const StalledSink&) = delete;

  uint16_t Port() const { return port_; }
  int64_t Received() const { return received_.load(); }
  bool Full() const { return received_.load() >= limit_.load(); }
  /// Bytes waiting in the receive queue (0 before the connection is accepted).
  int64_t Queued() const {
    int n = 0;
    const int fd = cfd_.load();
    return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
  }
  /// Reads on to the end of the stream; every byte that reached the sink, once it has ended.
  void Release() { limit_ = INT64_MAX; }
  bool Ended() const { return ended_.load(); }

 private:
  void run() {
    pollfd p{lfd_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 20) <= 0) {
    }
    if (stop_) return;
    const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    cfd_ = fd;
    std::vector<char> buf(64 * 1024);
    pollfd c{fd, POLLIN, 0};
    while (!stop_) {
      const int64_t room = limit_.load() - received_.load();
      if (room <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (::poll(&c, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(room, buf.size())), 0);
      if (n <= 0) break;
      received_ += n;
    }
    ended_ = true;
  }

  std::atomic<int64_t> limit_;
  int lfd_ = -1;
  std::atomic<int> cfd_{-1};
  uint16_t port_ = 0;
  std::atomic<int64_t> received_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread th_;
};

/// Waits until the sink has taken its bytes and its receive queue has stopped growing, so the
/// sender in front of it is blocked.
inline bool WaitStalled(const StalledSink& sink) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 20s;
  int64_t last = -1;
  int same = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    if (!sink.Full()) continue;
    const int64_t q = sink.Queued();
    same = q == last ? same + 1 : 0;
    last = q;
    if (same >= 4) return true;
  }
  return false;
}

/// Opens a SOCKS5 CONNECT to 127.0.0.1:`target` through the listener on 127.0.0.1:`proxy` and
/// uploads zeros until destroyed. Connected() says whether the proxy accepted the request.
class Uploader {
 public:
  Uploader(uint16_t proxy, uint16_t target) {
    fd_ = ConnectLoopback(proxy);
    if (fd_ < 0) return;
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req.push_back(static_cast<char>(target >> 8));
    req.push_back(static_cast<char>(target & 0xFF));
    char rep[12];
    if (!SendAll(fd_, req) || !RecvAll(fd_, rep, sizeof rep) || rep[1] != 0 || rep[3] != 0) {
      return;
    }
    connected_ = true;
    th_ = std::thread([this] { run(); });
  }
  ~Uploader() {
    stop_ = true;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  bool Connected() const { return connected_; }

 private:
  void run() {
    const std::vector<char> chunk(64 * 1024, 0);
    pollfd p{fd_, POLLOUT, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
          errno != EAGAIN && errno != EWOULDBLOCK) {
        return;
      }
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace velk::test
