/*
 * Keeps exports and uploads under two folders of one data directory, with the percent-coding and
 * name cleaning that go with them. An incoming name passes through SanitizeFileName, then
 * CreateFresh claims an unused path by creating an empty file there. Uploads and drops are then
 * filled by an atomic replacement, while an export is returned empty for its caller to write.
 * Export paths wait in a queue until TakeExport claims one, and one pending path waits for
 * TakePending. A single mutex guards both, and file work happens outside it.
 */
#include "bridge/store.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"

namespace velk::bridge {

namespace fs = std::filesystem;

namespace {

// Returns -1 for a non-hex character, so callers can tell it from the digit 0; 'c' gives 12.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool reservedRune(char32_t r) {
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return true;
  switch (r) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
    case kRuneError:
      return true;
    default:
      return false;
  }
}

// Finds "name (n).ext" for the n-th attempt; the extension is what follows the last dot.
std::string numbered(const std::string& name, int n) {
  if (n == 1) return name;
  const size_t dot = name.rfind('.');
  const std::string suffix = " (" + std::to_string(n) + ")";
  // A dot at position 0 starts a hidden name, not an extension, so the number goes at the end.
  // Otherwise only the last dot counts: "a.tar.gz" with n = 2 becomes "a.tar (2).gz".
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// Applied before numbering, so a copy's name can be up to 8 bytes longer, as with " (10000)".
constexpr size_t kMaxNameBytes = 120;
// A folder with this many numbered copies of one name gets no more of them.
constexpr int kMaxCopies = 10000;

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be present: "%4" has size 2, so i + 2 reaches the end and the whole input
    // is rejected.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the last of the three. In "%41b", i goes
    // from 0 to 2, then to 3 at 'b'.
    i += 2;
  }
  return out;
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes from 0x80 up don't turn negative and index outside kHex: 0xE9 gives digits
  // 14 and 9, "%E9".
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The order of steps matters. Dropping reserved characters can expose a leading dot, so leading
// dots are cut afterwards, and truncation can expose a trailing dot or space, so the tail is
// trimmed last. "x/a:b. " becomes "a:b. ", then "ab. ", then "ab"; ".." ends up empty and yields
// the fallback, which is returned unfiltered.
std::string SanitizeFileName(std::string_view name, std::string_view fallback) {
  if (const size_t cut = name.find_last_of("/\\"); cut != std::string_view::npos) {
    name = name.substr(cut + 1);
  }
  std::string clean;
  while (!name.empty()) {
    auto [r, n] = DecodeRune(name);
    if (!reservedRune(r)) clean.append(name.substr(0, n));
    name.remove_prefix(n);
  }
  size_t b = 0;
  while (b < clean.size() && (clean[b] == '.' || clean[b] == ' ')) ++b;
  clean.erase(0, b);
  clean = std::string(TruncateUTF8(clean, kMaxNameBytes));
  while (!clean.empty() && (clean.back() == '.' || clean.back() == ' ')) clean.pop_back();
  return clean.empty() ? std::string(fallback) : clean;
}

Result<fs::path> CreateFresh(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(dir.string() + ": " + ec.message());
  for (int n = 1; n <= kMaxCopies; ++n) {
    fs::path p = dir / numbered(name, n);
    // O_EXCL makes the existence test and the creation one step, so a name taken by another thread
    // or process fails with EEXIST and the loop tries the next number.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    // Other errors, such as a missing permission, would not go away with another number, so they
    // end the search at once.
    if (errno != EEXIST) return Fail(p.string() + ": " + ErrnoText(errno));
  }
  return Fail(dir.string() + ": too many files named " + name);
}

FileStore::FileStore(fs::path dataDir)
    : exports_(dataDir / "exports"), uploads_(dataDir / "uploads") {}

Result<fs::path> FileStore::NewExport(std::string_view defaultName) {
  auto p = CreateFresh(exports_, SanitizeFileName(defaultName, "export"));
  if (!p) return p;
  std::optional<fs::path> dropped;
  {
    std::lock_guard lk(mu_);
    handedOut_.push_back(*p);
    // The 257th waiting export pushes out the oldest. Its path is moved out here and the file is
    // deleted after the lock is released, so disk work does not hold up other callers.
    if (handedOut_.size() > kMaxExports) {
      dropped = std::move(handedOut_.front());
      handedOut_.pop_front();
    }
  }
  std::error_code ignored;
  if (dropped) fs::remove(*dropped, ignored);
  return p;
}

// The name must match the file name actually created, including any " (2)", not the default name
// first asked for.
std::optional<Result<std::string>> FileStore::TakeExport(std::string_view name) {
  fs::path p;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(handedOut_.begin(), handedOut_.end(),
                           [&](const fs::path& e) { return e.filename().string() == name; });
    if (it == handedOut_.end()) return std::nullopt;
    p = std::move(*it);
    // Erasing the entry under the lock claims the export: a second caller with the same name finds
    // nothing, even while the first is still reading.
    handedOut_.erase(it);
  }
  Result<std::string> bytes = ReadFile(p.string());
  std::error_code ignored;
  fs::remove(p, ignored);
  return bytes;
}

void FileStore::ClearExports() {
  {
    std::lock_guard lk(mu_);
    // The list is emptied before the folder goes, so TakeExport no longer finds these entries
    // during the deletion. CreateFresh makes the folder again when it is next needed.
    handedOut_.clear();
  }
  std::error_code ignored;
  fs::remove_all(exports_, ignored);
}

Result<fs::path> FileStore::SaveUpload(std::string_view name, std::string_view data) {
  auto p = CreateFresh(uploads_, SanitizeFileName(name, "upload"));
  if (!p) return p;
  return fill(*p, data);
}

Result<fs::path> FileStore::SaveDrop(std::string_view name, std::string_view data) {
  std::error_code ec;
  // mkdtemp creates only the last folder, so its parent must exist first. It also replaces the X's
  // in tmpl in place, which is why tmpl then holds the real path.
  fs::create_directories(uploads_, ec);
  if (ec) return Fail(uploads_.string() + ": " + ec.message());
  std::string tmpl = (uploads_ / "drop-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(tmpl + ": " + ErrnoText(errno));
  auto p = CreateFresh(tmpl, SanitizeFileName(name, "upload"));
  if (!p) return p;
  return fill(*p, data);
}

void FileStore::ClearUploads() {
  std::error_code ignored;
  fs::remove_all(uploads_, ignored);
}

Result<fs::path> FileStore::fill(const fs::path& p, std::string_view data) {
  // The rename inside replaces the empty file that CreateFresh made to hold the name. On failure
  // that file is removed, so no empty or unconfirmed upload stays behind.
  if (auto st = WriteFileAtomic(p.string(), data, 0600); !st) {
    std::error_code ignored;
    fs::remove(p, ignored);
    return Fail(st.error());
  }
  return p;
}

void FileStore::SetPending(fs::path path) {
  std::lock_guard lk(mu_);
  pending_ = std::move(path);
}

std::string FileStore::TakePending() {
  std::lock_guard lk(mu_);
  // Having no pending path is reported as an empty string, not an error.
  std::string out = pending_ ? pending_->string() : std::string();
  pending_.reset();
  return out;
}

}  // namespace velk::bridge
