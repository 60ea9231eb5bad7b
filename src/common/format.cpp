/*
 * Quotes strings with Go escapes and expands the format verbs behind Sprintf and Errorf. Arguments
 * arrive as variants that only refer to the caller's values, so nothing here may keep them beyond
 * the call. format takes one argument per verb, turns it into text through argText or Quote, pads
 * it and appends it. For %w it also hands the Error's address back, from which Errorf makes the
 * cause.
 */
#include "common/format.hpp"

#include <cstdio>

#include "common/text.hpp"

namespace velk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's unicode.IsPrint, restricted to the ranges that matter in practice: control and format
// characters, separators other than the ASCII space, private use and non-characters.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  switch (r) {
    case 0xAD: case 0x061C: case 0x1680: case 0x180E: case 0x202F: case 0x205F: case 0x3000:
    case 0xFEFF: return false;
    default: break;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF ||
      (r >= 0xF0000)) {
    return false;
  }
  return true;
}

// Writes the lowest `digits` hex digits, highest first, keeping leading zeros: 0xAD with 4 digits
// gives 00ad.
void appendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    // The length tells a broken byte from a validly encoded kRuneError, which is longer and is
    // handled as an ordinary character below.
    if (r == kRuneError && n <= 1) {
      out += "\\x";
      appendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
      // Steps one byte whatever n is, so the loop moves on even if n is 0.
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, n);
    i += n;
    // Both characters are printable, so this test has to come before isPrint or they would go out
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHexDigits(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHexDigits(out, r, 4);
    } else {
      out += "\\U";
      appendHexDigits(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

namespace fmtdetail {

namespace {
std::string argText(const Arg& a) {
  if (auto* s = std::get_if<std::string_view>(&a)) return std::string(*s);
  if (auto* i = std::get_if<int64_t>(&a)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&a)) return std::to_string(*u);
  if (auto* e = std::get_if<const Error*>(&a)) return (*e)->Text();
  return {};
}
}  // namespace

std::string format(std::string_view fmt, const std::vector<Arg>& args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone '%' at the very end is printed as it is.
    if (c != '%' || i + 1 >= fmt.size()) {
      out.push_back(c);
      continue;
    }
    ++i;
    if (fmt[i] == '%') {
      out.push_back('%');
      continue;
    }
    // Optional zero-padded width, as in %02x.
    bool zero = false;
    int width = 0;
    if (fmt[i] == '0') {
      zero = true;
      ++i;
    }
    while (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9') {
      width = width * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i >= fmt.size()) break;
    char verb = fmt[i];
    // Too few arguments leave a visible mark, such as %!d(MISSING), instead of failing; surplus
    // arguments are ignored.
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    std::string piece;
    switch (verb) {
      case 'q': piece = Quote(argText(a)); break;
      case 'x': {
        uint64_t v = 0;
        // A negative number prints as its 64-bit two's complement, so -1 gives sixteen f's. Text
        // and Errors are dumped byte by byte instead: "AB" gives 4142.
        if (auto* s = std::get_if<int64_t>(&a)) v = static_cast<uint64_t>(*s);
        else if (auto* u = std::get_if<uint64_t>(&a)) v = *u;
        else {
          for (unsigned char ch : argText(a)) {
            piece.push_back(kHex[ch >> 4]);
            piece.push_back(kHex[ch & 0xF]);
          }
          break;
        }
        char buf[24];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
        piece = buf;
        break;
      }
      case 'w':
        // Sprintf passes null here. With several %w the last Error wins; an argument of another
        // type is printed but sets no cause.
        if (wrapped != nullptr) {
          if (auto* e = std::get_if<const Error*>(&a)) *wrapped = *e;
        }
        piece = argText(a);
        break;
      default: piece = argText(a); break;  // s, d, v
    }
    // Width counts bytes and never cuts: %02x turns 10 into "0a" and leaves 256 as "100".
    if (static_cast<int>(piece.size()) < width) {
      out.append(static_cast<size_t>(width) - piece.size(), zero ? '0' : ' ');
    }
    out += piece;
  }
  return out;
}

}  // namespace fmtdetail
}  // namespace velk
