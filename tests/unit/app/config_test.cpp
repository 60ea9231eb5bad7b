/*
 * Checks how the App loads, migrates and saves config.json, by writing a file, calling loadConfig,
 * and then looking at the engine, the ConfigSnapshot and the bytes that saveConfig leaves.
 * Expected files are compared as whole texts, so key order, escapes and indentation are part of
 * what is tested. As the saved text contains the current date, tests that compare it hold a
 * FakeClock at kNoonMs. The secrets tests open one file with the same key and with a different
 * one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/config.hpp"
#include "app/protect.hpp"
#include "app_support.hpp"
#include "common/clock.hpp"

namespace velk::app {
namespace {

using testing::AppDir;

// 2024-05-17 12:00 UTC: the same local date in every time zone within ±11 hours.
constexpr int64_t kNoonMs = 1715947200000;

// What the first save writes when there was no file.
constexpr std::string_view kDefaultFile = R"({
  "listen": "127.0.0.1:1081",
  "probe": "https://ifconfig.me/ip",
  "auto_start": false,
  "lines": [],
  "rules": {},
  "win_w": 0,
  "win_h": 0,
  "win_x": 0,
  "win_y": 0,
  "win_max": false,
  "default_line": 0,
  "concurrent": false,
  "auto_fastest": false,
  "compat_api": false,
  "auto_start_app": false,
  "subscription": "",
  "schema": 6,
  "rate_global": 0,
  "traffic_date": "2024-05-17",
  "traffic_up": 0,
  "traffic_down": 0
})";

// Every key present, escapes, map key order ("10" sorts before "2"), negative numbers.
constexpr std::string_view kFullFile = R"({
  "listen": "127.0.0.1:1190",
  "probe": "http://127.0.0.1:9/ip?a=1\u0026b=\u003cc\u003e",
  "auto_start": true,
  "lines": [
    "{\"ip\":\"1.2.3.4\",\"port\":\"1080\",\"type\":\"0\",\"label\":\"a\\u0026b\"}",
    "{\"ip\":\"5.6.7.8\",\"port\":\"8080\",\"account\":\"u\",\"type\":\"1\"}"
  ],
  "rules": {
    "a.exe": "block",
    "b.exe": "direct",
    "c.exe": "2"
  },
  "win_w": 1080,
  "win_h": 720,
  "win_x": -5,
  "win_y": 40,
  "win_max": false,
  "default_line": 2,
  "concurrent": true,
  "auto_fastest": true,
  "compat_api": true,
  "sys_proxy": false,
  "wfp_tcp": true,
  "auto_start_app": true,
  "subscription": "",
  "schema": 6,
  "rate_global": 300,
  "rate_proc": {
    "a.exe": 100,
    "b.exe": 50
  },
  "rate_line": {
    "1": 10,
    "10": 5,
    "2": 20
  },
  "traffic_date": "2024-05-17",
  "traffic_up": 12345,
  "traffic_down": 67890,
  "auto_update": false,
  "update_url": "https://u.example/v1?x=1\u0026y=2"
})";

TEST(ConfigFile, NoFileGivesDefaultsAndTheFirstSaveWritesThem) {
  // Fixes the date before the App exists; kDefaultFile expects traffic_date to be 2024-05-17.
  FakeClock clock(kNoonMs);
  AppDir d;
  auto app = d.make();
  app->loadConfig();
  EXPECT_EQ(app->Engine().Listen(), "127.0.0.1:1081");
  EXPECT_FALSE(app->CompatAPI());
  EXPECT_FALSE(app->ConfigSnapshot().SysProxy.has_value());   // counts as on
  EXPECT_FALSE(app->ConfigSnapshot().AutoUpdate.has_value());  // counts as on
  app->saveConfig();
  EXPECT_EQ(d.config(), kDefaultFile);
  // The temporary file used for saving must not stay behind.
  EXPECT_FALSE(std::filesystem::exists(d.data / "config.json.tmp"));
}

TEST(ConfigFile, FullRecordRoundTripsByteForByte) {
  FakeClock clock(kNoonMs);
  AppDir d;
  d.writeConfig(std::string(kFullFile));
  auto app = d.make();
  app->loadConfig();
  // Applied to the engine, not just carried along.
  auto& eng = app->Engine();
  EXPECT_EQ(eng.Listen(), "127.0.0.1:1190");
  ASSERT_EQ(eng.GetPool().Size(), 2u);
  EXPECT_EQ(eng.GetPool().List()[0]->Label, "a&b");
  EXPECT_EQ(eng.GetPool().Default(), 2);
  EXPECT_TRUE(eng.Concurrent());
  EXPECT_TRUE(eng.TransparentTCP());
  // A rule whose value is a number sends the program to the line with that ID.
  EXPECT_EQ(eng.Rules().Match("c.exe").lineID, 2);
  EXPECT_EQ(eng.GetStats().Limiter.KBps("a.exe", 1), 100);
  EXPECT_EQ(eng.GetStats().Limiter.KBps("x", 2), 20);
  EXPECT_EQ(eng.GetStats().Limiter.KBps("x", 3), 300);
  // The stored counts carry over because the file's traffic_date equals the fake clock's date.
  EXPECT_EQ(eng.DayTraffic(), std::make_pair(int64_t{12345}, int64_t{67890}));
  EXPECT_TRUE(app->AutoFastestOn());
  EXPECT_TRUE(app->CompatAPI());
  app->saveConfig();
  EXPECT_EQ(d.config(), kFullFile);
}

TEST(ConfigFile, KeysMatchWithoutCaseAndObjectsMerge) {
  AppDir d;
  d.writeConfig(R"({"schema": 6, "LISTEN": "127.0.0.1:1200", "Rules": {"a": "direct"},
                    "rules": {"b": "block"}, "Rate_Proc": {"p": 1}, "unknown": [1, {}]})");
  auto app = d.make();
  app->loadConfig();
  EXPECT_EQ(app->Engine().Listen(), "127.0.0.1:1200");
  Config c = app->ConfigSnapshot();
  // "Rules" and "rules" are taken as the same key, and the second object adds to the first instead
  // of replacing it.
  EXPECT_EQ(c.Rules, (std::map<std::string, std::string>{{"a", "direct"}, {"b", "block"}}));
  EXPECT_EQ(c.RateProc, (std::map<std::string, int64_t>{{"p", 1}}));
  EXPECT_EQ(app->Engine().Rules().Match("a").action, engine::Action::kDirect);
  // An unknown key is skipped and does not make the file count as broken.
  EXPECT_FALSE(std::filesystem::exists(d.data / "config.json.broken"));
}

TEST(ConfigFile, MigrationsFollowTheStoredSchema) {
  struct Case {
    const char* file;
    std::optional<bool> compat;  // nullopt: omitted when saved
    std::optional<bool> sysProxy;
    bool wfp;
  };
  // The rows sit on both sides of each threshold. A null compat_api becomes true at schema 1 but
  // stays unset at 2; a null sys_proxy becomes true at 3 but stays unset at 5; a true wfp_tcp is
  // switched off at 4 but kept at 5. An explicit false survives in the rows that have one.
  const Case cases[] = {
      {R"({})", true, true, false},  // no schema counts as 0
      {R"({"schema": 1})", true, true, false},
      {R"({"schema": 1, "compat_api": false})", false, true, false},
      {R"({"schema": 1, "compat_api": null})", true, true, false},
      {R"({"schema": 2, "compat_api": null})", std::nullopt, true, false},
      {R"({"schema": 3})", false, true, false},
      {R"({"schema": 3, "sys_proxy": false})", false, false, false},
      {R"({"schema": 3, "sys_proxy": null})", false, true, false},
      {R"({"schema": 4, "wfp_tcp": true})", false, std::nullopt, false},
      {R"({"schema": 5, "wfp_tcp": true, "sys_proxy": null})", false, std::nullopt, true},
      {R"({"schema": null})", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    AppDir d;
    d.writeConfig(c.file);
    auto app = d.make();
    app->loadConfig();
    Config cfg = app->ConfigSnapshot();
    EXPECT_EQ(cfg.CompatAPI, c.compat);
    EXPECT_EQ(cfg.SysProxy, c.sysProxy);
    EXPECT_EQ(cfg.WFPTCP, c.wfp);
    // The engine must get the migrated value, not the one that stood in the file.
    EXPECT_EQ(app->Engine().TransparentTCP(), c.wfp);
    app->saveConfig();
    auto saved = ParseJSON(d.config());
    ASSERT_TRUE(saved);
    // The file is stamped with the current schema whatever it started from, so the next load has
    // nothing left to migrate.
    EXPECT_EQ((*saved)["schema"], 6);
    // Gives nullopt for an absent key, which keeps "unset" apart from an explicit false in the
    // comparisons below.
    auto member = [&](const char* k) -> std::optional<bool> {
      if (!saved->contains(k)) return std::nullopt;
      return (*saved)[k].get<bool>();
    };
    EXPECT_EQ(member("compat_api"), c.compat);
    EXPECT_EQ(member("sys_proxy"), c.sysProxy);
    // wfp_tcp is written when true and left out when false, so false in memory corresponds to a
    // missing key here.
    EXPECT_EQ(member("wfp_tcp"), c.wfp ? std::optional<bool>(true) : std::nullopt);
  }
}

TEST(ConfigFile, BrokenFileIsKeptAsideAndNothingOfItApplies) {
  // Each object pairs a usable member with one that spoils the file. If loading applied members as
  // it went, the good line or listen address would show up in the engine. The overflowing number
  // has 20 digits, while the largest int64_t has 19.
  const char* cases[] = {
      R"({"lines": ["1.2.3.4:80"], "listen": "127.0.0.1:1300")",       // not JSON
      R"({"lines": ["1.2.3.4:80"], "schema": "6"})",                    // schema is a string
      R"({"lines": ["1.2.3.4:80"], "schema": 6.5})",                    // not an integer
      R"({"lines": ["1.2.3.4:80"], "listen": 1300})",                   // wrong type
      R"({"lines": ["1.2.3.4:80"], "rules": {"a": 1}})",                // wrong type inside
      R"({"lines": ["1.2.3.4:80"], "rate_global": 99999999999999999999})",  // overflows
      R"({"listen": "127.0.0.1:1300", "lines": "1.2.3.4:80"})",         // list expected
      R"(["1.2.3.4:80"])",                                              // not an object
  };
  FakeClock clock(kNoonMs);
  for (const char* file : cases) {
    SCOPED_TRACE(file);
    AppDir d;
    d.writeConfig(file);
    auto app = d.make();
    app->loadConfig();
    // The copy must hold the original text unchanged, so that its owner can still repair it.
    EXPECT_EQ(testing::readFile(d.data / "config.json.broken"), file);
    EXPECT_EQ(app->Engine().GetPool().Size(), 0u);
    EXPECT_EQ(app->Engine().Listen(), "127.0.0.1:1081");
    // With the broken text kept aside, saving over config.json loses nothing.
    app->saveConfig();
    EXPECT_EQ(d.config(), kDefaultFile);
  }
}

TEST(ConfigFile, SaveReplacesAStaleTmpAndWritesPrivately) {
  // A ".tmp" left by someone else with a wide mode must not lend that mode to the config.
  FakeClock clock(kNoonMs);
  AppDir d;
  const auto tmp = d.data / "config.json.tmp";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is changed.
  std::ofstream(tmp) << "stale";
  // The mode is set explicitly because the umask would narrow the one given at creation.
  std::filesystem::permissions(tmp, std::filesystem::perms(0666));
  auto app = d.make();
  app->loadConfig();
  app->saveConfig();
  EXPECT_EQ(d.config(), kDefaultFile);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // Just the owner may read and write the file, as it holds the stored lines and their passwords.
  EXPECT_EQ(std::filesystem::status(d.data / "config.json").permissions(),
            std::filesystem::perms(0600));
}

TEST(ConfigFile, AFileThatCannotBeReadIsNeverOverwritten) {
  // Reading /proc/self/mem from its start fails with an I/O error: a file that exists and
  // holds something, but cannot be read now. (Permission bits would not stop root.)
  FakeClock clock(kNoonMs);
  AppDir d;
  const auto cfg = d.data / "config.json";
  std::filesystem::create_symlink("/proc/self/mem", cfg);
  auto app = d.make();
  app->loadConfig();
  EXPECT_EQ(app->Engine().Listen(), "127.0.0.1:1081");
  // The load failed, so this save must leave the file alone; otherwise defaults would replace
  // content that may be readable again later.
  app->saveConfig();
  // Renaming a new file over the path would turn the link into a regular file, so finding the link
  // intact shows that nothing was replaced.
  EXPECT_TRUE(std::filesystem::is_symlink(cfg));
  EXPECT_EQ(std::filesystem::read_symlink(cfg), "/proc/self/mem");
  EXPECT_FALSE(std::filesystem::exists(d.data / "config.json.tmp"));
  app->flushLog();
  EXPECT_NE(d.log().find("config.json is kept as it is: read "), std::string::npos) << d.log();
}

TEST(ConfigFile, DayTrafficContinuesOnlyOnTheSameDate) {
  struct Case {
    const char* date;
    std::pair<int64_t, int64_t> want;
  };
  // The clock stands at 2024-05-17: the first row continues with 100 and 200, while yesterday's
  // date and an empty one start from zero.
  const Case cases[] = {{"2024-05-17", {100, 200}}, {"2024-05-16", {0, 0}}, {"", {0, 0}}};
  FakeClock clock(kNoonMs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    AppDir d;
    d.writeConfig(std::string(R"({"schema": 6, "traffic_up": 100, "traffic_down": 200,)") +
                  R"("traffic_date": ")" + c.date + "\"}");
    auto app = d.make();
    // Starting from 7 and 7 makes the zero rows meaningful: loading has to reset the counters, not
    // just leave them alone.
    app->Engine().SetDayTraffic(7, 7);
    app->loadConfig();
    EXPECT_EQ(app->Engine().DayTraffic(), c.want);
  }
}

TEST(ConfigFile, PerLineLimitsFollowRenumbering) {
  AppDir d;
  d.writeConfig(R"({"schema": 6, "lines": ["1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3"],
                    "rate_line": {"1": 100, "2": 200, "3": 300}})");
  auto app = d.make();
  app->loadConfig();
  ASSERT_EQ(app->Engine().GetPool().Size(), 3u);
  app->Engine().GetPool().Remove(2);
  EXPECT_EQ(app->ConfigSnapshot().RateLine,
            (std::map<std::string, int64_t>{{"1", 100}, {"2", 300}}));
  // Clearing the pool drops the remaining limits, so lines added later do not inherit them by
  // number.
  app->Engine().GetPool().Clear();
  EXPECT_TRUE(app->ConfigSnapshot().RateLine.empty());
}

TEST(ConfigSecrets, StoredProtectedAndReadBackWithTheSameKey) {
  AppDir d;
  // Written in plain form (by hand, or before protection existed): read unchanged.
  d.writeConfig(R"({"schema": 6, "subscription": "https://sub.example/s?token=tok-123",
    "lines": ["{\"ip\":\"1.2.3.4\",\"port\":\"1080\",\"account\":\"u\",\"password\":\"hunter<&>2\"}",
              "9.9.9.9:99:acc:plain-pw"]})");
  {
    // The block ends this App before another one opens the same folder, so the second can know the
    // secrets from the file alone.
    auto app = d.make();
    app->loadConfig();
    ASSERT_EQ(app->Engine().GetPool().Size(), 2u);
    EXPECT_EQ(app->Engine().GetPool().List()[0]->Password, "hunter<&>2");
    EXPECT_EQ(app->ConfigSnapshot().Subscription, "https://sub.example/s?token=tok-123");
    app->saveConfig();
    // In memory the subscription stays plain, so a second save does not seal it twice.
    EXPECT_EQ(app->ConfigSnapshot().Subscription, "https://sub.example/s?token=tok-123");
    app->saveConfig();
  }
  const std::string saved = d.config();
  // The whole text is searched, since the secrets could also leak inside a line's nested JSON.
  for (const char* secret : {"hunter", "plain-pw", "tok-123"}) {
    EXPECT_EQ(saved.find(secret), std::string::npos) << secret << "\n" << saved;
  }
  size_t marks = 0;
  for (size_t p = saved.find(kProtectedPrefix); p != std::string::npos;
       p = saved.find(kProtectedPrefix, p + 1)) {
    ++marks;
  }
  // One mark for each of the two passwords and one for the subscription. A password left in plain
  // form would lower the count, and one sealed along with its mark would still read back wrong
  // below.
  EXPECT_EQ(marks, 3u);

  auto again = d.make();
  again->loadConfig();
  ASSERT_EQ(again->Engine().GetPool().Size(), 2u);
  EXPECT_EQ(again->Engine().GetPool().List()[0]->Password, "hunter<&>2");
  // This line came in the colon-separated form; its password is sealed on saving all the same.
  EXPECT_EQ(again->Engine().GetPool().List()[1]->Password, "plain-pw");
  EXPECT_EQ(again->Engine().GetPool().List()[1]->Account, "acc");
  EXPECT_EQ(again->ConfigSnapshot().Subscription, "https://sub.example/s?token=tok-123");
}

TEST(ConfigSecrets, CopiedFileOpensWithoutPasswordsButKeepsTheLines) {
  AppDir d;
  {
    auto app = d.make();
    app->loadConfig();
    ASSERT_TRUE(app->Engine().AddLineText(
        R"({"ip":"1.2.3.4","port":"1080","account":"u","password":"hunter2"})"));
    app->saveConfig();
  }
  // Another user or machine: the same file, a different key.
  AppDir other;
  // Each AppDir has a key file in its own folder, so the copied file meets a key that did not seal
  // it.
  std::filesystem::copy_file(d.data / "config.json", other.data / "config.json");
  auto app = other.make();
  app->loadConfig();
  ASSERT_EQ(app->Engine().GetPool().Size(), 1u);
  auto line = app->Engine().GetPool().List()[0];
  EXPECT_EQ(line->IP, "1.2.3.4");
  EXPECT_EQ(line->Account, "u");
  // A password that cannot be unsealed is emptied; the sealed text must not be passed on as if it
  // were the password.
  EXPECT_EQ(line->Password, "");
  app->flushLog();
  const std::string log = other.log();
  // The log tells the user which line needs its password again, by number and without the secret.
  EXPECT_NE(log.find("password of stored line 1 cannot be unprotected"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  // A foreign key is not a broken file: setting it aside would lose the lines too.
  EXPECT_FALSE(std::filesystem::exists(other.data / "config.json.broken"));
}

}  // namespace
}  // namespace velk::app
