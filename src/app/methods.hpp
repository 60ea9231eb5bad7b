#pragma once
// The service interface as a table: each bound method name maps to a handler that takes the
// JSON argument array and returns the JSON result or the reason it failed. The desktop window
// and the browser bridge both call through one table, so no method is written twice.

#include <cstdint>
#include <functional>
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

class MethodTable {
 public:
  void Add(std::string name, MethodHandler h);
  /// Runs the named method. Safe to call from several threads at once.
  CallResult Call(std::string_view name, const Json& args) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, MethodHandler, std::less<>> handlers_;
};

/// Every bound method of the application that exists in this build.
MethodTable BuildMethodTable(App& app);

// Each file of the service interface registers its own methods.
void RegisterServiceMethods(MethodTable& t, App& app);  // status, settings, rules, traffic
void RegisterLineMethods(MethodTable& t, App& app);     // the line list and its files

/// A method's error result becomes a kFailed call error carrying its text.
CallError Failed(std::string reason);

}  // namespace velk::app
