/*
 * Starts child processes with posix_spawn, waits for a process given only its pid, and finds the
 * running executable's path. Spawn gives the new pid and the read end of an optional stdout pipe
 * to a linuxChild, whose detached thread reaps the child and publishes the result in a
 * mutex-guarded state that the other methods read. OpenProcess serves processes that need not be
 * our children, through a pidfd that polls readable on exit.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/files.hpp"
#include "common/format.hpp"

extern char** environ;

namespace velk::platform {

namespace {

using namespace std::chrono_literals;

class linuxChild final : public ChildProcess {
 public:
  linuxChild(pid_t pid, int out) : pid_(pid), out_(out), st_(std::make_shared<state>()) {
    // The reaper owns a share of the state: it may outlive this object, never the process.
    std::thread([pid, st = st_] {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      std::lock_guard lk(st->mu);
      st->exited = true;
      // Only a normal exit has a code: exit(3) gives 3, while death by SIGKILL or a failed waitpid
      // gives -1.
      st->code = (r == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
      st->cv.notify_all();
    }).detach();
  }
  ~linuxChild() override {
    if (out_ >= 0) ::close(out_);
  }
  int PID() const override { return pid_; }
  bool Wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lk(st_->mu);
    return st_->cv.wait_for(lk, timeout, [this] { return st_->exited; });
  }
  bool Exited() override {
    std::lock_guard lk(st_->mu);
    return st_->exited;
  }
  int ExitCode() override {
    std::lock_guard lk(st_->mu);
    return st_->exited ? st_->code : -1;
  }
  void Kill() override {
    // A reaped child's pid may already belong to another process, so a child recorded as exited
    // gets no signal.
    if (Exited()) return;
    ::kill(pid_, SIGKILL);
    // Gives the reaper time to record the death; the result is ignored, so Exited() can still be
    // false afterwards.
    Wait(10s);
  }
  int StdoutFD() const override { return out_; }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool exited = false;
    int code = -1;
  };
  pid_t pid_;
  int out_;
  std::shared_ptr<state> st_;
};

// pidfd gives a wait that cannot mistake a reused pid for the old process.
class pidfdWaiter final : public ProcessWaiter {
 public:
  explicit pidfdWaiter(int fd) : fd_(fd) {}
  ~pidfdWaiter() override { ::close(fd_); }
  Status Wait(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Fail(Error(ErrnoText(errno)));
    if (r == 0) {
      // Whole seconds are split for the message: 90500 ms becomes 90 s, shown as 1m30s.
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return Fail(Error(Sprintf("旧进程在 %dm%ds 内没有退出", s / 60, s % 60)));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<ChildProcess>> Spawn(const SpawnOptions& opt) {
  int pipefd[2] = {-1, -1};
  if (opt.captureStdout && ::pipe2(pipefd, O_CLOEXEC) != 0) return Fail(Error(ErrnoText(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Must come before the closefrom action, which closes the pipe's own descriptor in the child;
  // the copy on descriptor 1 survives and has no close-on-exec flag.
  if (opt.captureStdout) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  if (!opt.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.dir.c_str());
  // Sockets are opened without close-on-exec: the child must not keep our listeners bound.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (opt.newGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group numbered by its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // The launcher may block signals it waits for; the child starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> argv;
  // The pointers borrow from opt, which outlives the spawn call; argv[0] is the path and a null
  // ends the list.
  argv.push_back(const_cast<char*>(opt.path.c_str()));
  for (const auto& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, opt.path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent held this write end, a reader of the pipe would never see end of file.
  if (opt.captureStdout) ::close(pipefd[1]);
  if (err != 0) {
    if (opt.captureStdout) ::close(pipefd[0]);
    return Fail(Error(Sprintf("fork/exec %s: %s", opt.path, ErrnoText(err))));
  }
  return std::unique_ptr<ChildProcess>(std::make_unique<linuxChild>(pid, pipefd[0]));
}

Result<std::unique_ptr<ProcessWaiter>> OpenProcess(int pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    // Success with a null pointer means that the process is already gone, so there is nothing to
    // wait for.
    if (errno == ESRCH) return std::unique_ptr<ProcessWaiter>();
    return Fail(Error(ErrnoText(errno)));
  }
  return std::unique_ptr<ProcessWaiter>(std::make_unique<pidfdWaiter>(fd));
}

Result<std::string> SelfExePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error(ec.message()));
  return p.string();
}

}  // namespace velk::platform
