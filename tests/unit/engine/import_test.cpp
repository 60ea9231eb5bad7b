#include <gtest/gtest.h>

#include <string>

#include "engine/manager.hpp"

namespace velk::engine {
namespace {

constexpr const char* kErrNoValid = "没有解析到有效线路";
constexpr const char* kErrJSON = "JSON 中没有新增线路（可能全部重复，或缺少 ip/port）";

TEST(Manager, Defaults) {
  Manager m("", "", true);
  EXPECT_EQ(m.Listen(), "127.0.0.1:1081");
  EXPECT_EQ(m.Probe(), std::string(kDefaultProbeURL));
  EXPECT_TRUE(m.TransparentTCP());
  Manager n("127.0.0.1:9", "https://probe.example/ip", false);
  EXPECT_EQ(n.Listen(), "127.0.0.1:9");
  EXPECT_EQ(n.Probe(), "https://probe.example/ip");
  EXPECT_FALSE(n.TransparentTCP());
}

TEST(AddLineText, TextPathCounts) {
  Manager m("", "", false);
  auto r = m.AddLineText(
      "# my lines\r\n"
      "1.1.1.1:1080:u:p\r\n"
      "\n"
      "   \r\n"
      "2,2.2.2.2:443#TLS\n"
      "garbage\n"
      "1.1.1.1:1080:u:other\n"  // same IP, port and account: duplicate
      "3.3.3.3:0\r\n"
      "  # indented comment\n"
      "4.4.4.4 8080");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 3);
  EXPECT_EQ(m.LastSkipped(), 1);
  EXPECT_EQ(m.LastBad(), 2);
  auto lines = m.GetPool().List();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]->Type, LineType::kHTTPS);
  EXPECT_EQ(lines[1]->Label, "TLS");
  EXPECT_EQ(lines[2]->Address(), "4.4.4.4:8080");
  for (auto& l : lines) EXPECT_TRUE(l->Healthy.load());

  // Only duplicates: nothing added, no error, every line counted as skipped.
  r = m.AddLineText("1.1.1.1:1080:u:x\n2.2.2.2:443\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(m.LastSkipped(), 2);
  EXPECT_EQ(m.LastBad(), 0);

  // Nothing usable: the error, and the counters of this import.
  r = m.AddLineText("nope\n\n#x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrNoValid);
  EXPECT_EQ(m.LastSkipped(), 0);
  EXPECT_EQ(m.LastBad(), 1);
  r = m.AddLineText("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrNoValid);
  EXPECT_EQ(m.LastBad(), 0);
}

TEST(AddLineText, JSONPath) {
  Manager m("", "", false);
  auto r = m.AddLineText(R"(  {"data":[
      {"ip":"1.1.1.1","port":"1080","type":3,"pin":"P","password":"pw","country":"jp"},
      {"ip":"","port":"80"},
      {"ip":"2.2.2.2","port":" 80"},
      {"ip":"3.3.3.3","port":"8080","end_time":"2030-01-01","label":"L"}]}  )");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 2);  // invalid specs are dropped and counted nowhere
  EXPECT_EQ(m.LastSkipped(), 0);
  EXPECT_EQ(m.LastBad(), 0);
  auto l1 = m.GetPool().Get(1);
  EXPECT_EQ(l1->Type, LineType::kVELK);
  EXPECT_EQ(l1->Pin, "P");
  EXPECT_EQ(l1->CountryCode(), "JP");
  EXPECT_EQ(m.GetPool().Get(2)->EndTime, "2030-01-01");

  // All duplicates: the JSON error, with the duplicates recorded.
  r = m.AddLineText(R"([{"ip":"1.1.1.1","port":"1080"},{"ip":"3.3.3.3","port":"8080"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrJSON);
  EXPECT_EQ(m.LastSkipped(), 2);
  EXPECT_EQ(m.LastBad(), 0);

  r = m.AddLineText("[]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrJSON);

  // A numeric port makes the document fail as JSON; as plain text it is one bad line.
  r = m.AddLineText(R"([{"ip":"9.9.9.9","port":1080}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kErrNoValid);
  EXPECT_EQ(m.LastBad(), 1);
  EXPECT_EQ(m.GetPool().Size(), 2u);

  // A bracket-led text that is not JSON goes through the text path.
  r = m.AddLineText("[2001:db8::1]:1080\n[::2]:1081:u:p");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(m.GetPool().Get(3)->Address(), "[2001:db8::1]:1080");
}

}  // namespace
}  // namespace velk::engine
