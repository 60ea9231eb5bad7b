#pragma once
// Go-style formatting for the system's texts: %s %d %q %v %w %x %02x %%.
// %w prints an Error's text; Errorf keeps that Error as the wrapped cause.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace velk {

/// Go's strconv.Quote: double-quoted, Go escapes, invalid UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

namespace fmtdetail {
using Arg = std::variant<std::string_view, int64_t, uint64_t, const Error*>;

template <class T>
Arg toArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return &v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return std::string_view(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<uint64_t>(v);
  } else {
    return std::string_view(v);
  }
}

std::string format(std::string_view fmt, const std::vector<Arg>& args, const Error** wrapped);
}  // namespace fmtdetail

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return fmtdetail::format(fmt, {fmtdetail::toArg(args)...}, nullptr);
}

/// Like Go's fmt.Errorf: the text is formatted; the argument printed by %w becomes the cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  const Error* wrapped = nullptr;
  std::string text = fmtdetail::format(fmt, {fmtdetail::toArg(args)...}, &wrapped);
  if (wrapped != nullptr) return Error::Wrapped(std::move(text), *wrapped);
  return Error(std::move(text));
}

}  // namespace velk
