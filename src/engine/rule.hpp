#pragma once
// Per-program routing rules: a key (name pattern, optional argument text) and what to do.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace velk::engine {

struct Renumber;

enum class Action : int {
  kNone = 0,    // no rule matched
  kLine = 1,    // use the line LineID
  kBlock = 2,   // refuse the connection
  kDirect = 3,  // connect without a line
};

struct Rule {
  std::string Process;  // lower-case key
  velk::engine::Action Action = velk::engine::Action::kNone;
  int64_t LineID = 0;

  bool matches(std::string_view name, std::string_view commandLine) const;
};

/// Splits a key into its name pattern and argument text. The argument text follows ".exe ";
/// where program names carry no extension (Linux), the first blank also separates them.
std::pair<std::string_view, std::string_view> splitRuleKey(std::string_view key);
bool nameMatches(std::string_view pattern, std::string_view name);
bool wildcardMatch(std::string_view pattern, std::string_view name);

struct RuleMatch {
  Action action = Action::kNone;
  int64_t lineID = 0;
  bool operator==(const RuleMatch&) const = default;
};

class RuleSet {
 public:
  void Add(Rule r);
  /// Parses "key=target;key=target…"; rules before a bad item stay added.
  Status AddSpec(std::string_view spec);
  void Remove(std::string_view key);
  void Clear();
  std::vector<Rule> Snapshot() const;
  bool HasArgRules() const;
  RuleMatch Match(std::string_view process) const;
  RuleMatch MatchFull(std::string_view process, std::string_view commandLine) const;
  struct RemapResult {
    int changed = 0;
    int dropped = 0;
  };
  RemapResult RemapLines(const Renumber& n);

 private:
  mutable std::shared_mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace velk::engine
