#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "common/taskgroup.hpp"

namespace velk {
namespace {

// Every task that CancelAll could reach ends through cancellation, even when CancelAll runs on
// another thread while the task is being spawned. A lost cancellation shows as a task whose
// long timer expired instead of being aborted.
TEST(TaskGroup, CancelAllRacingSpawnReachesEveryTask) {
  net::io_context ioc;
  auto work = net::make_work_guard(ioc);
  std::vector<std::thread> io;
  for (int i = 0; i < 2; ++i) io.emplace_back([&] { ioc.run(); });

  std::atomic<int> aborted{0}, expired{0}, started{0};
  auto sleeper = [&]() -> Task<void> {
    net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(20));
    auto [ec] = co_await t.async_wait(kAwait);
    (ec ? aborted : expired).fetch_add(1);
  };

  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    auto group = TaskGroup::Create();
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) {
      }
      group->CancelAll();
    });
    for (int i = 0; i < 8; ++i) {
      if (i == 2) go.store(true);
      if (group->Spawn(net::make_strand(ioc), sleeper(), "sleeper")) started.fetch_add(1);
    }
    canceller.join();
    while (group->Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  work.reset();
  for (auto& t : io) t.join();
  EXPECT_GT(started.load(), 0);
  EXPECT_EQ(expired.load(), 0);
  EXPECT_EQ(aborted.load(), started.load());
}

TEST(TaskGroup, RefusesTasksAfterCancelAll) {
  net::io_context ioc;
  auto group = TaskGroup::Create();
  group->CancelAll();
  bool ran = false;
  auto task = [&]() -> Task<void> {
    ran = true;
    co_return;
  };
  EXPECT_FALSE(group->Spawn(ioc.get_executor(), task(), "late"));
  ioc.run();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(group->Cancelled());
}

}  // namespace
}  // namespace velk
