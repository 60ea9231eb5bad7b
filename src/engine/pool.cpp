#include "engine/pool.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/clock.hpp"

namespace velk::engine {

namespace {

constexpr std::string_view kErrNoLine = "pool: no line available";
constexpr std::string_view kErrAllUnusable = "pool: all lines unhealthy/expired";
constexpr std::string_view kErrNoAlternative = "pool: no alternative line";

constexpr int64_t kCooldownStepMs = 60'000;
constexpr int64_t kCooldownMaxMs = 300'000;
constexpr int32_t kFailsBeforeCooldown = 3;

// Covers the same three fields as sameEndpoint, so equal endpoints always hash alike. The password
// is left out: two lines differing only in that count as duplicates.
uint64_t endpointHash(const Line& l) {
  std::hash<std::string_view> h;
  uint64_t x = h(l.IP);
  for (const std::string* f : {&l.Port, &l.Account}) {
    x ^= h(*f) + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
  }
  return x;
}

bool sameEndpoint(const Line& a, const Line& b) {
  return a.IP == b.IP && a.Port == b.Port && a.Account == b.Account;
}

// Gives every line its position as ID and returns the old-to-new map. The caller has already
// rearranged `lines`; IDs still hold the positions from before the change.
std::map<int64_t, int64_t> renumberLines(const std::vector<LinePtr>& lines) {
  std::map<int64_t, int64_t> oldToNew;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto newID = static_cast<int64_t>(i) + 1;
    // The old ID must be read before the store below overwrites it. After removing the first of
    // three lines the map is {2:1, 3:2}; the removed ID has no entry.
    oldToNew[lines[i]->ID.load()] = newID;
    lines[i]->ID.store(newID);
  }
  return oldToNew;
}

int64_t idOf(const std::vector<LinePtr>& lines, const Line* target) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].get() == target) return static_cast<int64_t>(i) + 1;
  }
  // 0 is never a valid ID, and as defaultID_ it means no default.
  return 0;
}

}  // namespace

// The end of the cooldown time is not enough: ReportErr also clears Healthy, which stays false
// until something sets it again, such as SweepCooldown or a successful report.
bool lineUsable(const Line& l) { return !l.Expired() && l.Healthy.load() && !l.InCooldown(); }

// Needs the write lock, and endpoint fields unchanged since indexing, or the hash leads elsewhere.
// Matches by pointer because other lines may share the hash.
void Pool::unindex(const Line* line) {
  auto [b, e] = byEndpoint_.equal_range(endpointHash(*line));
  for (auto it = b; it != e; ++it) {
    if (it->second == line) {
      byEndpoint_.erase(it);
      return;
    }
  }
}

void Pool::notify(const Renumber& notice) {
  std::vector<std::function<void(const Renumber&)>> hooks;
  {
    std::shared_lock lock(mu_);
    // Hooks run on a copy because mu_ is not recursive: a hook that called back into the pool
    // under the lock could deadlock.
    hooks = renumberOn_;
  }
  for (auto& h : hooks) h(notice);
}

void Pool::Reserve(size_t extra) {
  std::unique_lock lock(mu_);
  lines_.reserve(lines_.size() + extra);
  byEndpoint_.reserve(byEndpoint_.size() + extra);
}

Pool::AddResult Pool::Add(LinePtr line) {
  if (!line) return {};
  std::unique_lock lock(mu_);
  const uint64_t key = endpointHash(*line);
  auto [b, e] = byEndpoint_.equal_range(key);
  int64_t found = 0;
  // Replace does not check for duplicates, so several lines may share this endpoint; the lowest ID
  // is reported.
  for (auto it = b; it != e; ++it) {
    if (!sameEndpoint(*it->second, *line)) continue;
    const int64_t id = it->second->ID.load();
    if (found == 0 || id < found) found = id;
  }
  if (found != 0) return {found, false};
  const auto id = static_cast<int64_t>(lines_.size()) + 1;
  line->ID.store(id);
  // The index holds a raw pointer while lines_ owns the line. This must come before the move
  // below, which empties `line`.
  byEndpoint_.emplace(key, line.get());
  lines_.push_back(std::move(line));
  return {id, true};
}

std::vector<LinePtr> Pool::List() const {
  std::shared_lock lock(mu_);
  return lines_;
}

LinePtr Pool::Get(int64_t id) const {
  std::shared_lock lock(mu_);
  if (id < 1 || id > static_cast<int64_t>(lines_.size())) return nullptr;
  return lines_[static_cast<size_t>(id - 1)];
}

