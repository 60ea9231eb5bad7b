#pragma once
// The signed release envelope and the manifest inside it. The signature covers the payload's
// bytes exactly as they stand in the envelope, and it is checked before any of them is parsed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velk::release {

inline constexpr size_t kMaxEnvelope = 262144;
inline constexpr size_t kMaxPayload = 65536;
inline constexpr size_t kMaxNotes = 4000;  // code points
inline constexpr int64_t kMaxPackage = 536870912;
/// Ed25519 public keys are 32 raw bytes.
inline constexpr size_t kPublicKeySize = 32;
inline constexpr int64_t kMaxFilesTotal = 1073741824;
inline constexpr size_t kMaxFiles = 64;
inline constexpr size_t kMaxFileName = 120;

/// The name of the program's main executable inside a package, per platform.
inline constexpr std::string_view kWindowsMainExe = "VELK加速器.exe";
inline constexpr std::string_view kLinuxMainExe = "velk";
/// The updater's own files in the staging folder.
inline constexpr std::string_view kStagedName = "staged.json";
inline constexpr std::string_view kWindowsHelperName = "update-helper.exe";
inline constexpr std::string_view kLinuxHelperName = "update-helper";

struct FileEntry {
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
};

struct PackageInfo {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
};

struct Manifest {
  std::string Channel;
  std::string Platform;
  std::string Version;
  /// As it stands in the manifest (RFC 3339), and the instant it names.
  std::string PublishedAt;
  int64_t PublishedUnix = 0;
  std::string Notes;
  PackageInfo Package;
  std::vector<FileEntry> Files;
  std::optional<FileEntry> Installer;

  /// The first content rule that fails, wrapping ErrInvalid.
  Status Validate() const;
  /// The hash of the file named exactly `name`, or empty.
  std::string FileHash(std::string_view name) const;
};

struct Envelope {
  /// The payload's raw bytes, first to last, as in the envelope text.
  std::string Payload;
  std::string Signature;

  /// Checks the signature over Payload with the 32-byte Ed25519 key, then decodes and
  /// validates the manifest.
  Result<Manifest> Verify(std::string_view publicKey) const;
};

Result<Envelope> ReadEnvelope(std::string_view data);

/// The main executable's name in a package for `platform` ("windows-*" or anything else).
std::string_view MainExeName(std::string_view platform);
/// The helper copy's name in the staging folder for `platform`.
std::string_view HelperName(std::string_view platform);

bool SafeFileName(std::string_view name);
/// `lowerBase`: a lower-case file name without its extension.
bool windowsReservedName(std::string_view lowerBase);
/// "download/<version>/<safe file name>".
bool ValidDownloadPath(std::string_view path);

/// Ed25519 (RFC 8032, pure) over `message`; false for keys or signatures of the wrong length.
bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

/// Parses an RFC 3339 date-time into Unix seconds.
std::optional<int64_t> ParseRFC3339(std::string_view text);

}  // namespace velk::release
