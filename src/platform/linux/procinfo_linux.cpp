// Linux: the client's socket inode and user come from NETLINK_SOCK_DIAG (an exact 4-tuple lookup
// that costs about a microsecond; /proc/net/tcp is the fallback), and the inode's owner from a
// shared snapshot of /proc/<pid>/fd, which is far too slow (milliseconds) to scan per connection.

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "platform/owner_table.hpp"
#include "platform/procinfo.hpp"

namespace velk::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

void fillAddr(const IP& ip, bool v4, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (v4) {
    auto b = ip.V4();
    std::memcpy(out, b.data(), 4);
  } else {
    std::memcpy(out, ip.V16().data(), 16);
  }
}

// A client's socket: its inode (0 when there is none) and the user that opened it.
struct SocketId {
  uint64_t inode = 0;
  uint32_t uid = 0;
};

// A NETLINK_SOCK_DIAG socket kept by one thread: the kernel answers a request inside sendto, so
// one socket serves its thread's lookups in turn and opening one per lookup is wasted work.
class DiagSocket {
 public:
  bool Open() {
    if (fd_.get() < 0) fd_ = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    return fd_.get() >= 0;
  }

  // The TCP socket src -> dst; nothing when sock_diag itself failed (then only /proc/net/tcp
  // can tell).
  std::optional<SocketId> Find(const IP& src, uint16_t sport, const IP& dst, uint16_t dport) {
    if (!Open()) return std::nullopt;
    const bool v4 = src.Is4() && dst.Is4();
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = v4 ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(sport);
    msg.req.id.idiag_dport = htons(dport);
    fillAddr(src, v4, msg.req.id.idiag_src);
    fillAddr(dst, v4, msg.req.id.idiag_dst);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) <
        0) {
      fd_ = Fd(-1);
      return std::nullopt;
    }
    // The answer is queued by now; anything older (an answer left by an earlier failure) is
    // recognised by its sequence number and skipped.
    for (;;) {
      alignas(nlmsghdr) char buf[8192];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) fd_ = Fd(-1);
        return std::nullopt;
      }
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          // ENOENT: no such socket (the client already left). Anything else: no sock_diag.
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) {
            return SocketId{};
          }
          return std::nullopt;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
          return std::nullopt;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        return SocketId{m->idiag_inode, m->idiag_uid};
      }
    }
  }

 private:
  Fd fd_{-1};
  uint32_t seq_ = 0;
};

DiagSocket& threadDiagSocket() {
  thread_local DiagSocket sock;
  return sock;
}

std::optional<SocketId> sockDiagFind(const IP& src, uint16_t sport, const IP& dst,
                                     uint16_t dport) {
  return threadDiagSocket().Find(src, sport, dst, dport);
}

// /proc/net/tcp{,6} fallback: the row whose local end is src:sport and remote end dst:dport.
SocketId procNetFind(const IP& src, uint16_t sport, const IP& dst, uint16_t dport) {
  auto hexAddr = [](const IP& ip, bool v4, uint16_t port) {
    char out[64];
    if (v4) {
      auto b = ip.V4();
      std::snprintf(out, sizeof out, "%02X%02X%02X%02X:%04X", b[3], b[2], b[1], b[0], port);
    } else {
      // Four host-order 32-bit words, each printed as hex.
      const auto& b = ip.V16();
      std::string s;
      for (int w = 0; w < 4; ++w) {
        char part[9];
        std::snprintf(part, sizeof part, "%02X%02X%02X%02X", b[w * 4 + 3], b[w * 4 + 2],
                      b[w * 4 + 1], b[w * 4]);
        s += part;
      }
      std::snprintf(out, sizeof out, "%s:%04X", s.c_str(), port);
    }
    return std::string(out);
  };
  const bool v4 = src.Is4() && dst.Is4();
  const std::string local = hexAddr(src, v4, sport);
  const std::string remote = hexAddr(dst, v4, dport);
  std::ifstream f(v4 ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, l, r, st, queues, tr, retr, uid, timeout, inode;
    in >> sl >> l >> r >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    if (l == local && r == remote) {
      return {std::strtoull(inode.c_str(), nullptr, 10),
              static_cast<uint32_t>(std::strtoul(uid.c_str(), nullptr, 10))};
    }
  }
  return {};
}

