#pragma once
// The service interface as a table: each bound method name maps to a handler that takes the
// JSON argument array and returns the JSON result or the reason it failed. The desktop window
// and the browser bridge both call through one table, so no method is written twice.

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/json.hpp"

namespace velk::app {

class App;

enum class CallFailure {
  kUnknownMethod,  // no such method
  kBadArguments,   // wrong number or types of arguments
  kFailed,         // the method ran and returned an error
};

struct CallError {
  CallFailure kind;
  std::string reason;
};

using CallResult = tl::expected<Json, CallError>;
using MethodHandler = std::function<CallResult(const Json& args)>;

/// Arguments checked by a handler; Take* fail with kBadArguments naming the position.
class Args {
 public:
  /// `args` must be an array of exactly `want` elements.
  static tl::expected<Args, CallError> Of(std::string_view method, const Json& args, size_t want);

  tl::expected<bool, CallError> Bool(size_t i) const;
  tl::expected<int64_t, CallError> Int(size_t i) const;
  tl::expected<uint64_t, CallError> Uint(size_t i) const;
  tl::expected<std::string, CallError> String(size_t i) const;
  tl::expected<std::vector<int64_t>, CallError> IntList(size_t i) const;
  tl::expected<std::vector<std::string>, CallError> StringList(size_t i) const;
  const Json& Raw(size_t i) const { return (*args_)[i]; }

 private:
  Args(std::string_view method, const Json& args) : method_(method), args_(&args) {}
  CallError bad(size_t i, std::string_view want) const;
  std::string method_;
  const Json* args_;
};

/// Runs before every call of the named method; an error refuses the call with it.
using CallGate = std::function<std::optional<CallError>(std::string_view method)>;

class MethodTable {
 public:
  void Add(std::string name, MethodHandler h);
  /// Every call of a known method passes `gate` first (set before the table is shared).
  void SetGate(CallGate gate) { gate_ = std::move(gate); }
  /// Runs the named method. Safe to call from several threads at once.
  CallResult Call(std::string_view name, const Json& args) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, MethodHandler, std::less<>> handlers_;
  CallGate gate_;
};

namespace detail {

template <class T>
tl::expected<T, CallError> take(const Args& a, size_t i) {
  if constexpr (std::is_same_v<T, bool>) {
    return a.Bool(i);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return a.Int(i);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return a.Uint(i);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return a.String(i);
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    return a.IntList(i);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return a.StringList(i);
  } else {
    static_assert(std::is_same_v<T, Json>, "no argument check for this type");
    return a.Raw(i);
  }
}

template <class... P, size_t... I>
CallResult callWith(std::string_view name, const Json& js,
                    const std::function<CallResult(P...)>& f, std::index_sequence<I...>) {
  auto args = Args::Of(name, js, sizeof...(P));
  if (!args) return tl::unexpected(args.error());
  std::tuple<tl::expected<std::decay_t<P>, CallError>...> vals{
      take<std::decay_t<P>>(*args, I)...};
  std::optional<CallError> bad;
  ((bad || std::get<I>(vals) ? void() : void(bad = std::get<I>(vals).error())), ...);
  if (bad) return tl::unexpected(*bad);
  return f(std::move(*std::get<I>(vals))...);
}

template <class... P>
void bindFn(MethodTable& t, std::string name, std::function<CallResult(P...)> fn) {
  t.Add(name, [name, fn = std::move(fn)](const Json& js) {
    return callWith(name, js, fn, std::index_sequence_for<P...>{});
  });
}

}  // namespace detail

/// Binds `f` under `name`: the argument array is checked against f's parameter types (bool,
/// int64_t, uint64_t, std::string, lists of int64_t or std::string, or Json taken as it is).
template <class F>
void Bind(MethodTable& t, std::string name, F f) {
  detail::bindFn(t, std::move(name), std::function(std::move(f)));
}

/// Every bound method of the application that exists in this build. Each call waits until the
/// configuration is applied, so none sees or saves a half-loaded state.
MethodTable BuildMethodTable(App& app);

// Each file of the service interface registers its own methods.
void RegisterServiceMethods(MethodTable& t, App& app);  // status, settings, rules, traffic
void RegisterLineMethods(MethodTable& t, App& app);     // the line list and its files
void RegisterDesktopMethods(MethodTable& t, App& app);  // start at login

/// A method's error result becomes a kFailed call error carrying its text.
CallError Failed(std::string reason);

}  // namespace velk::app
