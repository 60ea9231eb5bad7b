/*
 * Decodes and encodes UTF-8 by hand and builds trimming, case mapping, splitting and integer
 * parsing beside it. ValidUTF8, TrimSpace and ToLower walk a string by the length DecodeRune
 * returns; kRuneError with length 1 marks a broken byte, while a genuine U+FFFD has length 3. The
 * ASCII helpers leave bytes from 0x80 up untouched. TrimSpace, Split and TruncateUTF8 return views
 * into the caller's string, whose storage must outlive them.
 */
#include "common/text.hpp"

#include <limits>

namespace velk {

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so they fall
  // through to the error.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A cut or malformed sequence costs one byte, so the caller resumes right after it and loses no
  // good character: E2 41 gives an error, then 'A'.
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // The bit patterns alone let through overlong forms and surrogates: E0 80 80 yields 0, below the
  // minimum of 0x800, and ED A0 80 yields U+D800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s.substr(start));
    if ((r == kRuneError && n == 1) || !IsSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    auto [r, n] = DecodeRune(s.substr(b, end - b));
    // The character must reach exactly to `end`. In "x", 20, 80 the step back lands on the space,
    // which decodes to one byte of the two, so the stray 80 stops the trimming.
    if (n != end - b || !IsSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == kRuneError && n <= 1) {
      // Copied as it is, since AppendRune would turn this one bad byte into the three of U+FFFD.
      out.push_back(s[i]);
      i += 1;
      continue;
    }
    // Small letters sit 32 above their capitals, but 80 above for U+0400 to U+040F: U+0401 becomes
    // U+0451. U+00D7 is the multiplication sign and U+03A2 is unassigned, so both are left out.
    if (r >= 'A' && r <= 'Z') r += 32;
    else if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
             (r >= 0x410 && r <= 0x42F)) r += 32;
    else if (r >= 0x400 && r <= 0x40F) r += 80;
    AppendRune(out, r);
    i += n;
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
    return out;
  }
  size_t pos = 0;
  for (;;) {
    size_t k = s.find(sep, pos);
    if (k == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string_view TruncateUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[end] is in bounds because the string is longer than maxBytes. For 61 C3 A9 and a limit of 2,
  // s[2] is a continuation byte, so the cut moves back to 1 and leaves "a".
  size_t end = maxBytes;
  // Back up over continuation bytes of a character cut in the middle.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!AllDigits(s)) return false;
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v never passes the limit: 922337203685477580 may still take a
    // 7 in a positive number, but not an 8.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating as unsigned also covers -9223372036854775808, whose magnitude does not fit int64_t.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace velk