size_t Pool::Size() const {
  std::shared_lock lock(mu_);
  return lines_.size();
}

int64_t Pool::Default() const {
  std::shared_lock lock(mu_);
  return defaultID_;
}

// The value is not range-checked here; Pick and PickAlternative ignore a default outside 1..size.
void Pool::SetDefault(int64_t id) {
  std::unique_lock lock(mu_);
  defaultID_ = id;
}

// Tries the default, then the process's sticky line, then the next usable line in turn, and last
// any unexpired one. Takes the write lock because it may update stick_.
Result<LinePtr> Pool::Pick(const std::string& process, bool sticky) {
  std::unique_lock lock(mu_);
  const size_t n = lines_.size();
  if (n == 0) return Fail(std::string(kErrNoLine));
  const bool useStick = sticky && !process.empty();
  auto remember = [&](const LinePtr& l) {
    if (useStick) stick_[process] = l;
    return l;
  };
  if (defaultID_ > 0 && defaultID_ <= static_cast<int64_t>(n)) {
    const LinePtr& d = lines_[static_cast<size_t>(defaultID_ - 1)];
    if (lineUsable(*d)) return remember(d);
  }
  if (useStick) {
    if (auto it = stick_.find(process); it != stick_.end() && lineUsable(*it->second)) {
      return it->second;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    // The counter carries on between calls, which spreads the load. With n = 3 and rr_ at 4 the
    // positions tried are 1, 2, 0.
    const LinePtr& l = lines_[rr_.fetch_add(1) % n];
    if (lineUsable(*l)) return remember(l);
  }
  // With nothing usable, an unhealthy or cooling line is still better than refusing, so this fails
  // only when every line has expired.
  for (size_t i = 0; i < n; ++i) {
    const LinePtr& l = lines_[rr_.fetch_add(1) % n];
    if (!l->Expired()) return remember(l);
  }
  return Fail(std::string(kErrAllUnusable));
}

// Excludes only the line passed in, so a caller retrying twice can get its first line back. Sticky
// choices stay untouched, and an empty pool skips the loops, avoiding a modulo by zero.
Result<LinePtr> Pool::PickAlternative(const LinePtr& failed) {
  std::unique_lock lock(mu_);
  const size_t n = lines_.size();
  if (defaultID_ > 0 && defaultID_ <= static_cast<int64_t>(n)) {
    const LinePtr& d = lines_[static_cast<size_t>(defaultID_ - 1)];
    if (d != failed && lineUsable(*d)) return d;
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < n; ++i) {
      const LinePtr& l = lines_[rr_.fetch_add(1) % n];
      if (l == failed || l->Expired()) continue;
      if (pass == 1 || lineUsable(*l)) return l;
    }
  }
  return Fail(std::string(kErrNoAlternative));
}

void Pool::ReportErr(const LinePtr& line, bool ok, std::string errorText) {
  if (!line) return;
  if (ok) {
    line->CheckPassed();
    line->Fails.store(0);
    line->Healthy.store(true);
    line->downUntil.store(0);
    return;
  }
  const int64_t now = NowSteadyMs();
  if (!errorText.empty()) line->SetLastError(std::move(errorText), now);
  const int32_t f = line->Fails.fetch_add(1) + 1;
  if (f >= kFailsBeforeCooldown) {
    // Failing often enough for a cooldown is a failed check: when the cooldown ends the line
    // is tried again, but it has not been shown to work.
    line->CheckFailed();
    line->Healthy.store(false);
    line->downUntil.store(
        now + std::min(static_cast<int64_t>(f - 2) * kCooldownStepMs, kCooldownMaxMs));
  }
}

int Pool::SweepCooldown() {
  const std::vector<LinePtr> snapshot = List();
  const int64_t now = NowSteadyMs();
  int restored = 0;
  for (const LinePtr& l : snapshot) {
    const int64_t until = l->downUntil.load();
    if (until > 0 && until <= now) {
      l->Fails.store(0);
      l->Healthy.store(true);
      l->downUntil.store(0);
      ++restored;
    }
  }
  return restored;
}

