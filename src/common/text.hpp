#pragma once
// Text helpers with Go's semantics, for the rules that are written in terms of them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

inline constexpr char32_t kRuneError = 0xFFFD;

/// Decodes the first UTF-8 character: (rune, byte length). Invalid input gives (kRuneError, 1);
/// empty input gives (kRuneError, 0).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

/// Go's unicode.IsSpace.
bool IsSpaceRune(char32_t r);
/// Go's strings.TrimSpace (Unicode white space).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
/// Lower-cases ASCII, Latin-1, Greek and Cyrillic letters (the scripts process names use);
/// other characters are kept as they are.
std::string ToLower(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
bool AllDigits(std::string_view s);  // non-empty and every byte '0'..'9'

/// Go's strings.Split: n+1 pieces for n separators; empty input gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

/// The longest prefix of `s` of at most `maxBytes` bytes that ends on a character boundary.
std::string_view TruncateUTF8(std::string_view s, size_t maxBytes);

/// Parses a whole decimal integer with an optional sign (Go's strconv.Atoi); false on any
/// other character or overflow.
bool ParseInt(std::string_view s, int64_t& out);

}  // namespace velk
