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

uint32_t OwnerCache::find(uint64_t key) const {
  auto it = snap_.find(key);
  return it == snap_.end() ? 0 : it->second;
}

void OwnerCache::refresh(bool force) {
  const auto now = now_();
  if (!force && everRefreshed_ && now - last_ < std::chrono::milliseconds(200)) return;
  Snapshot next;
  const bool ok = query_(next);
  ++refreshes_;
  if (ok) snap_ = std::move(next);
  misses_.clear();
  everRefreshed_ = true;
  // A failed query may be retried by a normal refresh after 50 ms.
  last_ = ok ? now : now - std::chrono::milliseconds(150);
}

uint32_t OwnerCache::askRecent(uint64_t key) {
  if (!owns_) return 0;
  for (uint32_t pid : recent_) {
    if (owns_(pid, key)) {
      snap_[key] = pid;
      return pid;
    }
  }
  return 0;
}

void OwnerCache::noteOwner(uint32_t pid) {
  auto it = std::find(recent_.begin(), recent_.end(), pid);
  if (it != recent_.end()) recent_.erase(it);
  recent_.insert(recent_.begin(), pid);
  if (recent_.size() > kRecent) recent_.pop_back();
}

uint32_t OwnerCache::Lookup(uint64_t key) {
  std::lock_guard lk(mu_);
  // The snapshot and the recent owners answer most lookups; only then is the snapshot renewed
  // (at most every 200 ms), then forced once per missed key.
  uint32_t pid = find(key);
  if (pid == 0) pid = askRecent(key);
  if (pid == 0) {
    refresh(false);
    pid = find(key);
  }
  if (pid != 0) {
    noteOwner(pid);
    return pid;
  }
  const auto now = now_();
  if (auto it = misses_.find(key);
      it != misses_.end() && now - it->second < std::chrono::milliseconds(200)) {
    return 0;
  }
  refresh(true);
  pid = find(key);
  if (pid == 0) {
    misses_[key] = now_();
  } else {
    noteOwner(pid);
  }
  return pid;
}

int OwnerCache::Refreshes() const {
  std::lock_guard lk(mu_);
  return refreshes_;
}

}  // namespace velk::platform
