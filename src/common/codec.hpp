#pragma once
// Encodings and digests: Base64 (standard, URL-safe unpadded), hex, SHA-256, HMAC-SHA256.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 32>;

std::string Base64Std(std::string_view data);
std::string Base64URL(std::string_view data);  // unpadded
/// Strict decoding (Go's StdEncoding / RawURLEncoding): nullopt on any malformed input.
std::optional<std::string> DecodeBase64Std(std::string_view text);
std::optional<std::string> DecodeBase64URL(std::string_view text);

std::string HexEncode(std::string_view data);
std::optional<std::string> HexDecode(std::string_view text);

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);
/// Constant-time comparison of equal-length buffers; false when the lengths differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

inline std::string_view AsText(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace velk
