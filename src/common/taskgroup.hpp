#pragma once
// A cancellation scope for coroutines: every task spawned through the group can be ended at
// once (terminal cancellation delivered on each task's own executor). This is the engine's run
// context: Stop ends every task Start began, including sessions nobody else can reach.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "common/log.hpp"
#include "common/netio.hpp"

namespace velk {

class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  static std::shared_ptr<TaskGroup> Create() { return std::shared_ptr<TaskGroup>(new TaskGroup()); }

  /// Starts `task` on `ex` unless the group was cancelled (then the task never starts and false
  /// is returned). An exception escaping the task is logged, never rethrown.
  template <class Executor>
  bool Spawn(const Executor& ex, Task<void> task, std::string name) {
    auto sig = std::make_shared<net::cancellation_signal>();
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      if (cancelled_) return false;
      id = ++next_;
      tasks_.emplace(id, Entry{net::any_io_executor(ex), sig, false});
    }
    auto self = shared_from_this();
    // co_spawn installs the task's cancellation handler in the slot. Until that is done a
    // CancelAll must not emit into the slot; it skips the entry and this call emits instead.
    net::co_spawn(ex, std::move(task),
                  net::bind_cancellation_slot(
                      sig->slot(), [self, id, sig, name = std::move(name)](std::exception_ptr e) {
                        self->finished(id);
                        if (!e) return;
                        try {
                          std::rethrow_exception(e);
                        } catch (const boost::system::system_error& se) {
                          if (se.code() == net::error::operation_aborted) return;  // cancelled
                          Log("engine", name + ": " + se.what());
                        } catch (const std::exception& err) {
                          Log("engine", name + ": " + err.what());
                        } catch (...) {
                          Log("engine", name + ": unknown exception");
                        }
                      }));
    bool cancelNow = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = tasks_.find(id); it != tasks_.end()) {
        it->second.installed = true;
        cancelNow = cancelled_;
      }
    }
    if (cancelNow) emitOn(net::any_io_executor(ex), sig);
    return true;
  }

  /// Ends every running task and refuses new ones.
  void CancelAll() {
    std::vector<Entry> tasks;
    {
      std::lock_guard lk(mu_);
      cancelled_ = true;
      for (const auto& [id, e] : tasks_) {
        if (e.installed) tasks.push_back(e);
      }
    }
    for (auto& e : tasks) emitOn(e.ex, e.sig);
  }

  bool Cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  size_t Running() const {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }

 private:
  struct Entry {
    net::any_io_executor ex;
    std::shared_ptr<net::cancellation_signal> sig;
    bool installed;  // co_spawn has returned, so the slot holds the task's handler
  };
  TaskGroup() = default;
  // The signal is emitted on the task's own executor, where its handler runs.
  static void emitOn(const net::any_io_executor& ex, std::shared_ptr<net::cancellation_signal> sig) {
    net::post(ex, [sig = std::move(sig)] { sig->emit(net::cancellation_type::terminal); });
  }
  void finished(uint64_t id) {
    std::lock_guard lk(mu_);
    tasks_.erase(id);
  }

  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> tasks_;
};

}  // namespace velk
