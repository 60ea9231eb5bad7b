#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/netlink.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "common/format.hpp"
#include "common/text.hpp"
#include "platform/transparent.hpp"

extern char** environ;

namespace velk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Netfilter's original-destination queries (linux/netfilter_ipv4.h, netfilter_ipv6/ip6_tables.h),
// spelled out because those headers clash with glibc's.
constexpr int kSoOriginalDst = 80;
constexpr int kIp6tSoOriginalDst = 80;

// The controller's first line may be this long; Go's line scanner has the same limit.
constexpr size_t kMaxFirstLine = 64 * 1024;

constexpr std::string_view kErrSpawn = "启动 WFP 控制程序失败: %w";
constexpr std::string_view kErrNotReady = "WFP 控制程序未返回 READY";
constexpr std::string_view kErrEarlyExit = "WFP 控制程序提前退出: %w";
constexpr std::string_view kErrReadyTimeout = "等待 WFP 控制程序就绪超时";
constexpr std::string_view kErrStop = "停止 WFP 控制程序: %w";
constexpr std::string_view kErrKilled = "WFP 控制程序停止超时后已终止: %w";
constexpr std::string_view kErrMissingFile = "缺少 WFP 驱动包文件 %s（需 WDK 构建并受信任签名）";
constexpr std::string_view kErrCleanup = "移除 WFP 重定向规则失败: %w";
constexpr std::string_view kMsgLost = "WFP 控制程序意外退出（%s），透明接管已停止";
constexpr std::string_view kMsgLostCleaned = "，重定向规则已移除";
constexpr std::string_view kMsgLostCleanupFailed = "；移除重定向规则失败: %v";

Error errnoError(std::string_view what, int e) {
  return Error(std::string(what) + ": " + std::strerror(e));
}

// Texts like Go's os/exec: "exit status 3", "signal: killed".
std::string exitText(int status) {
  if (WIFEXITED(status)) return Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    return "signal: " + ToLower(name);
  }
  return Sprintf("wait status %d", status);
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Waits for `pid` until `deadline` (pidfd when there is one); true and its status once reaped.
bool reapBy(pid_t pid, int pidfd, Clock::time_point deadline, int& status);

