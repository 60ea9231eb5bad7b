// Decoding of dropped text files: byte-order marks, UTF-16 without a mark, UTF-8, GB18030.

#include "app/textdecode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::app {
namespace {

// Splits each unit with a mask and a shift, so the result does not depend on the byte order of the
// host. It adds no mark; cases that need one put it in front themselves. For u'a' (0x0061) little
// gives 61 00, big gives 00 61.
std::string utf16(std::u16string_view s, bool little) {
  std::string out;
  for (char16_t u : s) {
    const char lo = static_cast<char>(u & 0xFF);
    const char hi = static_cast<char>(u >> 8);
    out += little ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

TEST(DecodeText, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::string line = "1.2.3.4:1080#香港";
  // Two spellings matter here. The row with NUL bytes passes the length 6, since a plain literal
  // would end at the first NUL. Literals are split before "b" because a hex escape swallows the
  // hex digits that follow, and b is one.
  const Case cases[] = {
      {"utf-8 as it is", line, line},
      {"utf-8 signature dropped", "\xEF\xBB\xBF" + line, line},
      {"utf-16le with mark", "\xFF\xFE" + utf16(u"1.2.3.4:1080#香港", true), line},
      {"utf-16be with mark", "\xFE\xFF" + utf16(u"1.2.3.4:1080#香港", false), line},
      {"utf-16le ascii without mark", utf16(u"1.2.3.4:1080\r\n", true), "1.2.3.4:1080\r\n"},
      // Without a mark only ASCII-looking UTF-16 is recognised; three units are too few.
      {"short utf-16le stays bytes", utf16(u"abc", true), std::string("a\0b\0c\0", 6)},
      {"gb18030", "1.2.3.4:80#\xD6\xD0\xCE\xC4", "1.2.3.4:80#中文"},
      {"gb18030 four-byte", "\x81\x30\x81\x30", "\xC2\x80"},
      {"signature then gb18030", "\xEF\xBB\xBF\xD6\xD0", "中"},
      {"invalid bytes replaced",
       "a\xFF"
       "b\x81",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeText(c.bytes), c.want);
  }
}

TEST(DecodeUTF16, SurrogatesAndOddBytes) {
  struct Case {
    const char* name;
    std::u16string units;
    bool oddByte;
    std::string want;
  };
  // U+1F600 is stored as the units D83D DE00, and only that pair gives the four bytes F0 9F 98 80;
  // either half alone becomes U+FFFD (EF BF BD).
  const Case cases[] = {
      {"pair", u"\U0001F600x", false, "\xF0\x9F\x98\x80x"},
      {"lone high", std::u16string{0xD83D, u'x'}, false, "\xEF\xBF\xBDx"},
      {"lone high at the end", std::u16string{u'x', 0xD83D}, false, "x\xEF\xBF\xBD"},
      {"lone low", std::u16string{0xDE00, u'x'}, false, "\xEF\xBF\xBDx"},
      {"trailing odd byte ignored", u"ab", true, "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool little : {true, false}) {
      std::string bytes = utf16(c.units, little);
      // "ab" makes four bytes and the 'z' a fifth without a partner; it must vanish, not turn into
      // a replacement character.
      if (c.oddByte) bytes += 'z';
      EXPECT_EQ(decodeUTF16(bytes, little), c.want) << (little ? "LE" : "BE");
    }
  }
}

}  // namespace
}  // namespace velk::app
