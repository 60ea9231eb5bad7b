#pragma once
// The release side: Ed25519 keys, signed envelopes and package zips. Used by the signer tool
// and by tests; the program itself only verifies.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "release/manifest.hpp"

namespace velk::release {

struct SigningKey {
  std::string privatePem;  // PKCS#8 PEM
  std::string publicRaw;   // 32 bytes
};

Result<SigningKey> GenerateSigningKey();
/// The key from a PKCS#8 PEM private key.
Result<SigningKey> LoadSigningKey(std::string_view privatePem);
Result<std::string> SignEd25519(const SigningKey& key, std::string_view message);

/// {"payload":<payload as given>,"signature":"<base64>"}.
Result<std::string> MakeEnvelope(const SigningKey& key, std::string_view payload);

/// One zip entry. `mode` is the Unix mode recorded for it (type bits included).
struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
};
Result<std::string> BuildZip(const std::vector<ZipEntry>& entries);

/// The manifest's JSON (keys in their documented order), two-space indented.
std::string ManifestJSON(const Manifest& m);
/// A manifest for `files`, packaged as download/<version>/<packageName>.
Manifest DescribeRelease(std::string_view channel, std::string_view platform,
                         std::string_view version, std::string_view publishedAt,
                         std::string_view notes, std::string_view packageName,
                         const std::vector<ZipEntry>& files, std::string_view zipBytes);

}  // namespace velk::release