// Starts argv[0] with `in` and `out` as its standard input and output (-1: /dev/null), none of
// the engine's other descriptors (they are not all close-on-exec, and the controller may run
// privileged), and default signal handling whatever the engine ignores or blocks. 0 and the
// child's pid, or the posix_spawn error.
int spawnChild(const std::vector<std::string>& argv, int in, int out, pid_t& pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Runs a cleanup program (input and output /dev/null, error ours) and waits for it, at most
// `limit`; it is killed after that.
Status runCleanup(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  pid_t pid = -1;
  const int rc = spawnChild(argv, -1, -1, pid);
  if (rc != 0) return Fail(errnoError("fork/exec " + argv[0], rc));
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int st = 0;
  if (!reapBy(pid, pidfd.fd, Clock::now() + limit, st)) {
    ::kill(pid, SIGKILL);
    reapBy(pid, pidfd.fd, Clock::time_point::max(), st);
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  return Fail(exitText(st));
}

class controllerProcess final : public RedirectController {
 public:
  controllerProcess(pid_t pid, Fd in, Fd out, ControllerLimits lim, ControllerWatch watch)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), lim_(lim), watch_(std::move(watch)) {
    pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  }
  ~controllerProcess() override { (void)Close(); }

  Status Close() override {
    std::call_once(once_, [&] { result_ = finish(); });
    return result_;
  }

  bool Running() const override { return !lost_.load() && !closed_.load(); }

  /// From "READY" on, a thread waits for the controller's end: rules without a controller send
  /// every new connection of the user to a listener nobody answers for.
  Status startWatch() {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC));
    if (wake_.fd < 0) return failStarting(errnoError("eventfd", errno));
    watcher_ = std::thread([this] { watchLoop(); });
    return {};
  }

  /// Waits for the "READY" line, the exit or the ready limit, whichever comes first.
  Status awaitReady() {
    const auto deadline = Clock::now() + lim_.ready;
    std::string buf;
    for (;;) {
      const auto left = remaining(deadline);
      if (left <= 0) {
        (void)Close();
        return Fail(std::string(kErrReadyTimeout));
      }
      std::array<pollfd, 2> fds{pollfd{out_.fd, POLLIN, 0}, pollfd{pidfd_.fd, POLLIN, 0}};
      const nfds_t n = pidfd_.fd >= 0 ? 2 : 1;
      // Without a pidfd, the exit is looked for between short polls.
      const int r = ::poll(fds.data(), n, pidfd_.fd >= 0 ? left : std::min(left, 20));
      if (r < 0 && errno != EINTR) return failStarting(errnoError("poll", errno));
      if (fds[0].revents != 0) {
        char chunk[4096];
        const ssize_t got = ::read(out_.fd, chunk, sizeof chunk);
        if (got < 0 && errno != EINTR && errno != EAGAIN) {
          return failStarting(errnoError("read controller output", errno));
        }
        if (got == 0) {
          // Output closed: usually the process is exiting, which says more.
          if (waitExit(Clock::now() + std::chrono::milliseconds(100))) return earlyExit();
          return failStarting(Error(std::string(kErrNotReady)));
        }
        if (got > 0) buf.append(chunk, static_cast<size_t>(got));
        if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
          if (nl > kMaxFirstLine) return failStarting(Error("controller output: line too long"));
          if (TrimSpace(std::string_view(buf).substr(0, nl)) == "READY") return {};
          return failStarting(Error(std::string(kErrNotReady)));
        }
        if (buf.size() > kMaxFirstLine) {
          return failStarting(Error("controller output: line too long"));
        }
        continue;
      }
      if (waitExit(Clock::now())) return earlyExit();
    }
  }

 private:
  static int remaining(Clock::time_point deadline) {
    const auto d = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(d.count(), 1 << 30)));
  }

  Status failStarting(Error e) {
    (void)Close();
    return Fail(std::move(e));
  }

  Status earlyExit() {
    Error e = Errorf(kErrEarlyExit, Error(exitText(*status_)));
    // Nothing left to stop; the handle is spent.
    std::call_once(once_, [&] { result_ = {}; });
    return Fail(std::move(e));
  }

  /// Reaps the process if it ends by `deadline`; true once it has.
  bool waitExit(Clock::time_point deadline) {
    for (;;) {
      if (status_) return true;
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        status_ = r == pid_ ? st : 0;
        return true;
      }
      const int left = remaining(deadline);
      if (left <= 0) return false;
      if (pidfd_.fd >= 0) {
        pollfd p{pidfd_.fd, POLLIN, 0};
        (void)::poll(&p, 1, left);
      } else {
        ::usleep(static_cast<useconds_t>(std::min(left, 10)) * 1000);
      }
    }
  }

  Status finish() {
    closed_ = true;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    if (watcher_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(wake_.fd, &one, sizeof one);
      if (watcher_.get_id() == std::this_thread::get_id()) {
        watcher_.detach();  // closed from the loss report itself
      } else {
        watcher_.join();
      }
    }
    if (lost_) {
      // The watch tried already; one more try before the stop reports a failure.
      if (!cleanup_) cleanup_ = cleanup();
      if (!cleanup_) return Fail(Errorf(kErrCleanup, cleanup_.error()));
      return {};
    }
    return stop();
  }

  Status cleanup() {
    if (watch_.cleanup.empty()) return {};
    return runCleanup(watch_.cleanup, lim_.ready);
  }

  void watchLoop() {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{wake_.fd, POLLIN, 0}, pollfd{pidfd_.fd, POLLIN, 0}};
      const nfds_t n = pidfd_.fd >= 0 ? 2 : 1;
      const int r = ::poll(fds.data(), n, pidfd_.fd >= 0 ? -1 : 100);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        if (!waitExit(Clock::now())) continue;
        lost_ = true;
      }
      out_.reset();
      cleanup_ = cleanup();
      std::string msg = Sprintf(kMsgLost, exitText(*status_));
      if (!cleanup_) {
        msg += Sprintf(kMsgLostCleanupFailed, cleanup_.error());
      } else if (!watch_.cleanup.empty()) {
        msg += kMsgLostCleaned;
      }
      if (watch_.onLost) watch_.onLost(msg);
      return;
    }
  }

  Status stop() {
    if (in_.fd >= 0) {
      // A controller that is gone makes this fail; that is fine.
      (void)::send(in_.fd, "S\n", 2, MSG_NOSIGNAL);
      in_.reset();
    }
    if (waitExit(Clock::now() + lim_.grace)) {
      out_.reset();
      if (WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) return {};
      // A controller that failed or was killed may have left its rules.
      (void)cleanup();
      return Fail(Errorf(kErrStop, Error(exitText(*status_))));
    }
    ::kill(pid_, SIGKILL);
    waitExit(Clock::time_point::max());
    out_.reset();
    if (WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0) return {};
    (void)cleanup();
    return Fail(Errorf(kErrKilled, Error(exitText(*status_))));
  }

  pid_t pid_;
  Fd in_;   // our end of the controller's standard input (a socket, so writes never signal)
  Fd out_;  // the read end of its standard output; only the first line is read
  Fd pidfd_;
  ControllerLimits lim_;
  ControllerWatch watch_;
  std::optional<int> status_;
  std::once_flag once_;
  Status result_;
  Fd wake_;  // tells the watch to end
  std::thread watcher_;
  std::mutex mu_;          // decides between a stop and a loss
  bool stopping_ = false;  // guarded by mu_
  std::atomic<bool> lost_{false};
  std::atomic<bool> closed_{false};
  Status cleanup_;  // the watch's cleanup; read after the watch has ended
};

