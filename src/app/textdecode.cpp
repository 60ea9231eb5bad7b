#include "app/textdecode.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/text.hpp"

namespace velk::app {

namespace {

// Files with only ASCII text written as UTF-16 without a mark: every unit looked at has a
// non-zero low byte and a zero high byte.
constexpr size_t kSniffUnits = 32;
constexpr size_t kSniffMinUnits = 4;
constexpr size_t kSniffMinBytes = 8;

bool looksLikeUTF16LE(std::string_view b) {
  if (b.size() < kSniffMinBytes) return false;
  const size_t units = std::min(kSniffUnits, b.size() / 2);
  if (units < kSniffMinUnits) return false;
  for (size_t i = 0; i < units; ++i) {
    if (b[2 * i] == '\0' || b[2 * i + 1] != '\0') return false;
  }
  return true;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

std::string decodeGB18030(std::string_view b) {
  Iconv cd("UTF-8", "GB18030");
  std::string out;
  if (!cd.ok()) {
    // No converter: keep what is ASCII rather than lose the whole text.
    for (unsigned char c : b) AppendRune(out, c < 0x80 ? c : kRuneError);
    return out;
  }
  out.reserve(b.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(b.data());
  size_t inLeft = b.size();
  char buf[4096];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    const size_t rc = ::iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    const int err = errno;
    out.append(buf, static_cast<size_t>(o - buf));
    if (rc != static_cast<size_t>(-1)) break;
    if (err == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character for its first byte, then go on.
    AppendRune(out, kRuneError);
    ++in;
    --inLeft;
    ::iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

std::string decodeUTF16(std::string_view b, bool littleEndian) {
  auto unit = [&](size_t i) -> char32_t {
    const auto lo = static_cast<unsigned char>(b[littleEndian ? i : i + 1]);
    const auto hi = static_cast<unsigned char>(b[littleEndian ? i + 1 : i]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  const size_t n = b.size() / 2 * 2;
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 2 < n) {
      const char32_t next = unit(i + 2);
      if (next >= 0xDC00 && next < 0xE000) {
        AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        i += 2;
        continue;
      }
    }
    // AppendRune turns a lone surrogate into U+FFFD.
    AppendRune(out, u);
  }
  return out;
}

std::string decodeText(std::string_view b) {
  if (b.starts_with("\xFF\xFE")) return decodeUTF16(b.substr(2), true);
  if (b.starts_with("\xFE\xFF")) return decodeUTF16(b.substr(2), false);
  if (b.starts_with("\xEF\xBB\xBF")) {
    b.remove_prefix(3);
  } else if (looksLikeUTF16LE(b)) {
    return decodeUTF16(b, true);
  }
  if (ValidUTF8(b)) return std::string(b);
  return decodeGB18030(b);
}

}  // namespace velk::app
