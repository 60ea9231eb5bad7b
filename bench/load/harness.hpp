#pragma once
// Pieces both load tools share: blocking loopback sockets, the memory and CPU of process trees,
// latency figures and the tables that set VELK beside the best peer of the same run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velk::bench {

using Clock = std::chrono::steady_clock;

/// Command-line options both tools take.
struct Options {
  uint64_t mib = 512;            // bytes of each throughput test, in MiB
  int conns = 1000;              // idle connections for the memory figure
  double seconds = 3;            // length of each connection-rate test
  std::vector<std::string> only; // paths whose name holds one of these; all when empty
  bool throughput = true, rate = true, memory = true;

  bool Wants(const std::string& path) const {
    if (only.empty()) return true;
    return std::any_of(only.begin(), only.end(),
                       [&](const std::string& o) { return path.find(o) != std::string::npos; });
  }
};

inline std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

/// [--bytes MiB] [--conns N] [--seconds S] [--only NAME-PART,...]
/// [--tests throughput,rate,memory]; an unknown option throws.
inline Options parseOptions(int argc, char** argv, Options o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(k + " needs a value");
    const std::string v = argv[i + 1];
    if (k == "--bytes") {
      o.mib = std::strtoull(v.c_str(), nullptr, 10);
    } else if (k == "--conns") {
      o.conns = std::max(1, std::atoi(v.c_str()));
    } else if (k == "--seconds") {
      o.seconds = std::atof(v.c_str());
    } else if (k == "--only") {
      o.only = splitList(v);
    } else if (k == "--tests") {
      const auto t = splitList(v);
      auto has = [&](const char* n) { return std::find(t.begin(), t.end(), n) != t.end(); };
      o.throughput = has("throughput");
      o.rate = has("rate");
      o.memory = has("memory");
    } else {
      throw std::invalid_argument("unknown option " + k);
    }
  }
  return o;
}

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

/// Asks the SOCKS5 server on `fd` (no authentication) for a connection to 127.0.0.1:target.
inline bool socks5Request(int fd, uint16_t target) {
  // Greeting and request in two steps: some servers drop bytes that arrive early.
  const unsigned char hello[] = {5, 1, 0};
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8),
                               static_cast<unsigned char>(target & 0xFF)};
  unsigned char method[2];
  unsigned char rep[10];
  return writeFull(fd, hello, sizeof hello) && readFull(fd, method, sizeof method) &&
         method[1] == 0 && writeFull(fd, req, sizeof req) && readFull(fd, rep, sizeof rep) &&
         rep[1] == 0;
}

/// Asks the HTTP proxy on `fd` to CONNECT to 127.0.0.1:target; true on a 2xx answer.
inline bool httpConnectRequest(int fd, uint16_t target) {
  const std::string hostPort = "127.0.0.1:" + std::to_string(target);
  const std::string req =
      "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
  if (!writeFull(fd, req.data(), req.size())) return false;
  // The target says nothing before the client does, so whatever arrives is the answer alone.
  std::string answer;
  char buf[512];
  while (answer.size() < 4096 && answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    answer.append(buf, static_cast<size_t>(r));
  }
  return answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 9 && answer[9] == '2';
}

/// Fields 3 onward of /proc/<pid>/stat (state, ppid, ...), so that field N is [N - 3]; empty when
/// the process is gone.
inline std::vector<std::string> statFields(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(f, stat);
  // The command name may hold spaces and parentheses; the fields resume after the last ')'.
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  std::string x;
  while (rest >> x) fields.push_back(x);
  return fields;
}

/// `root` and every process below it, found through the parent pid of each /proc entry.
inline std::vector<pid_t> processTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parentOf;  // (pid, ppid)
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto f = statFields(name);
    if (f.size() < 2) continue;
    parentOf.emplace_back(static_cast<pid_t>(std::stol(name)),
                          static_cast<pid_t>(std::stol(f[1])));
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parentOf) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

/// Every process of the trees rooted at `roots`.
inline std::vector<pid_t> processTrees(const std::vector<pid_t>& roots) {
  std::vector<pid_t> all;
  for (pid_t r : roots) {
    const auto t = processTree(r);
    all.insert(all.end(), t.begin(), t.end());
  }
  return all;
}

/// Proportional memory in KiB of the trees rooted at `roots`: thread stacks and forked children
/// count, and pages the processes share are counted once between them.
inline long pssKiB(const std::vector<pid_t>& roots) {
  long sum = 0;
  for (pid_t p : processTrees(roots)) {
    std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("Pss:", 0) == 0) {
        sum += std::strtol(line.c_str() + 4, nullptr, 10);
        break;
      }
    }
  }
  return sum;
}

