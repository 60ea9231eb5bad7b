/*
 * Converts bytes to and from Base64 and hex text, and wraps OpenSSL for SHA-256, HMAC-SHA-256 and
 * comparison. Both Base64 forms run through one encoder and one decoder, which differ only by
 * alphabet and padding. The decoders are strict and return nullopt for the whole text on any bad
 * character or length, never a partial result.
 */
#include "common/codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace velk {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each group of three bytes, the last one rounded up; without padding this
  // can be slightly more than needed.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte fills 8 of the 12 bits in two characters, and the rest are zero: "M" (77) gives 19
    // and 16, so "TQ==".
    uint32_t v = byte(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet, bool pad) {
  int8_t map[256];
  // -1 marks characters outside the alphabet. "=" is one of them, so padding in the middle, a
  // third "=" or any padding in the unpadded form is refused below.
  for (auto& m : map) m = -1;
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  size_t padCount = 0;
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (padCount < 2 && padCount < text.size() && text[text.size() - 1 - padCount] == '=') {
      ++padCount;
    }
    text.remove_suffix(padCount);
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = map[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of acc harmlessly, since at most 12 low bits are still unread.
    // For "TQ", acc is 19 * 64 + 16 = 1232 with 12 bits, and 1232 >> 4 gives back 77. "TR" leaves
    // 1 in the low 4 bits and is refused, so one value has one spelling.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // Trailing bits must be zero (strict, like Go).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Std(std::string_view d) { return encode(d, kStd, true); }
std::string Base64URL(std::string_view d) { return encode(d, kURL, false); }
std::optional<std::string> DecodeBase64Std(std::string_view t) { return decode(t, kStd, true); }
std::optional<std::string> DecodeBase64URL(std::string_view t) { return decode(t, kURL, false); }

std::string HexEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Accepts both letter cases, while HexEncode writes lower case, so decoding and encoding again may
// change the text. An empty text gives an empty string, not nullopt.
std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

Digest Sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(), &len);
  return d;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return early, so timing can reveal the length. For equal lengths it does not
  // depend on where the bytes differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velk
