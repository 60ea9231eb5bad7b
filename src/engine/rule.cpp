/*
 * Picks the action for a program's connection from a list of rules keyed by name pattern and
 * optional argument text. AddSpec parses text into rules; Match and MatchFull lower-case their
 * input and test it through Rule::matches, which splits the key, then checks name and command
 * line. Comparisons are case-sensitive, so stored keys must be lower-case. One shared mutex guards
 * the list: lookups share it, changes hold it alone.
 */
#include "engine/rule.hpp"

#include <mutex>

#include "common/text.hpp"
#include "engine/pool.hpp"

namespace velk::engine {

namespace {
#ifdef _WIN32
constexpr bool kNamesWithoutExtension = false;
#else
constexpr bool kNamesWithoutExtension = true;
#endif

// Decodes to code points so that ? stands for one character, not one byte. A decode length of 0
// still advances one byte, so the loop ends.
std::u32string runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    out.push_back(r);
    i += n == 0 ? 1 : n;
  }
  return out;
}
}  // namespace

std::pair<std::string_view, std::string_view> splitRuleKey(std::string_view key) {
  // Keys are stored lower-case; the search is on the key as given.
  std::string lower = ToLower(key);
  // The offset comes from the lower-cased copy and fits key only if both have the same length. For
  // "app.exe --x" k is 3, giving "app.exe" and "--x". The returned views point into key, which
  // must outlive them.
  size_t k = lower.size() == key.size() ? lower.find(".exe ") : std::string::npos;
  if (k != std::string::npos) return {key.substr(0, k + 4), TrimSpace(key.substr(k + 4))};
  if (kNamesWithoutExtension) {
    size_t b = key.find(' ');
    if (b != std::string_view::npos) return {key.substr(0, b), TrimSpace(key.substr(b + 1))};
  }
  return {key, {}};
}

// On a mismatch only the latest star is widened, by one character, and matching resumes after it.
// With "a*c" and "abcc" the star takes nothing, then "b", then "bc", where both strings end
// together.
bool wildcardMatch(std::string_view pattern, std::string_view name) {
  const std::u32string p = runes(pattern);
  const std::u32string s = runes(name);
  size_t pi = 0, ni = 0;
  size_t star = std::u32string::npos, resume = 0;
  while (pi < p.size() || ni < s.size()) {
    if (pi < p.size()) {
      const char32_t c = p[pi];
      if (c == U'*') {
        star = pi;
        resume = ni + 1;
        ++pi;
        continue;
      }
      if (ni < s.size() && (c == U'?' || c == s[ni])) {
        ++pi;
        ++ni;
        continue;
      }
    }
    if (star == std::u32string::npos || resume > s.size()) return false;
    pi = star + 1;
    ni = resume;
    ++resume;
  }
  return true;
}

bool nameMatches(std::string_view pattern, std::string_view name) {
  if (pattern == name) return true;
  if (pattern.find_first_of("*?") == std::string_view::npos) return false;
  return wildcardMatch(pattern, name);
}

bool Rule::matches(std::string_view name, std::string_view commandLine) const {
  auto [pattern, args] = splitRuleKey(Process);
  if (!nameMatches(pattern, name)) return false;
  return args.empty() || commandLine.find(args) != std::string_view::npos;
}

void RuleSet::Add(Rule r) {
  std::unique_lock lk(mu_);
  rules_.push_back(std::move(r));
}

Status RuleSet::AddSpec(std::string_view spec) {
  for (std::string_view raw : Split(spec, ";")) {
    std::string_view item = TrimSpace(raw);
    if (item.empty()) continue;
    size_t eq = item.rfind('=');
    if (eq == std::string_view::npos || eq == 0) {
      return Fail("rule: bad spec " + std::string(item));
    }
    Rule r;
    r.Process = ToLower(TrimSpace(item.substr(0, eq)));
    std::string_view target = TrimSpace(item.substr(eq + 1));
    std::string word = ToLower(target);
    if (word == "block" || word == "deny") {
      r.Action = Action::kBlock;
    } else if (word == "direct" || word == "local") {
      r.Action = Action::kDirect;
    } else {
      int64_t id = 0;
      if (!ParseInt(target, id)) return Fail("rule: bad line id " + std::string(target));
      r.Action = Action::kLine;
      r.LineID = id;
    }
    Add(std::move(r));
  }
  return {};
}

void RuleSet::Remove(std::string_view key) {
  std::unique_lock lk(mu_);
  std::erase_if(rules_, [&](const Rule& r) { return r.Process == key; });
}

void RuleSet::Clear() {
  std::unique_lock lk(mu_);
  rules_.clear();
}

std::vector<Rule> RuleSet::Snapshot() const {
  std::shared_lock lk(mu_);
  return rules_;
}

bool RuleSet::HasArgRules() const {
  std::shared_lock lk(mu_);
  for (const auto& r : rules_) {
    if (!splitRuleKey(r.Process).second.empty()) return true;
  }
  return false;
}

// The first matching rule in insertion order wins. The command line is passed empty, so a rule
// with argument text cannot match here.
RuleMatch RuleSet::Match(std::string_view process) const {
  if (process.empty()) return {};
  const std::string name = ToLower(process);
  std::shared_lock lk(mu_);
  for (const auto& r : rules_) {
    if (r.matches(name, "")) return {r.Action, r.LineID};
  }
  return {};
}

RuleMatch RuleSet::MatchFull(std::string_view process, std::string_view commandLine) const {
  const std::string name = ToLower(process);
  const std::string cmd = ToLower(commandLine);
  std::shared_lock lk(mu_);
  const Rule* best = nullptr;
  for (const auto& r : rules_) {
    if (!r.matches(name, cmd)) continue;
    // The longest key wins; the strict comparison leaves a tie with the earlier rule.
    if (best == nullptr || r.Process.size() > best->Process.size()) best = &r;
  }
  if (best == nullptr) return {};
  return {best->Action, best->LineID};
}

RuleSet::RemapResult RuleSet::RemapLines(const Renumber& n) {
  RemapResult res;
  std::unique_lock lk(mu_);
  std::vector<Rule> kept;
  kept.reserve(rules_.size());
  for (auto& r : rules_) {
    if (r.Action != Action::kLine) {
      kept.push_back(std::move(r));
      continue;
    }
    auto it = n.OldToNew.find(r.LineID);
    if (it == n.OldToNew.end()) {
      ++res.dropped;
      continue;
    }
    if (it->second != r.LineID) {
      r.LineID = it->second;
      ++res.changed;
    }
    kept.push_back(std::move(r));
  }
  rules_ = std::move(kept);
  return res;
}

}  // namespace velk::engine
