/*
 * Checks the rules that send a process to a line, connect it directly or block it: parsing a spec,
 * matching names and command lines, and following the pool's renumbering. AddSpec appends to the
 * set, so tests build one up in steps, and the order of rules matters to Match.
 */
#include <gtest/gtest.h>

#include "engine/pool.hpp"
#include "engine/rule.hpp"

namespace velk::engine {
namespace {

TEST(RuleSet, SpecGrammar) {
  RuleSet rs;
  // Names are trimmed and lowercased, actions ignore case, and the empty part between ";;" is
  // skipped. The last "=" separates the action, so "--type=renderer" stays whole in the key.
  ASSERT_TRUE(rs.AddSpec(" Chrome.EXE = 3 ;qq.exe=DENY;;game.exe=local;chrome.exe --type=renderer=2"));
  auto rules = rs.Snapshot();
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].Process, "chrome.exe");
  EXPECT_EQ(rules[0].Action, Action::kLine);
  EXPECT_EQ(rules[0].LineID, 3);
  EXPECT_EQ(rules[1].Action, Action::kBlock);
  EXPECT_EQ(rules[2].Action, Action::kDirect);
  EXPECT_EQ(rules[3].Process, "chrome.exe --type=renderer");
  EXPECT_EQ(rules[3].LineID, 2);

  RuleSet partial;
  auto st = partial.AddSpec("a.exe=1;oops;b.exe=2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rule: bad spec oops");
  ASSERT_EQ(partial.Snapshot().size(), 1u);  // a.exe stays, b.exe never added
  EXPECT_EQ(partial.AddSpec("x.exe=fast").error().Text(), "rule: bad line id fast");
  EXPECT_EQ(partial.AddSpec("=3").error().Text(), "rule: bad spec =3");
}

// A pattern has to cover the whole name. "*" may stand for nothing, as in "ce.exe", and "?" takes
// one character rather than one byte: "中" is three bytes in UTF-8.
TEST(RuleSet, Wildcards) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"c*e.exe", "chrome.exe", true},  {"c*e.exe", "ce.exe", true},
      {"c*e.exe", "chrome.exe2", false}, {"?.exe", "a.exe", true},
      {"?.exe", "中.exe", true},          {"?.exe", "ab.exe", false},
      {"*", "", true},                  {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},       {"firefox", "firefox", true},
      {"fire", "firefox", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(nameMatches(c.pattern, c.name), c.want);
  }
}

TEST(RuleSet, KeySplitting) {
  // The key keeps its own "=", since the action has been cut off before this split.
  EXPECT_EQ(splitRuleKey("chrome.exe --profile-directory=work").first, "chrome.exe");
  EXPECT_EQ(splitRuleKey("chrome.exe --profile-directory=work").second,
            "--profile-directory=work");
  EXPECT_EQ(splitRuleKey("chrome.exe").second, "");
  // Program names without an extension take their argument text after the first blank.
  EXPECT_EQ(splitRuleKey("firefox -p work").first, "firefox");
  EXPECT_EQ(splitRuleKey("firefox -p work").second, "-p work");
}

TEST(RuleSet, FirstMatchVersusLongestKey) {
  RuleSet rs;
  ASSERT_TRUE(rs.AddSpec("*.exe=direct;chrome.exe=3"));
  // Match takes the first rule that fits, so "*.exe" wins although "chrome.exe" is more exact.
  EXPECT_EQ(rs.Match("Chrome.exe"), (RuleMatch{Action::kDirect, 0}));
  EXPECT_FALSE(rs.HasArgRules());
  ASSERT_TRUE(rs.AddSpec("chrome.exe --incognito=block"));
  EXPECT_TRUE(rs.HasArgRules());
  // MatchFull prefers the longest fitting key: "chrome.exe" has 10 characters against 5 for
  // "*.exe". The argument rule is longer still, but its text is not in this command line.
  EXPECT_EQ(rs.MatchFull("chrome.exe", "C:\\chrome.exe"), (RuleMatch{Action::kLine, 3}));
  EXPECT_EQ(rs.MatchFull("chrome.exe", "chrome.exe --INCOGNITO"), (RuleMatch{Action::kBlock, 0}));
  // Argument rules never apply without a command line.
  EXPECT_EQ(rs.Match("chrome.exe"), (RuleMatch{Action::kDirect, 0}));
  EXPECT_EQ(rs.Match(""), RuleMatch{});
  ASSERT_TRUE(rs.AddSpec("dev=block"));
  EXPECT_EQ(rs.Match("dev"), (RuleMatch{Action::kBlock, 0}));
  rs.Remove("dev");
  EXPECT_EQ(rs.Match("dev"), RuleMatch{});
}

TEST(RuleSet, FollowsRenumbering) {
  RuleSet rs;
  ASSERT_TRUE(rs.AddSpec("a=1;b=2;c=3;d=block"));
  Renumber n;
  n.Removed = 2;
  n.OldToNew = {{1, 1}, {3, 2}};
  auto res = rs.RemapLines(n);
  // Only c counts as changed, going from 3 to 2. Rule a maps to the same number, b is dropped with
  // its line, and d names no line.
  EXPECT_EQ(res.changed, 1);
  EXPECT_EQ(res.dropped, 1);
  auto rules = rs.Snapshot();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[1].Process, "c");
  EXPECT_EQ(rules[1].LineID, 2);

  Renumber cleared;
  cleared.Cleared = true;
  // After a clear no line number is valid, so the rules for a and c go and only the block rule is
  // left.
  rs.RemapLines(cleared);
  rules = rs.Snapshot();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Action, Action::kBlock);
}

}  // namespace
}  // namespace velk::engine
