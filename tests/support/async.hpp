#pragma once
// Running a coroutine to completion from a test body.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/netio.hpp"

namespace velk::test {

/// Runs `task` on `io` until it finishes and returns its value. Other work on `io` (reader
/// tasks and the like) keeps running while the task runs and stays queued afterwards. Throws
/// when the task throws or does not finish within `limit`.
template <class T>
T RunTask(net::io_context& io, Task<T> task,
          std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::optional<T> out;
  std::exception_ptr err;
  bool done = false;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("task did not finish");
  }
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void RunTask(net::io_context& io, Task<void> task,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto wrap = [](Task<void> t) -> Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  RunTask<bool>(io, wrap(std::move(task)), limit);
}

/// Runs whatever is ready on `io` without waiting.
inline void Drain(net::io_context& io) {
  if (io.stopped()) io.restart();
  io.poll();
}

}  // namespace velk::test
