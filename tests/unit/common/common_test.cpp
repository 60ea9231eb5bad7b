/*
 * Pins the exact output of small shared helpers: error wrapping, Go-style formatting and quoting,
 * host:port and IP text, UTF-8 trimming, codecs, JSON, the clock and the context. The tests don't
 * depend on each other; those with many inputs walk a table and trace the input, so a failure
 * names its row. Error texts and encodings are compared whole, so changing even one character of
 * them shows up here.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/codec.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace velk {
namespace {

// Wrapping with %w does two things: it puts the inner text into the new one and keeps the inner
// error as the cause, which is how Is() still finds kTimeout two levels down.
TEST(Error, WrapKeepsWholeTextAndKindThroughChain) {
  Error inner("i/o timeout", ErrorKind::kTimeout);
  Error mid = Errorf("line dial %s: %w", "1.2.3.4:1080", inner);
  Error outer = Errorf("attempt %d: %w", 2, mid);
  EXPECT_EQ(outer.Text(), "attempt 2: line dial 1.2.3.4:1080: i/o timeout");
  EXPECT_TRUE(outer.Is(ErrorKind::kTimeout));
  EXPECT_FALSE(outer.Is(ErrorKind::kRefused));
  // Cause() goes back one level only, so outer yields mid and not inner.
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), mid.Text());
  // %v prints the text but does not wrap.
  Error flat = Errorf("x: %v", inner);
  EXPECT_FALSE(flat.Is(ErrorKind::kTimeout));
  EXPECT_EQ(flat.Text(), "x: i/o timeout");
}

// The 02 in %02x is a minimum width: 3 is padded to 03, while 0xff already fills it.
TEST(Format, GoVerbs) {
  EXPECT_EQ(Sprintf("socks5: unsupported method 0x%02x", 3), "socks5: unsupported method 0x03");
  EXPECT_EQ(Sprintf("code=0x%02x", 0xff), "code=0xff");
  EXPECT_EQ(Sprintf("%d%%", -5), "-5%");
  EXPECT_EQ(Sprintf("bad host %q", "a\"b"), "bad host \"a\\\"b\"");
}

TEST(Quote, GoEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"中文", "\"中文\""},
      {std::string("\xff", 1), "\"\\xff\""},
      {"\xc2\x80", "\"\\u0080\""},
      {"\xe3\x80\x80", "\"\\u3000\""},  // ideographic space is not printable in Go
      {"back\\slash", "\"back\\\\slash\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(HostPort, SplitFollowsGoRules) {
  struct Case {
    // An empty err means the split must succeed; otherwise err is the whole error text and host
    // and port are not looked at. Empty parts are legal as long as the colon is there, as in
    // "host:" and ":80". An IPv6 host needs brackets, because in "::1:80" nothing tells the port
    // from the address.
    std::string in, host, port, err;
  } cases[] = {
      {"1.2.3.4:80", "1.2.3.4", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"host:", "host", "", ""},
      {":80", "", "80", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // A host with colons gets brackets so that SplitHostPort can take the result apart again.
  EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("example.com", "80"), "example.com:80");
}

TEST(IP, ParseAndCanonicalText) {
  struct Case {
    std::string in, want;  // want empty = invalid
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
      {"2001:db8:1:1:1:1:0:1", "2001:db8:1:1:1:1:0:1"},
      {"::", "::"},
      {"::1.2.3.4", "::102:304"},
      {"01.2.3.4", ""},
      {"1.2.3", ""},
      {"256.1.1.1", ""},
      {"fe80::1%eth0", ""},
      {"example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = IP::Parse(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->String(), c.want);
    }
  }
  EXPECT_TRUE(IP::Parse("::ffff:1.2.3.4")->Is4());
  EXPECT_TRUE(IP::Parse("127.9.9.9")->IsLoopback());
  EXPECT_TRUE(IP::Parse("::1")->IsLoopback());
  EXPECT_FALSE(IP::Parse("::2")->IsLoopback());
}

TEST(Text, TrimTruncateSplit) {
  EXPECT_EQ(TrimSpace("\t\u3000 a b \r\n"), "a b");
  // A stray byte that is not UTF-8 is not a space, so trimming must stop at it and keep it.
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  // "中" is three bytes: a cut inside it backs up to the character boundary.
  EXPECT_EQ(TruncateUTF8("ab中文", 4), "ab");
  // The limit counts bytes: two for "ab" and three for the first character make exactly 5.
  EXPECT_EQ(TruncateUTF8("ab中文", 5), "ab中");
  EXPECT_EQ(TruncateUTF8("abc", 90), "abc");
  auto parts = Split("a,,b", ",");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "");
  // Empty input still gives one empty field, so a caller can't take a size of zero as the sign of
  // it.
  EXPECT_EQ(Split("", ",").size(), 1u);
  int64_t v = 0;
  EXPECT_TRUE(ParseInt("-12", v));
  EXPECT_EQ(v, -12);
  EXPECT_FALSE(ParseInt("12a", v));
  // A value beyond int64 is refused, not clamped or wrapped.
  EXPECT_FALSE(ParseInt("99999999999999999999", v));
}

TEST(Codec, KnownVectors) {
  EXPECT_EQ(Base64Std("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(Base64Std("ab"), "YWI=");
  // The bits of fb ff split into 62, 63 and 60, which the URL alphabet writes as "-", "_" and "8",
  // with no padding after them.
  EXPECT_EQ(Base64URL(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(*DecodeBase64Std("YWI="), "ab");
  // The standard decoder insists on the padding that the URL form leaves out.
  EXPECT_FALSE(DecodeBase64Std("YWI").has_value());
  EXPECT_EQ(*DecodeBase64URL("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(HexEncode(AsText(Sha256("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(AsText(HmacSha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The explicit length is needed because the first byte is NUL, which would end a plain literal.
  EXPECT_EQ(*HexDecode("00ff"), std::string("\x00\xff", 2));
  EXPECT_FALSE(HexDecode("0g").has_value());
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
}

TEST(Json, GoEncodingAndFoldedKeys) {
  Json j = Json::object();
  j["z"] = "<a&b>";
  j["a"] = 1;
  j["s"] = "\xe2\x80\xa8";
  // Members keep their insertion order, z before a, and <, >, & and U+2028 are escaped.
  EXPECT_EQ(MarshalJSON(j), R"({"z":"\u003ca\u0026b\u003e","a":1,"s":"\u2028"})");
  EXPECT_EQ(MarshalJSON(Json::array(), 2), "[]");
  EXPECT_EQ(MarshalJSON(Json{{"k", 1}}, 2), "{\n  \"k\": 1\n}");
  auto doc = ParseJSON(R"({"IP":"1.2.3.4","Port":"80"})");
  ASSERT_TRUE(doc);
  // The lookup ignores case, so "ip" finds "IP"; a missing member gives null.
  ASSERT_NE(FindMember(*doc, "ip"), nullptr);
  EXPECT_EQ(FindMember(*doc, "ip")->get<std::string>(), "1.2.3.4");
  EXPECT_EQ(FindMember(*doc, "label"), nullptr);
  EXPECT_FALSE(ParseJSON("{bad"));
}

TEST(Clock, FakeClockMoves) {
  {
    // While this object lives, NowUnixMs() reads it in place of the system clock, and time moves
    // only through Advance().
    FakeClock c(1000);
    EXPECT_EQ(NowUnixMs(), 1000);
    c.Advance(500);
    EXPECT_EQ(NowUnixMs(), 1500);
  }
  // The inner scope has ended, so real time must be back; a leftover fake value of 1500 would fail
  // here.
  EXPECT_GT(NowUnixMs(), 1'600'000'000'000);
}

TEST(Context, DeadlineAndValues) {
  // Both keys hold an int, so the null result for kB below shows that values are found by key and
  // not by type.
  static constexpr ContextKey<int> kA{"a"};
  static constexpr ContextKey<int> kB{"b"};
  Context c;
  EXPECT_FALSE(c.Deadline());
  auto d = SteadyClock::now() + std::chrono::seconds(5);
  auto c2 = c.WithDeadline(d).WithTimeout(std::chrono::hours(1)).WithValue(kA, 7);
  EXPECT_EQ(*c2.Deadline(), d);  // a later deadline never extends an earlier one
  ASSERT_NE(c2.Value(kA), nullptr);
  EXPECT_EQ(*c2.Value(kA), 7);
  EXPECT_EQ(c2.Value(kB), nullptr);
  // Deriving a context leaves its parent untouched.
  EXPECT_EQ(c.Value(kA), nullptr);
}

}  // namespace
}  // namespace velk
