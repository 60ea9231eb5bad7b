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

}  // namespace velk
