#pragma once
// The context of one operation: an optional deadline and typed values that ride along with it
// (such as a session's redirect records for the dialler). Cancellation comes from the awaiting
// coroutine's cancellation slot, not from the context.

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace velk {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

/// A key for a context value of type T. Keys compare by address.
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  Context() = default;

  std::optional<TimePoint> Deadline() const { return deadline_; }

  /// A child whose deadline is the earlier of this context's and `d`.
  Context WithDeadline(TimePoint d) const {
    Context c = *this;
    if (!c.deadline_ || d < *c.deadline_) c.deadline_ = d;
    return c;
  }
  Context WithTimeout(SteadyClock::duration d) const { return WithDeadline(SteadyClock::now() + d); }

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    Context c = *this;
    c.values_ = std::make_shared<const Node>(Node{&key, std::any(std::move(value)), values_});
    return c;
  }

  /// The innermost value stored under `key`, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    for (const Node* n = values_.get(); n != nullptr; n = n->next.get()) {
      if (n->key == &key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

 private:
  struct Node {
    const void* key;
    std::any value;
    std::shared_ptr<const Node> next;
  };
  std::optional<TimePoint> deadline_;
  std::shared_ptr<const Node> values_;
};

}  // namespace velk
