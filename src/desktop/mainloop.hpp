#pragma once
// The GTK main thread: everything that touches a widget runs there. Other threads hand work
// over with OnMain, or OnMainWait when they need the answer.

#include <functional>
#include <optional>

namespace velk::desktop {

/// Records the calling thread as the GTK thread; call once after gtk_init.
void MarkMainThread();
bool OnMainThread();
/// The loop has ended: waits that would never be answered give up.
void MarkLoopEnded();

/// Runs `fn` on the GTK thread from the main loop (never inline).
void OnMain(std::function<void()> fn);

/// Runs `fn` on the GTK thread and returns its result: inline on that thread, else through the
/// loop; empty when the loop has ended before answering.
template <class T>
std::optional<T> OnMainWait(std::function<T()> fn);

/// Runs `fn` on the GTK thread and waits for it; false when the loop ended first.
bool OnMainWait(std::function<void()> fn);

}  // namespace velk::desktop

#include "desktop/mainloop_impl.hpp"
