// Linux: the client's socket inode comes from NETLINK_SOCK_DIAG (an exact 4-tuple lookup that
// costs about a microsecond; /proc/net/tcp is the fallback), and the inode's owner from a shared
// snapshot of /proc/<pid>/fd, which is far too slow (milliseconds) to scan per connection.

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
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
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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

// Inode of the TCP socket src -> dst, or 0.
uint64_t sockDiagInode(const IP& src, uint16_t sport, const IP& dst, uint16_t dport) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return 0;
  const bool v4 = src.Is4() && dst.Is4();
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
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
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return 0;
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n <= 0) return 0;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
       h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return 0;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return 0;
    auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    return m->idiag_inode;
  }
  return 0;
}

// /proc/net/tcp{,6} fallback: the row whose local end is src:sport and remote end dst:dport.
uint64_t procNetInode(const IP& src, uint16_t sport, const IP& dst, uint16_t dport) {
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
    if (l == local && r == remote) return std::strtoull(inode.c_str(), nullptr, 10);
  }
  return 0;
}

// Socket inode -> PID for every process we can read.
bool scanSocketOwners(OwnerCache::Snapshot& out) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  char path[64];
  char link[64];
  while (dirent* e = ::readdir(proc)) {
    if (!AllDigits(e->d_name)) continue;
    const auto pid = static_cast<uint32_t>(std::strtoul(e->d_name, nullptr, 10));
    std::snprintf(path, sizeof path, "/proc/%s/fd", e->d_name);
    DIR* fds = ::opendir(path);
    if (fds == nullptr) continue;
    const int dfd = ::dirfd(fds);
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link - 1);
      if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) continue;
      link[n] = '\0';
      out.emplace(std::strtoull(link + 8, nullptr, 10), pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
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
    bool found = false;
    for (int pass = 0; pass < 3 && !found; ++pass) {
      for (int fd : fds_) {
        const uint64_t last = seen[static_cast<size_t>(fd)];
        const bool take = pass == 0 ? last == inode : pass == 1 ? last == 0 : last != 0 && last != inode;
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
  Owner PIDForRemote(const IP& remoteIP, uint16_t remotePort, const IP& localIP,
                     uint16_t localPort) override {
    if (remotePort == 0) return {};
    uint64_t inode = sockDiagInode(remoteIP, remotePort, localIP, localPort);
    if (inode == 0) inode = procNetInode(remoteIP, remotePort, localIP, localPort);
    if (inode == 0) return {};
    const uint32_t pid = owners_.Lookup(inode);
    if (pid == 0) return {};
    return {pid, processNameOf(pid)};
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

 private:
  // The check runs under the cache's lock, which also guards its memory.
  OwnerCache owners_{scanSocketOwners, OwnerCache::Clock::now,
                     [check = std::make_shared<SocketOwnerCheck>()](uint32_t pid, uint64_t inode) {
                       return (*check)(pid, inode);
                     }};
};

}  // namespace

std::unique_ptr<ProcessInfo> NewProcessInfo() { return std::make_unique<LinuxProcessInfo>(); }

}  // namespace velk::platform
