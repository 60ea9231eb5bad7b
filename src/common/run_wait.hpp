#pragma once
// Engine work started from a thread that may block (a service method, a worker) and waited for
// there, under a task group that shutdown cancels.

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/netio.hpp"
#include "common/taskgroup.hpp"

namespace velk {

namespace detail {
template <class T>
Task<void> settleInto(Task<T> task, std::shared_ptr<std::promise<std::optional<T>>> done) {
  std::optional<T> v;
  try {
    v = co_await std::move(task);
  } catch (...) {
    v.reset();  // cancelled
  }
  done->set_value(std::move(v));
}
}  // namespace detail

/// Runs `task` on `ex` under `group` and blocks the calling thread (never one of `ex`'s) until
/// it ends: none when the group was cancelled first, cancels it meanwhile, or the executor's
/// threads end with the task unfinished.
template <class T, class Executor>
std::optional<T> RunAndWait(TaskGroup& group, const Executor& ex, Task<T> task, std::string name) {
  auto done = std::make_shared<std::promise<std::optional<T>>>();
  auto result = done->get_future();
  if (!group.Spawn(ex, detail::settleInto(std::move(task), done), std::move(name))) return {};
  try {
    return result.get();
  } catch (const std::future_error&) {
    return {};
  }
}

}  // namespace velk
