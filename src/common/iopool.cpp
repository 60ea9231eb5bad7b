#include "common/iopool.hpp"

#include <algorithm>

namespace velk {

namespace {
thread_local boost::asio::io_context* tlsCurrent = nullptr;
}

IoPool::IoPool(size_t n) {
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  ctxs_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ctxs_.push_back(std::make_unique<context>());
    work_.emplace_back(ctxs_.back()->get_executor());
  }
  for (size_t i = 0; i < n; ++i) {
    threads_.emplace_back([c = ctxs_[i].get()] {
      tlsCurrent = c;
      c->run();
      tlsCurrent = nullptr;
    });
  }
}

IoPool::~IoPool() { Shutdown(); }

boost::asio::io_context& IoPool::Next() {
  return *ctxs_[next_.fetch_add(1, std::memory_order_relaxed) % ctxs_.size()];
}

boost::asio::io_context* IoPool::Current() {
  for (const auto& c : ctxs_) {
    if (c.get() == tlsCurrent) return c.get();
  }
  return nullptr;
}

void IoPool::Shutdown() {
  if (down_) return;
  down_ = true;
  work_.clear();
  for (auto& c : ctxs_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Closes begun before the stop may still post to any context (a tunnel session holds itself
  // until its tasks end): run every context until all are quiet, bounded in case something
  // keeps posting.
  for (auto& c : ctxs_) c->restart();
  for (int round = 0; round < 100; ++round) {
    size_t ran = 0;
    for (auto& c : ctxs_) ran += c->poll();
    if (ran == 0) break;
  }
  for (auto& c : ctxs_) c->shutdown();
}

}  // namespace velk
