#pragma once
// A few threads for work the GTK thread must not wait for: service calls, tray clicks, the
// hotkey. A bounded queue; Stop drops what has not started and waits for what has.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velk::desktop {

class Workers {
 public:
  Workers(size_t threads, size_t queueLimit) : limit_(queueLimit) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// False when the queue is full or the pool stopped.
  bool Post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (stopped_ || queue_.size() >= limit_) return false;
    queue_.push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
      queue_.clear();
      cv_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      if (t.joinable()) t.detach();
    }
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

  size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace velk::desktop
