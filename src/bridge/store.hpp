#pragma once
// Files the browser bridge hands between the page and the methods in place of the window's
// dialogs: exports the page downloads, uploads the next open dialog returns. No Asio here.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velk::bridge {

/// "%41b" → "Ab"; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s);
/// RFC 3986 unreserved bytes kept, every other byte escaped.
std::string PercentEncode(std::string_view s);
/// A name safe as one entry of a folder: the last path element, no control or reserved
/// characters, no leading dots or spaces, valid UTF-8 of at most 120 bytes; `fallback` when
/// nothing is left.
std::string SanitizeFileName(std::string_view name, std::string_view fallback);
/// Creates `dir/name`, or "name (2).ext", "name (3).ext"… when it exists, exclusively (two
/// callers never get the same file). Returns the path of the new empty file.
Result<std::filesystem::path> CreateFresh(const std::filesystem::path& dir,
                                          const std::string& name);

/// Exports handed out by save dialogs and the upload pending for the next open dialog.
/// Thread-safe.
class FileStore {
 public:
  /// At most this many exports stay downloadable; older ones are removed.
  static constexpr size_t kMaxExports = 256;

  explicit FileStore(std::filesystem::path dataDir);

  /// A fresh file under "exports" named after `defaultName`; it becomes downloadable.
  Result<std::filesystem::path> NewExport(std::string_view defaultName);
  /// The bytes of the export handed out under that file name, once: the file is removed and
  /// forgotten, since exports may hold line passwords in the clear. Nothing when no such export
  /// is waiting; an error when it cannot be read (it is removed all the same).
  std::optional<Result<std::string>> TakeExport(std::string_view name);
  /// Removes every export, downloaded or not (at start, for what an earlier run left, and at
  /// the end of the run).
  void ClearExports();

  /// Stores `data` under "uploads" with a sanitised form of `name` ("name (2).ext" when taken).
  Result<std::filesystem::path> SaveUpload(std::string_view name, std::string_view data);
  /// Stores a dropped file in a folder of its own under "uploads", so it keeps its exact
  /// (sanitised) name: a dropped program is known by its file name.
  Result<std::filesystem::path> SaveDrop(std::string_view name, std::string_view data);
  /// Removes what earlier runs uploaded; nothing refers to it any more.
  void ClearUploads();
  /// Makes `path` the answer of the next open dialog (replacing an unclaimed one).
  void SetPending(std::filesystem::path path);
  /// The pending upload, consumed; empty when there is none.
  std::string TakePending();

 private:
  static Result<std::filesystem::path> fill(const std::filesystem::path& p,
                                            std::string_view data);
  std::filesystem::path exports_;
  std::filesystem::path uploads_;
  mutable std::mutex mu_;
  std::deque<std::filesystem::path> handedOut_;
  std::optional<std::filesystem::path> pending_;
};

}  // namespace velk::bridge
