#pragma once
// The Linux protector: AES-256-GCM under a 32-byte per-user key. The key lives in the user's
// Secret Service keyring when one is reachable, otherwise in a file only the user can read.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/secret.hpp"

namespace velk::platform {

/// $XDG_DATA_HOME/velk/secret.key (default ~/.local/share/velk/secret.key).
std::filesystem::path DefaultSecretKeyFile();

/// A protector whose key is `keyFile` (created with mode 0600, its folder 0700, on the first
/// Protect). The key is read once and kept in memory.
std::shared_ptr<SecretProtector> NewKeyFileProtector(std::filesystem::path keyFile);

/// Where the key is kept.
enum class SecretBackend {
  kAuto,     // the Secret Service when it answers, else the key file
  kFile,     // the key file only
  kKeyring,  // the Secret Service only; failing when it cannot be reached
};

/// The environment variable that chooses the backend: "file", "keyring", or unset/"auto".
inline constexpr const char* kSecretBackendEnv = "VELK_SECRET_BACKEND";

/// The backend named by VELK_SECRET_BACKEND; an unknown value is an error.
Result<SecretBackend> SecretBackendFromEnv();

struct SecretOptions {
  SecretBackend backend = SecretBackend::kAuto;
  /// Empty: DefaultSecretKeyFile().
  std::filesystem::path keyFile;
  /// Bound on all Secret Service calls of one key lookup (a hung keyring daemon must not hang
  /// the program; the calls themselves have no timeout).
  std::chrono::milliseconds keyringTimeout{10000};
};

/// The user's protector with the key in the keyring or the key file:
/// - the keyring's key wins; a key file that holds a different key still opens what it sealed;
/// - no key in the keyring but a key file: the file's key is copied into the keyring and the
///   file is kept (it is the fallback when the keyring is away);
/// - no key anywhere: a fresh key goes into the keyring only;
/// - keyring away or refusing (kAuto): the key file, as NewKeyFileProtector. When the keyring
///   once held the only key (marked by KeyringMarkerFile), no new file key is made: that would
///   seal new values under a key the next run cannot open.
/// The key is resolved on first use; a failed resolution is retried after 30 s.
std::shared_ptr<SecretProtector> NewUserSecretProtector(SecretOptions opt);

/// Beside the key file: records that the user's key was put into the keyring.
std::filesystem::path KeyringMarkerFile(const std::filesystem::path& keyFile);

/// The key held by the Secret Service (32 raw bytes), nullopt when it holds none; an error
/// when the service cannot be reached within `timeout`.
Result<std::optional<std::string>> LookupKeyringKey(std::chrono::milliseconds timeout);

}  // namespace velk::platform
