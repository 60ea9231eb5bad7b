#pragma once
// Waiting in tests for effects that happen asynchronously (records, closes, counts settling).

#include <chrono>
#include <thread>

namespace velk::test {

/// True once `pred` holds, polling every 10 ms. `limit` only bounds a hang: a test never asserts
/// how fast something happened, so the bound is generous for the sanitizer builds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace velk::test
