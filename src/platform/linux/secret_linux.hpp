#pragma once
// The Linux protector: AES-256-GCM under a 32-byte per-user key kept in a file only the user
// can read.

#include <filesystem>
#include <memory>

#include "platform/secret.hpp"

namespace velk::platform {

/// $XDG_DATA_HOME/velk/secret.key (default ~/.local/share/velk/secret.key).
std::filesystem::path DefaultSecretKeyFile();

/// A protector whose key is `keyFile` (created with mode 0600, its folder 0700, on the first
/// Protect). The key is read once and kept in memory.
std::shared_ptr<SecretProtector> NewKeyFileProtector(std::filesystem::path keyFile);

}  // namespace velk::platform
