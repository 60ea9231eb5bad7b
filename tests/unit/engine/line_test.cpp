/*
 * Checks how proxy lines are read from text and JSON, written back, and given their runtime state.
 * Tables of literal inputs go through the parsers, and the resulting fields or exact refusal texts
 * are compared. JSON takes two steps: a LineSpec holds the decoded strings, and NewLine turns it
 * into a Line. WithStateFrom is tested as the way a replacement Line takes over health, latency
 * and egress data. The expiry tests fix both the time zone and the clock, because the result
 * depends on both.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "engine/line.hpp"

namespace velk::engine {
namespace {

TEST(LineType, TextFormsAndParsing) {
  EXPECT_EQ(LineTypeString(LineType::kSOCKS5), "socks5");
  EXPECT_EQ(LineTypeString(LineType::kHTTP), "http");
  EXPECT_EQ(LineTypeString(LineType::kHTTPS), "https");
  EXPECT_EQ(LineTypeString(LineType::kVELK), "velk");
  // A value outside the named types must still give printable text.
  EXPECT_EQ(LineTypeString(static_cast<LineType>(7)), "unknown");

  struct Case {
    const char* text;
    LineType want;
  };
  // Matching trims blanks and ignores case but compares the whole text, not a number: "1" is HTTP,
  // while "01" and "12" match nothing. There is no error result, so empty and unknown texts fall
  // back to SOCKS5.
  const Case cases[] = {
      {"1", LineType::kHTTP},    {" HTTP ", LineType::kHTTP},   {"2", LineType::kHTTPS},
      {"Https", LineType::kHTTPS}, {"3", LineType::kVELK},    {"VELK", LineType::kVELK},
      {"0", LineType::kSOCKS5},  {"socks5", LineType::kSOCKS5}, {"", LineType::kSOCKS5},
      {"01", LineType::kSOCKS5}, {"12", LineType::kSOCKS5},   {"ftp", LineType::kSOCKS5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLineType(c.text), c.want);
  }
}

TEST(LineType, ValidPort) {
  struct Case {
    const char* text;
    bool want;
  };
  // Two limits apply together: at most five characters, digits only, and a value from 1 to 65535.
  // "00080" therefore passes with its leading zeros, while "000080" is the same number but one
  // character too long. Nothing is trimmed, so a blank on either side refuses the port.
  const Case cases[] = {{"1", true},       {"65535", true}, {"00080", true}, {"080", true},
                        {"0", false},      {"65536", false}, {"000080", false}, {"", false},
                        {" 80", false},    {"80 ", false},  {"+80", false},  {"-1", false},
                        {"8a", false},     {"99999", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(validPort(c.text), c.want);
  }
}

// One row of the parser table. An empty err selects the success branch, where the remaining fields
// are compared; otherwise they are ignored.
struct TextCase {
  std::string in;
  std::string err;  // empty: must parse
  std::string ip, port, account, password, label;
  LineType type = LineType::kSOCKS5;
  bool insecure = false;
};

TextCase good(std::string in, std::string ip, std::string port, std::string account = "",
              std::string password = "", std::string label = "",
              LineType type = LineType::kSOCKS5, bool insecure = false) {
  // The fields are filled by position and most are strings, so reordering the struct's members
  // would still compile while comparing the wrong fields.
  return TextCase{std::move(in), "", std::move(ip), std::move(port), std::move(account),
                  std::move(password), std::move(label), type, insecure};
}
TextCase bad(std::string in, std::string err) {
  TextCase c;
  c.in = std::move(in);
  c.err = std::move(err);
  return c;
}

TEST(ParseLineText, AcceptedShapesAndRefusals) {
  const std::string kNoHost = "缺少 ip 或端口";
  const TextCase cases[] = {
      good("5.6.7.8:8080", "5.6.7.8", "8080"),
      good("  1.2.3.4:1080:u:p  ", "1.2.3.4", "1080", "u", "p"),
      good("1.2.3.4|1080|u|p", "1.2.3.4", "1080", "u", "p"),
      good("1.2.3.4 1080 u p", "1.2.3.4", "1080", "u", "p"),
      good("1.2.3.4\t1080\tu\tp", "1.2.3.4", "1080", "u", "p"),
      good("1.2.3.4：1080：u：p", "1.2.3.4", "1080", "u", "p"),
      good("1.2.3.4:1080@u@p", "1.2.3.4", "1080", "u", "p"),
      good("1.2.3.4:1080:u:p:extra", "1.2.3.4", "1080", "u", "p"),
      good("1.2.3.4,1080, u , p ", "1.2.3.4", "1080", "u", "p"),
      good("1.2.3.4:1080,u,p", "1.2.3.4", "1080", "u", "p"),
      good("0,9.9.9.9:1080,u,p", "9.9.9.9", "1080", "u", "p"),
      good("1,proxy.example:3128", "proxy.example", "3128", "", "", "", LineType::kHTTP),
      good("2!,1.2.3.4:443", "1.2.3.4", "443", "", "", "", LineType::kHTTPS, true),
      good("3,1.2.3.4:443,,secret", "1.2.3.4", "443", "", "secret", "", LineType::kVELK),
      good("[2001:db8::1]:1080:u:p", "2001:db8::1", "1080", "u", "p"),
      good("[::1]:1080,u,p", "::1", "1080", "u", "p"),
      good("1.2.3.4:1080#HK 01", "1.2.3.4", "1080", "", "", "HK 01"),
      good("1.2.3.4:1080:u:pa#ss", "1.2.3.4", "1080", "u", "pa", "ss"),
      good("1.2.3.4:1080!", "1.2.3.4", "1080", "", "", "", LineType::kSOCKS5, true),
      good("1.2.3.4:1080! # lbl", "1.2.3.4", "1080", "", "", "lbl", LineType::kSOCKS5, true),
      good("1.2.3.4:080", "1.2.3.4", "080"),
      good("12,1.2.3.4:80", "1.2.3.4", "80"),  // a two-digit code is a code: type 0
      bad("", "空行"),
      bad(" \t ", "空行"),
      bad("[::1]", kNoHost),
      bad("[]:80", "IPv6 地址要写成 [地址]:端口"),
      bad("[::1:80", "IPv6 地址要写成 [地址]:端口"),
      bad("1.2.3.4:0", "端口不合法: 0"),
      bad("1.2.3.4:65536", "端口不合法: 65536"),
      bad("[::1]: 80", "端口不合法:  80"),  // the bracketed port is not trimmed
      bad("1.2.3.4  1080", kNoHost),
      bad("1234,1.2.3.4:80", kNoHost),  // four digits: the host field
      bad("u:p@1.2.3.4:1080", kNoHost),
      bad("https,1.2.3.4:443", kNoHost),
      bad("1.2.3.4", kNoHost),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseLineText(c.in);
    if (!c.err.empty()) {
      // Must be fatal: error() is read next, and that needs a failed result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    // The first dereference opens the result, the second the pointer to the Line it holds.
    const Line& l = **r;
    EXPECT_EQ(l.IP, c.ip);
    EXPECT_EQ(l.Port, c.port);
    EXPECT_EQ(l.Account, c.account);
    EXPECT_EQ(l.Password, c.password);
    EXPECT_EQ(l.Label, c.label);
    EXPECT_EQ(l.Type, c.type);
    EXPECT_EQ(l.Insecure, c.insecure);
    // The text form carries no ID, end time or pin, so these must stay at their defaults whichever
    // shape was parsed.
    EXPECT_EQ(l.ID.load(), 0);
    EXPECT_TRUE(l.EndTime.empty());
    EXPECT_TRUE(l.Pin.empty());
  }
}

TEST(Line, AddressAndDirectLine) {
  Line v6;
  v6.IP = "2001:db8::1";
  v6.Port = "443";
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(v6.Address(), "[2001:db8::1]:443");
  Line v4;
  v4.IP = "1.2.3.4";
  v4.Port = "80";
  EXPECT_EQ(v4.Address(), "1.2.3.4:80");

  auto d = NewDirectLine();
  EXPECT_TRUE(d->Direct);
  EXPECT_TRUE(d->Healthy.load());
  // A placeholder rather than a destination: port 0 is one that validPort refuses.
  EXPECT_EQ(d->Address(), "-:0");
  EXPECT_EQ(d->Type, LineType::kSOCKS5);
}

TEST(Line, SetCountry) {
  Line l;
  l.SetCountry(" hk ");
  EXPECT_EQ(l.CountryCode(), "HK");
  // Refused codes leave the earlier "HK" in place instead of clearing it. "ZZ" is refused although
  // it has two letters, and the last entry is two characters but not two ASCII letters.
  for (const char* ignored : {"zz", "ZZ", "HKG", "h1", "h", "香港"}) {
    SCOPED_TRACE(ignored);
    l.SetCountry(ignored);
    EXPECT_EQ(l.CountryCode(), "HK");
  }
  // Blank text is different from a bad code: it clears the country.
  l.SetCountry("  ");
  EXPECT_EQ(l.CountryCode(), "");
}

TEST(Line, HistoryKeepsLastTwelve) {
  Line l;
  // Fifteen values go into a history of twelve, so 1, 2 and 3 fall out and 4 becomes the oldest.
  // The order is oldest first.
  for (int i = 1; i <= 15; ++i) l.PushLatency(i);
  auto h = l.History();
  ASSERT_EQ(h.size(), 12u);
  EXPECT_EQ(h.front(), 4);
  EXPECT_EQ(h.back(), 15);
}

TEST(Line, WithStateFromCopiesLiveStateOnly) {
  Line old;
  old.Healthy = false;
  old.Fails = 4;
  old.downUntil = 123;
  old.lat = 55;
  old.PushLatency(50);
  old.PushLatency(55);
  old.SetEgressIP("9.9.9.9");
  old.SetCountry("JP");
  old.SetLastError("boom", 1);
  Line fresh;
  fresh.WithStateFrom(old);
  EXPECT_FALSE(fresh.Healthy.load());
  EXPECT_EQ(fresh.Fails.load(), 4);
  EXPECT_EQ(fresh.downUntil.load(), 123);
  EXPECT_EQ(fresh.lat.load(), 55);
  EXPECT_EQ(fresh.History(), (std::vector<int64_t>{50, 55}));
  EXPECT_EQ(fresh.EgressIP(), "9.9.9.9");
  // Taken over because fresh had no country of its own; compare the case below.
  EXPECT_EQ(fresh.CountryCode(), "JP");
  // The error text stays behind, although the failure count and the down time are carried over.
  EXPECT_EQ(fresh.LastError().text, "");

  Line own;
  own.SetCountry("US");
  own.WithStateFrom(old);
  EXPECT_EQ(own.CountryCode(), "US");  // an own country is kept
}

// Runs with a fixed zone (UTC+8, no DST) so local-time layouts have known instants.
class ExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the setenv call below may invalidate the pointer
    // from getenv. The comma joins both assignments under the one condition.
    if (const char* tz = std::getenv("TZ")) saved_ = tz, hadTZ_ = true;
    // POSIX zone strings count westward, so "-8" means eight hours ahead of UTC.
    setenv("TZ", "XST-8", 1);
    // The C library keeps its zone data until told to reread the variable.
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      // An unset TZ selects the system's zone, whereas an empty one does not, so the two states
      // must be restored differently.
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool hadTZ_ = false;
};

TEST_F(ExpiryTest, LocalLayouts) {
  constexpr int64_t kMidnightUTC = 1798761600000;     // 2027-01-01T00:00:00Z
  // Midnight comes eight hours earlier in the test zone: 1798761600000 - 28800000 = 1798732800000.
  constexpr int64_t kMidnightLocal = kMidnightUTC - 8 * 3600 * 1000;
  struct Case {
    const char* text;
    int64_t at;  // -1: never expires
  };
  // Month and day need two digits, but the hour may have one. A fraction follows a dot or a comma
  // and is read as a decimal, so ",5" is 500 ms. The leap day lies 365 + 31 + 28 = 424 days after
  // the base; LL is needed because that many milliseconds overflow 32 bits. Text that does not
  // match exactly, including a zone suffix or a leading blank, means no expiry.
  const Case cases[] = {
      {"2027-01-01", kMidnightLocal},
      {"2027-01-01 08:30:05", kMidnightLocal + (8 * 3600 + 30 * 60 + 5) * 1000},
      {"2027-01-01T08:30:05", kMidnightLocal + (8 * 3600 + 30 * 60 + 5) * 1000},
      {"2027-01-01 8:30:05", kMidnightLocal + (8 * 3600 + 30 * 60 + 5) * 1000},
      {"2027-01-01 00:00:00.250", kMidnightLocal + 250},
      {"2027-01-01 00:00:00,5", kMidnightLocal + 500},
      {"2028-02-29", kMidnightLocal + 424LL * 86400 * 1000},
      {"2027-02-29", -1},
      {"2027-04-31", -1},
      {"2027-1-01", -1},
      {"2027-01-1", -1},
      {"27-01-01", -1},
      {"2027-13-01", -1},
      {"2027-01-01 24:00:00", -1},
      {"2027-01-01 08:60:00", -1},
      {"2027-01-01 08:30:60", -1},
      {"2027-01-01 08:30", -1},
      {"2027-01-01 08:30:05Z", -1},
      {"2027-01-01 08:30:05.", -1},
      {"2027-01-01x", -1},
      {"2027/01/01", -1},
      {" 2027-01-01", -1},
      {"never", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new Line for each row keeps a result cached for one text from reaching the next.
    Line l;
    l.EndTime = c.text;
    if (c.at < 0) {
      // This instant is in 2096, later than the dates in the table, so a malformed text that was
      // accepted by mistake would show up as expired.
      FakeClock clock(4'000'000'000'000);
      EXPECT_FALSE(l.Expired());
      continue;
    }
    FakeClock clock(c.at);
    // At the exact instant the line still counts as valid; one millisecond later it does not.
    EXPECT_FALSE(l.Expired());  // strictly after
    clock.Advance(1);
    EXPECT_TRUE(l.Expired());
  }
  Line open;
  FakeClock clock(4'000'000'000'000);
  EXPECT_FALSE(open.Expired());
}

TEST_F(ExpiryTest, CacheFollowsTheText) {
  FakeClock clock(1798761600000);  // 2027-01-01T00:00:00Z, local 08:00
  Line old;
  old.EndTime = "2026-06-01";
  // This call also fills old's cache, so it must come before the copy below or the test would
  // prove nothing.
  ASSERT_TRUE(old.Expired());
  Line edited;
  edited.EndTime = "2030-06-01";
  edited.WithStateFrom(old);  // carries the cache for the old text
  // The clock stands between the two dates. Reusing the cached 2026 instant without comparing the
  // text would report this line as expired.
  EXPECT_FALSE(edited.Expired());
  EXPECT_TRUE(old.Expired());
}

TEST(LineSpec, DecodeLenientTypeAndStrictStrings) {
  struct Case {
    const char* json;
    bool ok;
    LineType type = LineType::kSOCKS5;
    const char* typeText = "";
  };
  // Keys match in any case and unknown keys are skipped. The type takes any JSON value: a
  // non-string is kept as its JSON text, so [1] becomes "[1]" and later falls back to SOCKS5. The
  // other fields must have their own JSON type, so port 80 without quotes fails the whole spec.
  // Null counts as absent.
  const Case cases[] = {
      {R"({"ip":"1.2.3.4","port":"80","type":3})", true, LineType::kVELK, "3"},
      {R"({"ip":"1.2.3.4","port":"80","type":"3"})", true, LineType::kVELK, "3"},
      {R"({"ip":"1.2.3.4","port":"80","type":"VELK"})", true, LineType::kVELK, "VELK"},
      {R"({"ip":"1.2.3.4","port":"80","type":null})", true, LineType::kSOCKS5, ""},
      {R"({"ip":"1.2.3.4","port":"80","type":true})", true, LineType::kSOCKS5, "true"},
      {R"({"ip":"1.2.3.4","port":"80","type":[1]})", true, LineType::kSOCKS5, "[1]"},
      {R"({"IP":"1.2.3.4","Port":"80","TYPE":"2","Extra":{"x":[1]}})", true, LineType::kHTTPS,
       "2"},
      {R"({"ip":"1.2.3.4","port":80})", false},
      {R"({"ip":1234,"port":"80"})", false},
      {R"({"ip":"1.2.3.4","port":"80","label":false})", false},
      {R"({"ip":"1.2.3.4","port":"80","insecure":"true"})", false},
      {R"({"ip":"1.2.3.4","port":"80","insecure":1})", false},
      {R"({"ip":"1.2.3.4","port":"80","pin":{}})", false},
      {R"({"ip":"1.2.3.4","port":"80","label":null,"insecure":null})", true},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = LineSpec::FromJSON(Json::parse(c.json));
    ASSERT_EQ(bool(s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s->IP, "1.2.3.4");
    // The spec keeps the type as written; "3" and "VELK" become the same LineType only in NewLine.
    EXPECT_EQ(s->Type.value, c.typeText);
    EXPECT_EQ(s->NewLine()->Type, c.type);
  }
}

TEST(LineSpec, EncodeOrderOmissionAndRoundTrip) {
  LineSpec minimal;
  minimal.IP = "1.2.3.4";
  minimal.Port = "80";
  // Empty fields and a false insecure are left out, but type is written even when empty.
  EXPECT_EQ(MarshalJSON(minimal.ToJSON()), R"({"ip":"1.2.3.4","port":"80","type":""})");

  auto l = std::make_shared<Line>();
  l->IP = "h.example";
  l->Port = "443";
  l->Account = "a";
  l->Password = "p";
  l->Type = LineType::kVELK;
  l->Insecure = true;
  l->EndTime = "2030-01-01";
  l->Label = "L";
  l->Pin = "PIN";
  l->SetCountry("de");
  // Runtime state, set here to show that it does not reach the spec.
  l->lat = 99;
  LineSpec full = l->Spec();
  // Comparing the exact text fixes the key order too. The type is written as its numeric code in a
  // string, not as the name LineTypeString gives.
  EXPECT_EQ(MarshalJSON(full.ToJSON()),
            R"({"ip":"h.example","port":"443","account":"a","password":"p","type":"3",)"
            R"("insecure":true,"end_time":"2030-01-01","label":"L","pin":"PIN","country":"DE"})");

  auto back = LineSpec::FromJSON(full.ToJSON());
  ASSERT_TRUE(back);
  auto nl = back->NewLine();
  EXPECT_TRUE(nl->SameEndpointAs(*l));
  EXPECT_EQ(nl->Label, "L");
  EXPECT_EQ(nl->EndTime, "2030-01-01");
  EXPECT_TRUE(nl->Insecure);
  EXPECT_EQ(nl->CountryCode(), "DE");
  // Health and ID are not part of the spec, so the rebuilt line starts healthy with ID 0.
  EXPECT_TRUE(nl->Healthy.load());
  EXPECT_EQ(nl->ID.load(), 0);
}

TEST(LineSpec, ValidAndNewLineTrim) {
  LineSpec s;
  s.IP = " 1.2.3.4 ";
  s.Port = "80";
  // An unusable country does not make the spec invalid; NewLine leaves it empty.
  s.Country = "zz";
  // The address is judged after trimming, and NewLine stores it trimmed.
  EXPECT_TRUE(s.Valid());
  auto l = s.NewLine();
  EXPECT_EQ(l->IP, "1.2.3.4");
  EXPECT_EQ(l->CountryCode(), "");
  s.Port = " 80";
  EXPECT_FALSE(s.Valid());  // the stored port must be exact
  s.Port = "80";
  s.IP = "  ";
  EXPECT_FALSE(s.Valid());
}

TEST(ParseLineSpecs, Shapes) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> ips;
  };
  // Accepted shapes are an array, an object with a "data" array, or a single spec. An empty "data"
  // array is a valid answer and hides the sibling fields, while null counts as absent. One
  // undecodable element fails the whole array, but a null element gives an empty spec. Missing
  // ports pass, since Valid is not applied here. The balanced 5001-level nesting must end as an
  // ordinary failure, not exhaust the stack.
  const Case cases[] = {
      {R"( [{"ip":"a","port":"1"},{"ip":"b","port":"2"}] )", true, {"a", "b"}},
      {"[]", true, {}},
      {R"({"data":[{"ip":"a","port":"1"}]})", true, {"a"}},
      {R"({"DATA":[{"ip":"a","port":"1"}],"ip":"x"})", true, {"a"}},
      {R"({"data":[],"ip":"x"})", true, {}},
      {R"({"data":null,"ip":"x","port":"1"})", true, {"x"}},
      // data does not decode: the object is taken as one spec.
      {R"({"data":[{"ip":"a","port":1}],"ip":"x","port":"1"})", true, {"x"}},
      {R"({"data":5,"ip":"x"})", true, {"x"}},
      {R"({"ip":"a","port":"1"})", true, {"a"}},
      {R"([null,{"ip":"a","port":"1"}])", true, {"", "a"}},
      {R"([{"ip":"a","port":1}])", false, {}},
      {R"([{"ip":"a"}, 3])", false, {}},
      {R"({"ip":"a","port":1})", false, {}},
      {R"([{"ip":"a","port":"1"})", false, {}},
      {"1.2.3.4:80", false, {}},
      {"", false, {}},
      {"\"str\"", false, {}},
      {"[" + std::string(5000, '[') + std::string(5001, ']'), false, {}},
      {"[\"\xff\"]", false, {}},  // a string is not a spec
  };
  for (const auto& c : cases) {
    // One row is over ten thousand characters long, so the trace is cut.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = ParseLineSpecs(c.text);
    ASSERT_EQ(r.ok, c.ok);
    // Must be fatal, as the loop below indexes specs by the expected count. For failing rows it
    // also demands an empty list.
    ASSERT_EQ(r.specs.size(), c.ips.size());
    for (size_t i = 0; i < c.ips.size(); ++i) EXPECT_EQ(r.specs[i].IP, c.ips[i]);
  }
  // Invalid UTF-8 inside a string is replaced, not fatal.
  auto bad = ParseLineSpecs("{\"ip\":\"a\",\"port\":\"1\",\"label\":\"x\xff\"}");
  ASSERT_TRUE(bad.ok);
  // The stray byte becomes U+FFFD, which takes three bytes in UTF-8.
  EXPECT_EQ(bad.specs[0].Label, "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velk::engine
