#include "app/methods.hpp"

#include <limits>
#include <utility>

#include "app/app.hpp"
#include "app/deploy.hpp"
#include "app/updater.hpp"

namespace velk::app {

CallError Failed(std::string reason) { return {CallFailure::kFailed, std::move(reason)}; }

namespace {

// The phrases carry their articles because bad() puts them straight after "not" in its message.
// Signed and unsigned integers share one phrase.
std::string_view typeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a number";
    // Catches binary and discarded values, the kinds with no case above.
    default: return "a value";
  }
}

}  // namespace

// The length is settled before anything is indexed: the readers below use operator[] on a const
// list, which does not check bounds, so they rely on i being less than want. The returned Args
// copies the method name but keeps only a pointer to the list, which must therefore outlive it.
tl::expected<Args, CallError> Args::Of(std::string_view method, const Json& args, size_t want) {
  if (!args.is_array()) {
    return tl::unexpected(CallError{CallFailure::kBadArguments,
                                    std::string(method) + ": arguments must be a JSON list"});
  }
  if (args.size() != want) {
    // A LogLine call with one element gives "LogLine: takes 2 arguments, got 1".
    return tl::unexpected(CallError{
        CallFailure::kBadArguments, std::string(method) + ": takes " + std::to_string(want) +
                                        " argument" + (want == 1 ? "" : "s") + ", got " +
                                        std::to_string(args.size())});
  }
  return Args(method, args);
}

// i counts from zero but the message from one: bad(0, "a string") on a null for LogLine gives
// "LogLine: argument 1 must be a string, not null".
CallError Args::bad(size_t i, std::string_view want) const {
  return {CallFailure::kBadArguments, method_ + ": argument " + std::to_string(i + 1) +
                                          " must be " + std::string(want) + ", not " +
                                          std::string(typeName((*args_)[i]))};
}

tl::expected<bool, CallError> Args::Bool(size_t i) const {
  const Json& v = (*args_)[i];
  if (!v.is_boolean()) return tl::unexpected(bad(i, "a boolean"));
  return v.get<bool>();
}

tl::expected<int64_t, CallError> Args::Int(size_t i) const {
  const Json& v = (*args_)[i];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return int64_t(v.get<uint64_t>());
  }
  // Script numbers are doubles; accept the integral ones.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == double(int64_t(d)) && d > -9.2e18 && d < 9.2e18) return int64_t(d);
  }
  return tl::unexpected(bad(i, "an integer"));
}

tl::expected<uint64_t, CallError> Args::Uint(size_t i) const {
  const Json& v = (*args_)[i];
  // Unsigned is tested first because is_number_integer() is also true for unsigned values; read as
  // int64_t, those above its maximum would not keep their value.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The range is tested before the cast, since converting a double outside uint64_t is
    // undefined. 3.0 passes as 3; 3.5 truncates to 3, no longer compares equal and is refused.
    if (d >= 0 && d < 1.8e19 && d == double(uint64_t(d))) return uint64_t(d);
  }
  return tl::unexpected(bad(i, "a non-negative integer"));
}

tl::expected<std::string, CallError> Args::String(size_t i) const {
  const Json& v = (*args_)[i];
  if (!v.is_string()) return tl::unexpected(bad(i, "a string"));
  return v.get<std::string>();
}

tl::expected<std::vector<int64_t>, CallError> Args::IntList(size_t i) const {
  const Json& v = (*args_)[i];
  // A Go-style binding hands a nil slice over as null.
  if (v.is_null()) return std::vector<int64_t>{};
  if (!v.is_array()) return tl::unexpected(bad(i, "a list of integers"));
  std::vector<int64_t> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    if (e.is_number_integer() || e.is_number_unsigned()) {
      out.push_back(e.get<int64_t>());
    } else if (e.is_number_float() && e.get<double>() == double(int64_t(e.get<double>()))) {
      out.push_back(int64_t(e.get<double>()));
    } else {
      return tl::unexpected(bad(i, "a list of integers"));
    }
  }
  return out;
}

tl::expected<std::vector<std::string>, CallError> Args::StringList(size_t i) const {
  const Json& v = (*args_)[i];
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return tl::unexpected(bad(i, "a list of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& e : v) {
    // One wrong element refuses the whole list, so a handler never sees a shortened one.
    if (!e.is_string()) return tl::unexpected(bad(i, "a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Adding a name twice replaces the earlier handler. The map has no lock, so registration must be
// finished before other threads start calling.
void MethodTable::Add(std::string name, MethodHandler h) { handlers_[std::move(name)] = std::move(h); }

CallResult MethodTable::Call(std::string_view name, const Json& args) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    return tl::unexpected(
        CallError{CallFailure::kUnknownMethod, "unknown method: " + std::string(name)});
  }
  if (gate_) {
    if (auto refused = gate_(name)) return tl::unexpected(std::move(*refused));
  }
  return it->second(args);
}

bool MethodTable::Has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

// Names come out sorted, as the map keeps its keys in order, whatever the order of registration.
std::vector<std::string> MethodTable::Names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [n, h] : handlers_) out.push_back(n);
  return out;
}

namespace {

void registerLifecycleMethods(MethodTable& t, App& app) {
  // The explicit CallResult return type is needed: Bind deduces a std::function from the lambda,
  // and bindFn accepts only those returning CallResult.
  Bind(t, "Version", [&app]() -> CallResult { return app.Version(); });
  // The parameter types are the argument check: two strings here mean a list of exactly two JSON
  // strings. With no value to hand back, success is a JSON null.
  Bind(t, "LogLine", [&app](std::string level, std::string message) -> CallResult {
    app.LogLine(level, message);
    return Json(nullptr);
  });
  Bind(t, "OpenLogDir", [&app]() -> CallResult {
    app.OpenLogDir();
    return Json(nullptr);
  });
  Bind(t, "ShowWindow", [&app]() -> CallResult {
    app.ShowWindow();
    return Json(nullptr);
  });
  Bind(t, "IsMaximised", []() -> CallResult { return false; });
  Bind(t, "Quit", [&app]() -> CallResult {
    app.Quit();
    return Json(nullptr);
  });
}

}  // namespace

MethodTable BuildMethodTable(App& app) {
  MethodTable t;
  registerLifecycleMethods(t, app);
  RegisterServiceMethods(t, app);
  RegisterLineMethods(t, app);
  RegisterDesktopMethods(t, app);
  RegisterSysProxyMethods(t, app);
  RegisterProcessMethods(t, app);
  RegisterUpdateMethods(t, app);
  RegisterDeployMethods(t, app);
  // Until boot has applied config.json the application holds the defaults or a part of the
  // file: a call would show that, and its save would replace the user's file with it.
  // Only the methods that touch no setting answer at once.
  t.SetGate([&app](std::string_view method) -> std::optional<CallError> {
    if (method == "Version" || method == "LogLine" || method == "IsMaximised") return std::nullopt;
    if (auto st = app.awaitConfig(); !st) return Failed(st.error().Text());
    return std::nullopt;
  });
  return t;
}

}  // namespace velk::app
