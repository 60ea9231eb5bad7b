#pragma once
// Whole-file reads and crash-safe replacement of small files (settings, keys, certificates).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velk {

/// An errno in the lower-case wording of the platform's file errors ("permission denied").
std::string ErrnoText(int err);

/// The whole file. A missing file fails with kind kNotExist, so callers can tell it from a
/// file that exists but cannot be read.
Result<std::string> ReadFile(const std::string& path);

/// Replaces `path` with `data` so that a reader, or the next start after a crash or power
/// loss, sees the old file or the whole new one, with `mode` set explicitly. The data goes to a
/// temporary file in the same folder (`tmpPath`, or a fresh unique name when empty; an earlier
/// file of that name is replaced, never reused), is synced, renamed onto `path`, and the folder
/// is synced so the rename itself survives.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const std::string& tmpPath = {});

/// Makes the entries of `dir` (a file just created, linked or renamed there) durable.
Status SyncDir(const std::string& dir);

/// Mode of every file written for the user alone: logs, exports, settings.
inline constexpr mode_t kOwnerOnlyFile = 0600;
/// Mode of folders that hold such files.
inline constexpr mode_t kOwnerOnlyDir = 0700;

/// Creates or truncates `path` and writes `data`; the file ends with exactly `mode`, whatever
/// the umask or the mode an earlier file of that name had (when it is ours). A failed write
/// leaves what was written.
Status WriteFileMode(const std::string& path, std::string_view data, mode_t mode);

/// Appends `data` to `path`, creating it with `mode`; an existing file of this user is brought
/// to `mode` first.
Status AppendFileMode(const std::string& path, std::string_view data, mode_t mode);

/// Creates `dir` (and missing parents) with the last folder private to its owner; an existing
/// folder that belongs to this user loses every group and other permission. A folder of
/// another owner is left as it is.
Status MakePrivateDir(const std::string& dir);

/// Takes every permission beyond `mode` away from an existing file of this user (an older
/// build may have left it readable to others). A missing file, or one of another owner, is
/// left alone.
void RestrictFileMode(const std::string& path, mode_t mode);

}  // namespace velk
