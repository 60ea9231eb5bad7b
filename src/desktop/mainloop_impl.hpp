/*
 * Builds the wait for a value on the plain wait, passing the result through an optional that the
 * closure co-owns.
 */
#pragma once

#include <memory>

namespace velk::desktop {

template <class T>
std::optional<T> OnMainWait(std::function<T()> fn) {
  auto out = std::make_shared<std::optional<T>>();
  if (!OnMainWait(std::function<void()>([out, fn = std::move(fn)] { *out = fn(); }))) {
    return std::nullopt;
  }
  return std::move(*out);
}

}  // namespace velk::desktop