void Pool::Remove(int64_t id) {
  Renumber notice;
  {
    std::unique_lock lock(mu_);
    if (id < 1 || id > static_cast<int64_t>(lines_.size())) return;
    const auto pos = static_cast<size_t>(id - 1);
    // This reference keeps the line alive through unindex and closeTunnel after it leaves the
    // list.
    const LinePtr removed = lines_[pos];
    const Line* defLine = (defaultID_ > 0 && defaultID_ <= static_cast<int64_t>(lines_.size()))
                              ? lines_[static_cast<size_t>(defaultID_ - 1)].get()
                              : nullptr;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(pos));
    unindex(removed.get());
    if (removed->Type == LineType::kVELK) removed->closeTunnel();
    notice.Removed = id;
    notice.OldToNew = renumberLines(lines_);
    defaultID_ = (defLine == nullptr || defLine == removed.get()) ? 0 : idOf(lines_, defLine);
    // Pick does not check that a sticky line is still pooled, so a leftover entry could hand out
    // the removed one.
    stick_.clear();
  }
  notify(notice);
}

// The new line takes over the position and ID, so the default stays valid and no renumber notice
// is sent.
bool Pool::Replace(int64_t id, LinePtr line) {
  if (!line) return false;
  std::unique_lock lock(mu_);
  if (id < 1 || id > static_cast<int64_t>(lines_.size())) return false;
  const auto pos = static_cast<size_t>(id - 1);
  const LinePtr old = lines_[pos];
  line->ID.store(id);
  unindex(old.get());
  byEndpoint_.emplace(endpointHash(*line), line.get());
  lines_[pos] = line;
  for (auto& [proc, l] : stick_) {
    if (l == old) l = line;
  }
  if (old->Type == LineType::kVELK &&
      (old->IP != line->IP || old->Port != line->Port || old->Password != line->Password ||
       old->Pin != line->Pin)) {
    old->closeTunnel();
  }
  return true;
}

void Pool::Clear() {
  std::vector<LinePtr> removed;
  {
    std::unique_lock lock(mu_);
    if (lines_.empty()) return;
    // Swapping the lines out lets their tunnels be closed after the lock is released.
    removed.swap(lines_);
    byEndpoint_.clear();
    defaultID_ = 0;
    stick_.clear();
  }
  for (const LinePtr& l : removed) {
    if (l->Type == LineType::kVELK) l->closeTunnel();
  }
  Renumber notice;
  notice.Cleared = true;
  notify(notice);
}

// Swaps two lines rather than shifting those between: Move(1, 2) turns A, B, C into C, B, A.
bool Pool::Move(int64_t id, int64_t delta) {
  Renumber notice;
  {
    std::unique_lock lock(mu_);
    const auto n = static_cast<int64_t>(lines_.size());
    if (id < 1 || id > n) return false;
    const int64_t q = id + delta;  // 1-based target position
    if (q < 1 || q > n) return false;
    const Line* defLine =
        (defaultID_ > 0 && defaultID_ <= n) ? lines_[static_cast<size_t>(defaultID_ - 1)].get()
                                            : nullptr;
    std::swap(lines_[static_cast<size_t>(id - 1)], lines_[static_cast<size_t>(q - 1)]);
    notice.OldToNew = renumberLines(lines_);
    if (defLine != nullptr) defaultID_ = idOf(lines_, defLine);
    stick_.clear();
  }
  notify(notice);
  return true;
}

// `ids` lists current IDs in the wanted order: {3, 1, 2} turns A, B, C into C, A, B. It must name
// each line exactly once; this is checked before anything changes, so false leaves the pool as it
// was.
bool Pool::Reorder(const std::vector<int64_t>& ids) {
  Renumber notice;
  {
    std::unique_lock lock(mu_);
    const size_t n = lines_.size();
    if (ids.size() != n) return false;
    std::vector<bool> seen(n, false);
    std::vector<LinePtr> next;
    next.reserve(n);
    for (int64_t id : ids) {
      if (id < 1 || id > static_cast<int64_t>(n)) return false;
      const auto pos = static_cast<size_t>(id - 1);
      if (seen[pos]) return false;
      seen[pos] = true;
      next.push_back(lines_[pos]);
    }
    const Line* defLine = (defaultID_ > 0 && defaultID_ <= static_cast<int64_t>(n))
                              ? lines_[static_cast<size_t>(defaultID_ - 1)].get()
                              : nullptr;
    lines_.swap(next);
    notice.OldToNew = renumberLines(lines_);
    if (defLine != nullptr) defaultID_ = idOf(lines_, defLine);
    stick_.clear();
  }
  notify(notice);
  return true;
}

// Hooks cannot be unregistered, so whatever one captures must stay valid as long as the pool can
// notify.
void Pool::AddRenumberHook(std::function<void(const Renumber&)> hook) {
  if (!hook) return;
  std::unique_lock lock(mu_);
  renumberOn_.push_back(std::move(hook));
}

}  // namespace velk::engine
