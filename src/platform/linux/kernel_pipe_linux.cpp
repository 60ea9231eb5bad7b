#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel_pipe.hpp"

namespace velk::platform {
namespace {

// A large pipe moves a bulk transfer in a quarter of the splices and wake-ups of a default one
// (about half the CPU per relayed byte). The kernel charges a pipe's full size to its user, and
// past the user's soft limit every new pipe of the user's programs shrinks to a page or two: so
// only a bounded share of our pipes is large, the rest keep the default size.
constexpr size_t kLargePipe = 1 << 20;
constexpr size_t kLargePipes = 16;  // 16 MiB of the (default) 64 MiB per-user soft limit

class LargePipes {
 public:
  bool Take() {
    size_t n = used_.load(std::memory_order_relaxed);
    while (n < kLargePipes) {
      if (used_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void Give() { used_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> used_{0};
};

LargePipes& largePipes() {
  static LargePipes pipes;
  return pipes;
}

class SplicePipe final : public KernelPipe {
 public:
  SplicePipe(int r, int w, size_t cap, bool large) : r_(r), w_(w), cap_(cap), large_(large) {}
  ~SplicePipe() override {
    ::close(r_);
    ::close(w_);
    if (large_) largePipes().Give();
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  PipeIO Fill(int fd, size_t max) override {
    PipeIO io;
    const size_t room = cap_ - buffered_;
    if (room == 0) return io;
    const ssize_t n = ::splice(fd, nullptr, w_, nullptr, std::min(max, room),
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      io.n = static_cast<size_t>(n);
      buffered_ += io.n;
    } else if (n == 0) {
      io.eof = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      io.wouldBlock = true;
    } else {
      io.error = errno;
    }
    return io;
  }

  // splice() into a socket the peer has reset raises SIGPIPE (it takes no MSG_NOSIGNAL): the
  // programs ignore that signal (IgnoreSIGPIPE), so it arrives here as EPIPE.
  PipeIO Drain(int fd) override {
    PipeIO io;
    while (buffered_ > 0) {
      const ssize_t n =
          ::splice(r_, nullptr, fd, nullptr, buffered_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        io.n += static_cast<size_t>(n);
        buffered_ -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        io.wouldBlock = true;
      } else {
        io.error = n < 0 ? errno : EPIPE;
      }
      break;
    }
    return io;
  }

  size_t Buffered() const override { return buffered_; }
  size_t Capacity() const override { return cap_; }

 private:
  int r_;
  int w_;
  size_t cap_;
  bool large_;
  size_t buffered_ = 0;
};

// Pipes are cheap to keep and cost two syscalls to make; idle ones are reused. Each thread keeps
// its own, so relays on different io threads never meet on a lock; the process as a whole holds
// at most kMaxIdle idle pipes (descriptors are a shared, bounded resource).
constexpr size_t kMaxIdle = 64;

class ThreadPipes;

// Every thread's pool, so any thread can trim them all.
struct PipePools {
  std::mutex mu;
  std::vector<ThreadPipes*> all;
  std::atomic<size_t> idle{0};
};

std::shared_ptr<PipePools> pipePools() {
  static const auto pools = std::make_shared<PipePools>();
  return pools;
}

class ThreadPipes {
 public:
  // The registry is shared, not static: a thread ending after static destruction still finds it.
  ThreadPipes() : pools_(pipePools()) {
    std::lock_guard lk(pools_->mu);
    pools_->all.push_back(this);
  }
  ~ThreadPipes() {
    {
      std::lock_guard lk(pools_->mu);
      std::erase(pools_->all, this);
    }
    Trim();
  }
  ThreadPipes(const ThreadPipes&) = delete;
  ThreadPipes& operator=(const ThreadPipes&) = delete;

  std::unique_ptr<KernelPipe> Get() {
    std::unique_ptr<KernelPipe> p;
    {
      // Only a trim from another thread ever waits on this lock.
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        p = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (p) {
      pools_->idle.fetch_sub(1, std::memory_order_relaxed);
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    int cap = ::fcntl(fds[1], F_GETPIPE_SZ);
    if (cap <= 0) cap = 65536;
    bool large = largePipes().Take();
    if (large) {
      // Refused past the user's pipe limits: the pipe keeps its default size.
      if (const int got = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kLargePipe)); got > 0) {
        cap = got;
      } else {
        largePipes().Give();
        large = false;
      }
    }
    return std::make_unique<SplicePipe>(fds[0], fds[1], static_cast<size_t>(cap), large);
  }

  void Put(std::unique_ptr<KernelPipe> p) {
    if (!p || p->Buffered() != 0) return;
    if (pools_->idle.fetch_add(1, std::memory_order_relaxed) >= kMaxIdle) {
      pools_->idle.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    std::lock_guard lk(mu_);
    free_.push_back(std::move(p));
  }

  void Trim() {
    std::vector<std::unique_ptr<KernelPipe>> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(free_);
    }
    pools_->idle.fetch_sub(idle.size(), std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<PipePools> pools_;
  std::mutex mu_;
  std::vector<std::unique_ptr<KernelPipe>> free_;
};

ThreadPipes& threadPipes() {
  thread_local ThreadPipes pipes;
  return pipes;
}

}  // namespace

std::unique_ptr<KernelPipe> NewKernelPipe() { return threadPipes().Get(); }
void ReleaseKernelPipe(std::unique_ptr<KernelPipe> p) { threadPipes().Put(std::move(p)); }

void TrimKernelPipes() {
  const auto pools = pipePools();
  std::lock_guard lk(pools->mu);
  for (ThreadPipes* t : pools->all) t->Trim();
}

}  // namespace velk::platform
