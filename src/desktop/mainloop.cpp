/*
 * Hands closures to GLib's default main context and lets a caller block until its closure has run.
 * The thread id stored by MarkMainThread decides whether OnMainWait calls the closure directly,
 * since waiting on the GTK thread for itself would deadlock. The loop-ended flag releases waiters
 * whose closure may never be reached.
 */
#include "desktop/mainloop.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velk::desktop {

namespace {

std::atomic<std::thread::id> mainThread{};
std::atomic<bool> loopEnded{false};

gboolean runOnce(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  return G_SOURCE_REMOVE;
}

void destroyFn(gpointer p) {
  std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(p)).reset();
}

}  // namespace

void MarkMainThread() {
  mainThread.store(std::this_thread::get_id());
  loopEnded.store(false);
}

bool OnMainThread() { return mainThread.load() == std::this_thread::get_id(); }

void MarkLoopEnded() { loopEnded.store(true); }

void OnMain(std::function<void()> fn) {
  // GLib owns the copy from here: destroyFn frees it after running, or with the loop.
  auto heap = std::make_unique<std::function<void()>>(std::move(fn));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runOnce, heap.release(), destroyFn);
}

bool OnMainWait(std::function<void()> fn) {
  if (OnMainThread()) {
    fn();
    return true;
  }
  if (loopEnded.load()) return false;
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the closure, which can outlive this call when the wait gives up.
  auto w = std::make_shared<waiter>();
  OnMain([w, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lk(w->mu);
  while (!w->done) {
    // Wakes every 100 ms because MarkLoopEnded only sets a flag and does not notify this condition
    // variable.
    if (w->cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return w->done; })) break;
    if (loopEnded.load()) return false;
  }
  return true;
}

}  // namespace velk::desktop
