#pragma once
// Pieces both load tools share: blocking loopback sockets, process memory and latency figures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace velk::bench {

using Clock = std::chrono::steady_clock;

/// A no-delay TCP connection to 127.0.0.1:port, or -1.
inline int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool readFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool writeFull(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

/// Resident memory of a process in KiB, or -1.
inline long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct RateResult {
  double perSec = 0;
  double p50us = 0;
  double p99us = 0;
  int failed = 0;
};

/// Rate and latency percentiles of the operations each worker timed over `seconds`.
inline RateResult summarize(const std::vector<std::vector<double>>& perWorker, double seconds) {
  std::vector<double> all;
  for (const auto& v : perWorker) all.insert(all.end(), v.begin(), v.end());
  RateResult r;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.perSec = static_cast<double>(all.size()) / seconds;
  r.p50us = all[all.size() / 2];
  r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

}  // namespace velk::bench
