#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_pipe.hpp"

namespace velk::platform {
namespace {

int pipeFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("pipe:")) ++n;
  }
  return n;
}

// Each thread pools its own idle pipes, yet the process holds at most 64 of them, any thread
// can close them all, and a thread that ends closes its own.
TEST(KernelPipes, IdleCapIsProcessWideAndTrimReachesEveryThread) {
  TrimKernelPipes();
  const int before = pipeFds();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  std::latch released(kThreads);
  std::latch checked(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<KernelPipe>> pipes;
      for (int i = 0; i < kPerThread; ++i) {
        auto p = NewKernelPipe();
        EXPECT_NE(p, nullptr);
        pipes.push_back(std::move(p));
      }
      for (auto& p : pipes) ReleaseKernelPipe(std::move(p));
      released.count_down();
      checked.wait();  // stay alive: a thread's pool goes with it
    });
  }
  released.wait();
  EXPECT_EQ(pipeFds() - before, 2 * 64);  // two descriptors a pipe
  TrimKernelPipes();
  EXPECT_EQ(pipeFds(), before);
  checked.count_down();
  for (auto& t : threads) t.join();

  std::thread([] { ReleaseKernelPipe(NewKernelPipe()); }).join();
  EXPECT_EQ(pipeFds(), before);
}

// A pipe given back on another thread is reused there; one still holding bytes is not kept.
TEST(KernelPipes, ReleasedOnAnotherThreadOrFullIsHandled) {
  TrimKernelPipes();
  const int before = pipeFds();
  auto p = NewKernelPipe();
  ASSERT_NE(p, nullptr);
  KernelPipe* raw = p.get();
  std::thread([&] {
    ReleaseKernelPipe(std::move(p));
    auto again = NewKernelPipe();
    EXPECT_EQ(again.get(), raw);
    ReleaseKernelPipe(std::move(again));
  }).join();
  EXPECT_EQ(pipeFds(), before);  // that thread's pool ended with it

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto full = NewKernelPipe();
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ASSERT_EQ(full->Fill(fds[0], 3).n, 3u);
  ReleaseKernelPipe(std::move(full));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(pipeFds(), before);
}

// Only a bounded number of pipes is made large (the kernel charges their full size to the
// user); the rest keep the default size, and a closed large pipe frees its place.
TEST(KernelPipes, FewPipesAreLarge) {
  TrimKernelPipes();
  auto count = [](const std::vector<std::unique_ptr<KernelPipe>>& ps) {
    size_t large = 0;
    for (const auto& p : ps) large += p->Capacity() > 65536 ? 1 : 0;
    return large;
  };
  std::vector<std::unique_ptr<KernelPipe>> pipes;
  for (int i = 0; i < 24; ++i) pipes.push_back(NewKernelPipe());
  const size_t large = count(pipes);
  if (large == 0) GTEST_SKIP() << "this user may not enlarge pipes (fs.pipe-max-size or limits)";
  EXPECT_EQ(large, 16u);
  for (auto& p : pipes) {
    if (p->Capacity() > 65536) {
      p.reset();
      break;
    }
  }
  pipes.push_back(NewKernelPipe());
  EXPECT_GT(pipes.back()->Capacity(), 65536u);
  pipes.clear();
  TrimKernelPipes();
}

}  // namespace
}  // namespace velk::platform