// The user a process's new sockets belong to (its file-system uid), from /proc/<pid>/status,
// which anyone may read.
std::optional<uint32_t> fsUidOf(int procFd, const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/status", pid);
  Fd fd(::openat(procFd, path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char buf[2048];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* uid = std::strstr(buf, "\nUid:");
  unsigned long ids[4];
  if (uid == nullptr ||
      std::sscanf(uid + 5, "%lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(ids[3]);
}

// Socket inode -> PID for every process we can read, and the users none of whose processes we
// can read (another user's, as an unprivileged program sees them).
bool scanSocketOwners(OwnerCache::Scan& out) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  std::unordered_set<uint32_t> seen;
  char path[64];
  char link[64];
  while (dirent* e = ::readdir(proc)) {
    if (!AllDigits(e->d_name)) continue;
    const auto pid = static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10));
    std::snprintf(path, sizeof path, "/proc/%s/fd", e->d_name);
    DIR* fds = ::opendir(path);
    if (fds == nullptr && errno != EACCES) continue;  // gone
    // A process that changed its user (a service dropping root) is not dumpable: its directory
    // then opens, but its links do not.
    bool readable = fds != nullptr;
    if (fds != nullptr) {
      const int dfd = ::dirfd(fds);
      while (dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link - 1);
        if (n < 0 && errno == EACCES) {
          readable = false;
          break;
        }
        if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) continue;
        link[n] = '\0';
        out.owners.emplace(std::strtoull(link + 8, nullptr, 10), pid);
      }
      // The directory's owner is the process's user (a dumpable one, as readable ones are).
      struct stat st {};
      if (readable && ::fstat(dfd, &st) == 0) seen.insert(st.st_uid);
      ::closedir(fds);
    }
    if (!readable) {
      if (auto uid = fsUidOf(::dirfd(proc), e->d_name)) out.hiddenGroups.insert(*uid);
    }
  }
  ::closedir(proc);
  for (uint32_t uid : seen) out.hiddenGroups.erase(uid);
  return true;
}

// Whether a process holds a given socket: a scan of its descriptors that remembers what each
// descriptor held, so a burst of connections costs about one link read per socket. The order:
// a descriptor last seen holding this very socket (one read to confirm), then descriptors never
// read, then the rest lowest first (the kernel reuses the lowest free number).
class SocketOwnerCheck {
 public:
  bool operator()(uint32_t pid, uint64_t inode) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/fd", pid);
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return false;
    fds_.clear();
    while (dirent* f = ::readdir(dir)) {
      if (f->d_name[0] == '.') continue;
      fds_.push_back(std::atoi(f->d_name));
    }
    std::sort(fds_.begin(), fds_.end());
    if (held_.size() > 64 && !held_.contains(pid)) held_.clear();
    // Forget descriptors that have gone.
    std::vector<uint64_t>& before = held_[pid];
    std::vector<uint64_t> held(fds_.empty() ? 0 : static_cast<size_t>(fds_.back()) + 1, 0);
    for (int fd : fds_) {
      const auto i = static_cast<size_t>(fd);
      if (i < before.size()) held[i] = before[i];
    }
    const int dfd = ::dirfd(dir);
    auto holds = [&](int fd) {
      char name[16];
      char link[64];
      std::snprintf(name, sizeof name, "%d", fd);
      const ssize_t n = ::readlinkat(dfd, name, link, sizeof link - 1);
      uint64_t got = kNotSocket;
      if (n > 9 && std::memcmp(link, "socket:[", 8) == 0) {
        link[n] = '\0';
        got = std::strtoull(link + 8, nullptr, 10);
      }
      held[static_cast<size_t>(fd)] = got;
      return got == inode;
    };
    const std::vector<uint64_t> seen = held;
    // Most likely first: the socket seen before, descriptors not seen yet, descriptors that held
    // another socket (a program reuses the numbers of the connections it closes), and last those
    // that held something else.
    auto passOf = [&](uint64_t last) {
      if (last == inode) return 0;
      if (last == 0) return 1;
      return last == kNotSocket ? 3 : 2;
    };
    bool found = false;
    for (int pass = 0; pass < 4 && !found; ++pass) {
      for (int fd : fds_) {
        const bool take = passOf(seen[static_cast<size_t>(fd)]) == pass;
        if (take && holds(fd)) {
          found = true;
          break;
        }
      }
    }
    before = std::move(held);
    ::closedir(dir);
    return found;
  }

 private:
  static constexpr uint64_t kNotSocket = ~uint64_t{0};
  std::vector<int> fds_;
  std::unordered_map<uint32_t, std::vector<uint64_t>> held_;
};