bool reapBy(pid_t pid, int pidfd, Clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) {
      status = 0;
      return true;
    }
    const auto d = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int left = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(d.count(), 1 << 30)));
    if (left <= 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, left);
    } else {
      ::usleep(static_cast<useconds_t>(std::min(left, 10)) * 1000);
    }
  }
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string programDir() {
  std::array<char, 4096> buf{};
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string p(buf.data(), static_cast<size_t>(n));
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

std::string controllerPath() {
  if (const char* v = std::getenv("VELK_REDIRECT_CONTROLLER"); v != nullptr && *v != '\0') {
    return v;
  }
  const std::string dir = programDir();
  return dir.empty() ? std::string() : dir + "/" + std::string(kRedirectControllerFile);
}

// Only the system's own copy: the rules are installed with root's rights.
std::string findSystemProgram(std::string_view name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = dir + std::string(name);
    if (isExecutable(p)) return p;
  }
  return "";
}

// Setting a socket mark takes CAP_NET_ADMIN (or CAP_NET_RAW): without it every redirected
// session's dial would fail, so the redirection must not start.
Status checkCanMark() {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return Fail(errnoError("socket", errno));
  const uint32_t mark = RedirectMark();
  if (::setsockopt(s.fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Fail(errnoError("redirect: marking the engine's outbound sockets needs CAP_NET_ADMIN "
                           "or CAP_NET_RAW: setsockopt SO_MARK",
                           errno));
  }
  return {};
}

}  // namespace

RedirectComponents ProbeRedirectComponents() {
  RedirectComponents c;
  c.packetFilter = !findSystemProgram("nft").empty();
  const std::string ctl = controllerPath();
  c.controller = !ctl.empty() && isExecutable(ctl);
  Fd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER));
  c.kernelFilter = nl.fd >= 0;
  return c;
}

Result<std::unique_ptr<RedirectController>> StartControllerProcess(
    const std::vector<std::string>& argv, ControllerLimits limits, ControllerWatch watch) {
  if (argv.empty()) return Fail(Errorf(kErrSpawn, Error("no program")));
  int in[2];
  int out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return Fail(Errorf(kErrSpawn, errnoError("socketpair", errno)));
  }
  Fd inOurs(in[0]), inChild(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Errorf(kErrSpawn, errnoError("pipe", errno)));
  Fd outOurs(out[0]), outChild(out[1]);

  pid_t pid = -1;
  const int rc = spawnChild(argv, inChild.fd, outChild.fd, pid);
  if (rc != 0) return Fail(Errorf(kErrSpawn, errnoError("fork/exec " + argv[0], rc)));
  inChild.reset();
  outChild.reset();

  auto proc = std::make_unique<controllerProcess>(pid, std::move(inOurs), std::move(outOurs),
                                                  limits, std::move(watch));
  if (auto st = proc->awaitReady(); !st) return Fail(st.error());
  if (auto st = proc->startWatch(); !st) return Fail(st.error());
  return std::unique_ptr<RedirectController>(std::move(proc));
}

Result<std::unique_ptr<RedirectController>> StartRedirectController(
    uint16_t port, std::function<void(const std::string&)> onLost) {
  const std::string ctl = controllerPath();
  if (ctl.empty() || !isExecutable(ctl)) {
    return Fail(Errorf(kErrMissingFile, kRedirectControllerFile));
  }
  if (findSystemProgram("nft").empty()) return Fail(Errorf(kErrMissingFile, "nft"));
  if (auto st = checkCanMark(); !st) return Fail(st.error());
  const std::string self = std::to_string(::getpid());
  std::vector<std::string> argv{ctl,    "run",         "--port", std::to_string(port),
                                "--pid", self,         "--parent-pid", self,
                                "--mark", std::to_string(RedirectMark())};
  if (::geteuid() != 0) {
    // The rules need root's rights: pkexec asks the administrator for this one run.
    const std::string pkexec = findSystemProgram("pkexec");
    if (pkexec.empty()) {
      return Fail("redirect: installing the redirect rules needs root or pkexec");
    }
    argv.insert(argv.begin(), pkexec);
  }
  ControllerWatch watch;
  watch.onLost = std::move(onLost);
  // Without root the controller's keeper removes the rules: asking for the administrator's
  // password again, in the middle of the user's work, is not ours to do.
  if (::geteuid() == 0) {
    watch.cleanup = {ctl, "clean", "--pid", self, "--uid", std::to_string(::geteuid())};
  }
  return StartControllerProcess(argv, {}, std::move(watch));
}

Result<std::pair<IP, uint16_t>> OriginalDestination(int fd, bool v6) {
  if (v6) {
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    if (::getsockopt(fd, SOL_IPV6, kIp6tSoOriginalDst, &sa, &len) != 0) {
      return Fail(errnoError("getsockopt IP6T_SO_ORIGINAL_DST", errno));
    }
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &sa.sin6_addr, 16);
    return std::make_pair(IP::FromV6(b), ntohs(sa.sin6_port));
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockopt(fd, SOL_IP, kSoOriginalDst, &sa, &len) != 0) {
    return Fail(errnoError("getsockopt SO_ORIGINAL_DST", errno));
  }
  std::array<uint8_t, 4> b{};
  std::memcpy(b.data(), &sa.sin_addr, 4);
  return std::make_pair(IP::FromV4(b), ntohs(sa.sin_port));
}

}  // namespace velk::platform
