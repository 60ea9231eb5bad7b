#pragma once
// One io_context per core, each run by exactly one thread. Work placed on a context stays on its
// thread, so code running there needs no strand and no lock against itself; work that belongs
// to no particular connection is spread over the contexts in turn.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velk {

class IoPool {
 public:
  /// `n` contexts (at least one); 0 takes one per core.
  explicit IoPool(size_t n = 0);
  /// Stops and joins the threads, then destroys what the contexts still hold (see Shutdown).
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t Size() const { return ctxs_.size(); }
  boost::asio::io_context& At(size_t i) { return *ctxs_[i]; }
  /// The contexts in turn.
  boost::asio::io_context& Next();
  /// The context whose thread is the calling thread, if any.
  boost::asio::io_context* Current();

  /// Stops the threads and joins them, lets what was begun run down (bounded), then destroys
  /// the handlers and suspended coroutine frames the contexts still hold, while the objects
  /// those frames point into still exist. Idempotent; the pool runs nothing afterwards.
  void Shutdown();

 private:
  class context : public boost::asio::io_context {
   public:
    context() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };
  using guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  std::vector<std::unique_ptr<context>> ctxs_;
  std::vector<guard> work_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  bool down_ = false;
};

}  // namespace velk