/// User plus system CPU seconds of the trees rooted at `roots`: every thread of the live
/// processes and the children they have reaped, so that forking servers count in full.
inline double cpuSeconds(const std::vector<pid_t>& roots) {
  long ticks = 0;
  for (pid_t p : processTrees(roots)) {
    // utime, stime, cutime and cstime are fields 14 to 17.
    const auto f = statFields(std::to_string(p));
    for (size_t i = 11; i < 15 && i < f.size(); ++i) ticks += std::atol(f[i].c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

/// A figure that was not measured.
inline constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

/// CPU the trees rooted at `roots` use from construction on, per GB (10^9 bytes) relayed.
class CpuMeter {
 public:
  explicit CpuMeter(std::vector<pid_t> roots)
      : roots_(std::move(roots)), start_(roots_.empty() ? 0 : cpuSeconds(roots_)) {}
  double PerGB(double bytes) const {
    if (roots_.empty() || bytes <= 0) return kNone;
    return (cpuSeconds(roots_) - start_) / (bytes / 1e9);
  }

 private:
  std::vector<pid_t> roots_;
  double start_;
};

/// Bytes of memory the trees rooted at `roots` hold per idle connection. `open()` makes one
/// connection and returns what keeps it open while it lives, false when it failed.
/// Allocators and thread-stack caches keep what earlier connections freed, so this is measured
/// first on processes no other path shares; a few connections beforehand take the one-time
/// set-up out of the figure.
template <typename Open>
double bytesPerIdle(const std::vector<pid_t>& roots, int n, Open open) {
  if (roots.empty() || n <= 0) return kNone;
  for (int i = 0; i < 8; ++i) {
    if (!open()) return kNone;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = pssKiB(roots);
  std::vector<decltype(open())> held;
  held.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto c = open();
    if (!c) return kNone;
    held.push_back(std::move(c));
  }
  // Servers that hand a connection to another thread or process finish that a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return static_cast<double>(pssKiB(roots) - before) * 1024.0 / n;
}

enum class Better { kHigher, kLower, kNeither };

struct Column {
  std::string label;
  int precision = 0;
  Better better = Better::kNeither;
};

/// One path's figures in the order of the columns.
struct Row {
  std::string name;
  std::vector<double> values;
};

/// Our paths are set against the peers that speak the same protocol; other paths (no proxy,
/// ceilings, roads through a line) are there for reference.
enum class Role { kOurs, kPeer, kOther };

struct Measured {
  Row row;
  Role role = Role::kOther;
  int protocol = 0;
};

inline constexpr int kNameWidth = 24;

inline int width(const Column& c) { return std::max<int>(static_cast<int>(c.label.size()), 7); }

inline void printHeader(const std::vector<Column>& cols) {
  std::printf("%-*s", kNameWidth, "path");
  for (const auto& c : cols) std::printf(" %*s", width(c), c.label.c_str());
  std::printf("\n");
}

inline void printRow(const std::vector<Column>& cols, const Row& r) {
  std::printf("%-*s", kNameWidth, r.name.c_str());
  for (size_t i = 0; i < cols.size(); ++i) {
    const double v = i < r.values.size() ? r.values[i] : kNone;
    if (std::isnan(v)) {
      std::printf(" %*s", width(cols[i]), "-");
    } else {
      std::printf(" %*.*f", width(cols[i]), cols[i].precision, v);
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

/// Sets `ours` beside the best of `peers` in every column that has a better direction: which
/// peer was best, its figure, and ours divided by it.
inline void printVersusBest(const std::vector<Column>& cols, const Row& ours,
                            const std::vector<Row>& peers) {
  std::string names;
  for (const auto& p : peers) names += (names.empty() ? "" : ", ") + p.name;
  std::printf("\n%s / best of [%s] in this run (ahead: above 1 for rates, below 1 for latency, "
              "CPU and memory)\n",
              ours.name.c_str(), names.c_str());
  if (peers.empty()) {
    std::printf("  no peer measured\n");
    return;
  }
  std::printf("  %-14s %10s  %-24s %10s %9s\n", "figure", "ours", "best peer", "", "ratio");
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].better == Better::kNeither) continue;
    const bool higher = cols[i].better == Better::kHigher;
    const Row* best = nullptr;
    for (const auto& p : peers) {
      const double v = i < p.values.size() ? p.values[i] : kNone;
      if (std::isnan(v)) continue;
      if (best == nullptr || (higher ? v > best->values[i] : v < best->values[i])) best = &p;
    }
    const double mine = i < ours.values.size() ? ours.values[i] : kNone;
    std::printf("  %-14s", cols[i].label.c_str());
    if (std::isnan(mine)) {
      std::printf(" %10s", "-");
    } else {
      std::printf(" %10.*f", cols[i].precision, mine);
    }
    if (best == nullptr) {
      std::printf("  %-24s %10s %9s\n", "-", "-", "-");
      continue;
    }
    const double theirs = best->values[i];
    std::printf("  %-24s %10.*f", best->name.c_str(), cols[i].precision, theirs);
    // A ratio to a figure at or below zero (memory that shrank, CPU under one tick) says nothing.
    if (std::isnan(mine) || theirs <= 0) {
      std::printf(" %9s\n", "-");
      continue;
    }
    const double ratio = mine / theirs;
    const bool ahead = higher ? ratio > 1 : ratio < 1;
    std::printf(" %8.2fx %s\n", ratio, ratio == 1 ? "" : ahead ? "ahead" : "behind");
  }
  std::fflush(stdout);
}

/// Every one of our paths against the best of the peers of its protocol.
inline void printComparisons(const std::vector<Column>& cols, const std::vector<Measured>& all) {
  for (const auto& ours : all) {
    if (ours.role != Role::kOurs) continue;
    std::vector<Row> peers;
    for (const auto& m : all) {
      if (m.role == Role::kPeer && m.protocol == ours.protocol) peers.push_back(m.row);
    }
    printVersusBest(cols, ours.row, peers);
  }
}

}  // namespace velk::bench