std::string readSmallFile(const std::string& path, size_t limit) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::string s(limit, '\0');
  f.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

class LinuxProcessInfo final : public ProcessInfo {
 public:
  OwnerAttempt TryPIDForRemote(const IP& remoteIP, uint16_t remotePort, const IP& localIP,
                               uint16_t localPort,
                               std::chrono::steady_clock::time_point since) override {
    return lookup(remoteIP, remotePort, localIP, localPort, since, OwnerCache::Mode::kFull);
  }

  OwnerAttempt QuickPIDForRemote(const IP& remoteIP, uint16_t remotePort, const IP& localIP,
                                 uint16_t localPort,
                                 std::chrono::steady_clock::time_point since) override {
    return lookup(remoteIP, remotePort, localIP, localPort, since, OwnerCache::Mode::kQuick);
  }

  std::string processNameOf(uint32_t pid) override {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof buf - 1);
    if (n > 0) {
      std::string exe(buf, static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
      size_t slash = exe.rfind('/');
      std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
      if (!name.empty()) return name;
    }
    // Kernel threads and processes of other users (without privileges) have no readable exe.
    std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
    std::string comm = readSmallFile(path, 64);
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return comm;
  }

  std::string commandLineOf(uint32_t pid) override {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
    std::string s = readSmallFile(path, 32768);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    for (char& c : s) {
      if (c == '\0') c = ' ';
    }
    return s;
  }

  DriverProbe DetectDriver() override { return {}; }

  void PrepareThread() override { (void)threadDiagSocket().Open(); }

 private:
  OwnerAttempt lookup(const IP& remoteIP, uint16_t remotePort, const IP& localIP,
                      uint16_t localPort, std::chrono::steady_clock::time_point since,
                      OwnerCache::Mode mode) {
    if (remotePort == 0) return {};
    // /proc/net/tcp costs milliseconds (the table holds every TIME_WAIT entry): only without
    // sock_diag, and never on the quick path.
    const auto diag = sockDiagFind(remoteIP, remotePort, localIP, localPort);
    if (!diag && mode == OwnerCache::Mode::kQuick) return {{}, {}, true};
    const SocketId sock = diag ? *diag : procNetFind(remoteIP, remotePort, localIP, localPort);
    if (sock.inode == 0) return {};
    const auto found = owners_.TryLookup(sock.inode, since, sock.uid, mode);
    if (found.needsQuery) return {{}, {}, true};
    if (found.pid == 0) return {{0, {}, sock.uid}, found.retryAt};
    return {{found.pid, processNameOf(found.pid), sock.uid}, {}};
  }

  // The check runs under the cache's lock, which also guards its memory.
  OwnerCache owners_{scanSocketOwners, OwnerCache::Clock::now,
                     [check = std::make_shared<SocketOwnerCheck>()](uint32_t pid, uint64_t inode) {
                       return (*check)(pid, inode);
                     }};
};

}  // namespace

uint32_t CurrentUID() { return static_cast<uint32_t>(::geteuid()); }

std::unique_ptr<ProcessInfo> NewProcessInfo() { return std::make_unique<LinuxProcessInfo>(); }

}  // namespace velk::platform
