#include "platform/owner_table.hpp"

#include <algorithm>

namespace velk::platform {

namespace {
uint32_t le32(std::string_view d, size_t off) {
  return static_cast<uint32_t>(static_cast<unsigned char>(d[off])) |
         static_cast<uint32_t>(static_cast<unsigned char>(d[off + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[off + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(d[off + 3])) << 24;
}

PortMap parseTable(std::string_view data, size_t rowSize, size_t portAt, size_t pidAt) {
  PortMap m;
  if (data.size() < 4) return m;
  const uint64_t n = le32(data, 0);
  if (data.size() < 4 + n * rowSize) return m;
  for (uint64_t i = 0; i < n; ++i) {
    const size_t row = 4 + static_cast<size_t>(i) * rowSize;
    const uint32_t pid = le32(data, row + pidAt);
    if (pid <= 4) continue;
    // The port sits in network byte order in the low 16 bits of a little-endian DWORD.
    const auto hi = static_cast<unsigned char>(data[row + portAt]);
    const auto lo = static_cast<unsigned char>(data[row + portAt + 1]);
    m[static_cast<uint16_t>(hi << 8 | lo)] = pid;
  }
  return m;
}
}  // namespace

PortMap parseTCPTable4(std::string_view data) { return parseTable(data, 24, 8, 20); }
PortMap parseTCPTable6(std::string_view data) { return parseTable(data, 56, 20, 52); }

uint32_t OwnerCache::askRecent(uint64_t key, size_t most) {
  if (!owns_) return 0;
  for (uint32_t pid : recent_) {
    if (most-- == 0) break;
    // Not added to the snapshot: each connection is looked up once, and while the recent
    // owners answer every lookup no query runs to replace it, so it would grow without end.
    if (owns_(pid, key)) return pid;
  }
  return 0;
}

void OwnerCache::noteOwner(uint32_t pid) {
  auto it = std::find(recent_.begin(), recent_.end(), pid);
  if (it != recent_.end()) recent_.erase(it);
  recent_.insert(recent_.begin(), pid);
  if (recent_.size() > kRecent) recent_.pop_back();
}

void OwnerCache::scan(std::unique_lock<std::mutex>& lk, Clock::time_point start) {
  // The query runs without the lock so lookups the snapshot answers are not held up by it;
  // lookups that need it wait for this one instead of starting their own.
  scanning_ = true;
  lk.unlock();
  Scan next;
  bool ok = false;
  try {
    ok = query_(next);
  } catch (...) {
    ok = false;
  }
  lk.lock();
  scanning_ = false;
  everScanned_ = true;
  if (ok) {
    snap_ = std::move(next.owners);
    hidden_ = std::move(next.hiddenGroups);
    okFrom_ = start;
    next_ = start + kPeriod;
    std::erase_if(misses_, [&](const auto& m) { return start - m.second >= kPeriod; });
  } else {
    next_ = start + kRetryAfterFailure;
  }
  scanned_.notify_all();
}

size_t OwnerCache::Remembered() const {
  std::lock_guard lk(mu_);
  return snap_.size() + misses_.size();
}

OwnerCache::Answer OwnerCache::TryLookup(uint64_t key, Clock::time_point since,
                                         std::optional<uint32_t> group, Mode mode) {
  std::unique_lock lk(mu_);
  bool askedRecent = false;
  for (;;) {
    if (auto it = snap_.find(key); it != snap_.end()) {
      noteOwner(it->second);
      return {it->second, {}};
    }
    const auto now = now_();
    if (auto it = misses_.find(key); it != misses_.end() && now - it->second < kPeriod) {
      return {};
    }
    // No process we can see is of a hidden group, so asking the recent owners is wasted there.
    const bool hidden = group && hidden_.contains(*group);
    if (!askedRecent && !hidden) {
      askedRecent = true;
      // An io thread asks only the latest owners: a burst nobody can be found for must not
      // keep it busy reading descriptor tables.
      if (uint32_t pid = askRecent(key, mode == Mode::kQuick ? kQuickRecent : kRecent);
          pid != 0) {
        noteOwner(pid);
        return {pid, {}};
      }
    }
    if (okFrom_ && *okFrom_ >= since) {
      // A snapshot begun after the connection existed does not hold it: its owner cannot be
      // found (another user's program, a sandbox). Remembered so a repeat costs nothing.
      misses_[key] = now;
      return {};
    }
    if (mode == Mode::kQuick) return {0, {}, true};
    if (scanning_) {
      scanned_.wait(lk, [&] { return !scanning_; });
      continue;
    }
    if (everScanned_ && now < next_) {
      // Waiting for the next snapshot is pointless when it cannot see the key's owner.
      if (hidden) {
        misses_[key] = now;
        return {};
      }
      return {0, next_};
    }
    scan(lk, now);
    if (!okFrom_ || *okFrom_ < since) {
      if (auto it = snap_.find(key); it != snap_.end()) return {it->second, {}};
      return {0, next_};  // the query failed: a later one may still find it
    }
  }
}

}  // namespace velk::platform
