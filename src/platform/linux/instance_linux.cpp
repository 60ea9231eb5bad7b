/*
 * Decides by a non-blocking file lock whether this process is the running instance, and uses a
 * Unix socket beside it to pass later launches on. The winner keeps the lock descriptor and serves
 * the socket on its own thread; a loser connects, sends a greeting and waits for the answer. The
 * lock alone decides: if the socket cannot be set up, the instance still runs, and later launches
 * simply get no acknowledgement.
 */
#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/format.hpp"

namespace velk::platform {

namespace fs = std::filesystem;

namespace {

// What a later launch says, and what the running instance answers once it has acted on it.
constexpr std::string_view kHello = "second-launch\n";
// Compared whole, newline included, so a reply cut short does not count as an acknowledgement.
constexpr std::string_view kAck = "ok\n";
// The running instance may still be between taking the lock and listening.
constexpr auto kConnectPatience = std::chrono::seconds(3);
// Applies to each read and send. The running instance serves one connection at a time, so a silent
// client would otherwise block the launches behind it.
constexpr int kIoTimeoutSec = 5;

bool fillAddr(const fs::path& p, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  const std::string s = p.string();
  // One byte must remain for the terminating zero left by memset: with a 108-byte sun_path, the
  // longest accepted path is 107 bytes.
  if (s.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, s.data(), s.size());
  return true;
}

void setTimeouts(int fd) {
  timeval tv{kIoTimeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

/// Reads up to and including '\n' (at most 64 bytes).
std::string readLine(int fd) {
  std::string got;
  char c = 0;
  while (got.size() < 64) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of stream, a timeout and an error all end the line; callers notice because the partial
    // text fails their comparison.
    if (n <= 0) break;
    got.push_back(c);
    if (c == '\n') break;
  }
  return got;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class linuxInstanceLock final : public InstanceLock {
 public:
  linuxInstanceLock(int lockFd, fs::path sock, std::function<void()> cb)
      : lockFd_(lockFd), sock_(std::move(sock)), cb_(std::move(cb)) {
    listen();
  }

  // The thread is woken and joined before any descriptor closes, because it polls both of them.
  // The lock goes last, so no new instance can create its socket before this one's is unlinked.
  ~linuxInstanceLock() override {
    if (th_.joinable()) {
      uint64_t one = 1;
      (void)!::write(wakeFd_, &one, sizeof one);
      th_.join();
    }
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      ::unlink(sock_.c_str());  // still ours: the lock is held until the line below
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    ::close(lockFd_);
  }

 private:
  void listen() {
    sockaddr_un sa{};
    if (!fillAddr(sock_, sa)) return;  // path too long: no hand-over channel
    // Holding the lock makes any socket file left here a leftover of a dead instance.
    ::unlink(sock_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return;
    }
    ::chmod(sock_.c_str(), 0600);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
      ::close(fd);
      ::unlink(sock_.c_str());
      return;
    }
    // Set only once everything has succeeded, as the destructor closes and unlinks only when
    // listenFd_ is valid. The thread starts last because it reads both descriptors.
    listenFd_ = fd;
    th_ = std::thread([this] { run(); });
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so shutdown wins over launches still queued.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      setTimeouts(c);
      if (readLine(c) == kHello) {
        // Runs on this thread, which the destructor joins: the callback must not destroy the lock,
        // and destruction waits for it to return.
        if (cb_) cb_();
        (void)writeAll(c, kAck);
      }
      ::close(c);
    }
  }

  int lockFd_;
  fs::path sock_;
  std::function<void()> cb_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread th_;
};

/// Tells the running instance about this launch; true once it acknowledged.
bool handOver(const fs::path& sock) {
  sockaddr_un sa{};
  if (!fillAddr(sock, sa)) return false;
  const auto until = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      setTimeouts(fd);
      bool ok = writeAll(fd, kHello) && readLine(fd) == kAck;
      ::close(fd);
      return ok;
    }
    ::close(fd);
    // Any connect failure is retried every 50 ms, so about 60 attempts fit into the 3 seconds.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<InstanceClaim> ClaimSingleInstance(const fs::path& dir, std::string_view id,
                                          std::function<void()> onSecondLaunch) {
  std::error_code ec;
  // The error is not checked here; if the folder is unusable, the open below fails and reports it.
  fs::create_directories(dir, ec);
  const fs::path lockPath = dir / (std::string(id) + ".lock");
  const fs::path sockPath = dir / (std::string(id) + ".sock");
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Sprintf("instance lock %s: %s", lockPath.string(), std::strerror(errno)));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return Fail(Sprintf("instance lock %s: %s", lockPath.string(), std::strerror(err)));
    }
    InstanceClaim claim;
    // When no acknowledgement comes, the claim has neither a lock nor handedOver set, and callers
    // must handle that third outcome.
    claim.handedOver = handOver(sockPath);
    return claim;
  }
  // The holder's PID, for people looking at the file; the lock itself is what counts.
  if (::ftruncate(fd, 0) == 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  }
  InstanceClaim claim;
  // The lock object now owns fd and closes it on destruction, which releases the flock.
  claim.lock = std::make_unique<linuxInstanceLock>(fd, sockPath, std::move(onSecondLaunch));
  return claim;
}

}  // namespace velk::platform
