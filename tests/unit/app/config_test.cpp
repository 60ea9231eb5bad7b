/*
 * Checks how an App loads, migrates, seals and saves its config.json. The tests start from a given
 * file text, or from no file, in a fresh data folder, call loadConfig, and then compare three
 * views that have to agree: the engine's live settings, ConfigSnapshot and the file a save leaves
 * behind. Failure cases cover damaged and unreadable files, a lost key, racing setters and a full
 * disk; there the rule is that stored data survives and the user is told. Where the whole file
 * text is compared, a FakeClock fixes the date that goes into it.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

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

// Comparing the whole text also pins key order, indentation and which keys are left out: sys_proxy
// and auto_update are unset in memory and so do not appear in the file at all.
TEST(ConfigFile, NoFileGivesDefaultsAndTheFirstSaveWritesThem) {
  // Without a fixed clock the traffic_date in the saved text would be today's and never match
  // kDefaultFile.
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
  // The text is written under the .tmp name first; after a successful save that name must be gone.
  EXPECT_FALSE(std::filesystem::exists(d.data / "config.json.tmp"));
}

// Loading and saving without a change must give back the same bytes. The clock stands on the
// file's own traffic_date, since on another day the two traffic counters would be reset and the
// text would differ.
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
  EXPECT_EQ(eng.Rules().Match("c.exe").lineID, 2);
  EXPECT_EQ(eng.GetStats().Limiter.KBps("a.exe", 1), 100);
  EXPECT_EQ(eng.GetStats().Limiter.KBps("x", 2), 20);
  EXPECT_EQ(eng.GetStats().Limiter.KBps("x", 3), 300);
  EXPECT_EQ(eng.DayTraffic(), std::make_pair(int64_t{12345}, int64_t{67890}));
  EXPECT_TRUE(app->AutoFastestOn());
  EXPECT_TRUE(app->CompatAPI());
  app->saveConfig();
  EXPECT_EQ(d.config(), kFullFile);
}

// "Rules" and "rules" are the same key here, and the second object adds to the first instead of
// replacing it.
TEST(ConfigFile, KeysMatchWithoutCaseAndObjectsMerge) {
  AppDir d;
  d.writeConfig(R"({"schema": 6, "LISTEN": "127.0.0.1:1200", "Rules": {"a": "direct"},
                    "rules": {"b": "block"}, "Rate_Proc": {"p": 1}, "unknown": [1, {}]})");
  auto app = d.make();
  app->loadConfig();
  EXPECT_EQ(app->Engine().Listen(), "127.0.0.1:1200");
  Config c = app->ConfigSnapshot();
  EXPECT_EQ(c.Rules, (std::map<std::string, std::string>{{"a", "direct"}, {"b", "block"}}));
  EXPECT_EQ(c.RateProc, (std::map<std::string, int64_t>{{"p", 1}}));
  EXPECT_EQ(app->Engine().Rules().Match("a").action, engine::Action::kDirect);
  // An unknown key, whatever its value, is skipped and does not make the file count as broken.
  EXPECT_FALSE(std::filesystem::exists(d.data / "config.json.broken"));
}

// The rows show what each stored version triggers. Schemas 0 and 1 turn an absent or null
// compat_api on, and up to 3 the same happens to sys_proxy, while an explicit false is kept in
// both. Schema 4 still drops a stored wfp_tcp and 5 keeps it. Where no migration applies, null
// clears an optional value, so it is omitted when saved, whereas an absent compat_api stays false.
TEST(ConfigFile, MigrationsFollowTheStoredSchema) {
  struct Case {
    const char* file;
    std::optional<bool> compat;  // nullopt: omitted when saved
    std::optional<bool> sysProxy;
    bool wfp;
  };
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
    // The engine has to follow the migrated value, not the one that stood in the file.
    EXPECT_EQ(app->Engine().TransparentTCP(), c.wfp);
    app->saveConfig();
    auto saved = ParseJSON(d.config());
    ASSERT_TRUE(saved);
    // Saving stamps the current schema, so the migrations do not run a second time and undo a
    // later choice of the user.
    EXPECT_EQ((*saved)["schema"], 6);
    // Tells an absent key from a stored false, which the optional settings treat differently.
    auto member = [&](const char* k) -> std::optional<bool> {
      if (!saved->contains(k)) return std::nullopt;
      return (*saved)[k].get<bool>();
    };
    EXPECT_EQ(member("compat_api"), c.compat);
    EXPECT_EQ(member("sys_proxy"), c.sysProxy);
    // Unlike the other two, wfp_tcp is written only when it is on; false means the key is absent.
    EXPECT_EQ(member("wfp_tcp"), c.wfp ? std::optional<bool>(true) : std::nullopt);
  }
}

// A file is taken whole or not at all. Rows pair a good field with a bad one, such as a usable
// line beside a numeric listen, so that anything applied before the error was found would show up
// in the pool or in the listen address. The overflow row has twenty digits, while a signed 64-bit
// integer ends near 9.2 times 10 to the 18th.
TEST(ConfigFile, BrokenFileIsKeptAsideAndNothingOfItApplies) {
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
    // The copy holds the original bytes, so the user can still repair it by hand.
    EXPECT_EQ(testing::readFile(d.data / "config.json.broken"), file);
    EXPECT_EQ(app->Engine().GetPool().Size(), 0u);
    EXPECT_EQ(app->Engine().Listen(), "127.0.0.1:1081");
    // Since the original is kept under the other name, a save may now write defaults to
    // config.json.
    app->saveConfig();
    EXPECT_EQ(d.config(), kDefaultFile);
  }
}

TEST(ConfigFile, SaveReplacesAStaleTmpAndWritesPrivately) {
  // A ".tmp" left by someone else with a wide mode must not lend that mode to the config.
  FakeClock clock(kNoonMs);
  AppDir d;
  const auto tmp = d.data / "config.json.tmp";
  std::ofstream(tmp) << "stale";
  // Set explicitly because the umask would narrow the mode of a newly created file. Opening an
  // existing file keeps its mode, so a save that just reused this one would end up with 0666.
  std::filesystem::permissions(tmp, std::filesystem::perms(0666));
  auto app = d.make();
  app->loadConfig();
  app->saveConfig();
  EXPECT_EQ(d.config(), kDefaultFile);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  // Only the owner may read the result, as the file can hold accounts and passwords.
  EXPECT_EQ(std::filesystem::status(d.data / "config.json").permissions(),
            std::filesystem::perms(0600));
}

TEST(ConfigFile, AFileThatCannotBeReadIsNeverOverwritten) {
  // Reading /proc/self/mem from its start fails with an I/O error: a file that exists and
  // holds something, but cannot be read now. (Permission bits would not stop root.)
  FakeClock clock(kNoonMs);
  AppDir d;
  const auto cfg = d.data / "config.json";
  // A link is used so that the test can see a replacement: renaming a new file over config.json
  // would leave a regular file in place of the link.
  std::filesystem::create_symlink("/proc/self/mem", cfg);
  auto app = d.make();
  app->loadConfig();
  EXPECT_EQ(app->Engine().Listen(), "127.0.0.1:1081");
  // Memory holds only defaults now. Saving them would destroy content that was never seen, so this
  // call must leave the disk alone.
  app->saveConfig();
  EXPECT_TRUE(std::filesystem::is_symlink(cfg));
  EXPECT_EQ(std::filesystem::read_symlink(cfg), "/proc/self/mem");
  EXPECT_FALSE(std::filesystem::exists(d.data / "config.json.tmp"));
  // Flushed first so that the line is in the file by the time it is read.
  app->flushLog();
  // The text after "read " is the system's error and is not compared.
  EXPECT_NE(d.log().find("config.json is kept as it is: read "), std::string::npos) << d.log();
}

// Counters stored for the clock's date, 2024-05-17, are taken over as 100 and 200; with another
// date they start from zero.
TEST(ConfigFile, DayTrafficContinuesOnlyOnTheSameDate) {
  struct Case {
    const char* date;
    std::pair<int64_t, int64_t> want;
  };
  const Case cases[] = {{"2024-05-17", {100, 200}}, {"2024-05-16", {0, 0}}, {"", {0, 0}}};
  FakeClock clock(kNoonMs);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    AppDir d;
    d.writeConfig(std::string(R"({"schema": 6, "traffic_up": 100, "traffic_down": 200,)") +
                  R"("traffic_date": ")" + c.date + "\"}");
    auto app = d.make();
    // The counters start at 7 so that a result of zero proves loadConfig reset them, and did not
    // merely leave them untouched.
    app->Engine().SetDayTraffic(7, 7);
    app->loadConfig();
    EXPECT_EQ(app->Engine().DayTraffic(), c.want);
  }
}

// Limits are keyed by line number, counted from 1, and have to stay with their line when the
// numbers shift.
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
  // Limits of lines that no longer exist must not stay behind, or lines added later would inherit
  // them.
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
    // The inner scope ends this App before the next one loads, so the second can only know what
    // the file holds.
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
  // Fragments are searched for rather than whole values: "<&>" is escaped in the file, so a search
  // for the full first password would miss it even if it were stored in plain form.
  for (const char* secret : {"hunter", "plain-pw", "tok-123"}) {
    EXPECT_EQ(saved.find(secret), std::string::npos) << secret << "\n" << saved;
  }
  size_t marks = 0;
  for (size_t p = saved.find(kProtectedPrefix); p != std::string::npos;
       p = saved.find(kProtectedPrefix, p + 1)) {
    ++marks;
  }
  // One mark for each secret: two line passwords and the subscription.
  EXPECT_EQ(marks, 3u);

  auto again = d.make();
  again->loadConfig();
  ASSERT_EQ(again->Engine().GetPool().Size(), 2u);
  EXPECT_EQ(again->Engine().GetPool().List()[0]->Password, "hunter<&>2");
  // This line was given in the short ip:port:account:password form and has to survive being sealed
  // just like the JSON one.
  EXPECT_EQ(again->Engine().GetPool().List()[1]->Password, "plain-pw");
  EXPECT_EQ(again->Engine().GetPool().List()[1]->Account, "acc");
  EXPECT_EQ(again->ConfigSnapshot().Subscription, "https://sub.example/s?token=tok-123");
}

/// The "password" member of each stored line entry, and the stored subscription.
struct Sealed {
  std::vector<std::string> passwords;
  std::string subscription;
  bool operator==(const Sealed&) const = default;
};

// Each line entry is parsed a second time because it is JSON text held in a string. A file that
// does not parse gives an empty result, which is why the caller checks the number of passwords
// before relying on it.
Sealed sealedIn(const std::string& file) {
  Sealed out;
  auto doc = ParseJSON(file);
  if (!doc || !doc->is_object()) return out;
  for (const auto& e : (*doc)["lines"]) {
    auto spec = ParseJSON(e.get<std::string>());
    out.passwords.push_back(spec && spec->contains("password") ? (*spec)["password"].get<std::string>()
                                                               : "");
  }
  out.subscription = (*doc)["subscription"].get<std::string>();
  return out;
}

// Values sealed with one key, opened without it (missing, damaged, another one): the lines
// load without their passwords, the log and the page say what happened and what to do, and
// every save writes the sealed values back exactly as they were. With the key back they open.
TEST(ConfigSecrets, UnopenableValuesStaySealedUntilTheKeyIsBack) {
  struct Case {
    const char* name;
    // Runs between two Apps, after the first has sealed the values and before the second opens
    // them.
    std::function<void(const std::filesystem::path& key)> breakKey;
    const char* why;
    bool canSeal;  // a new value can be sealed (a stand-in key is made or read)
  };
  const Case cases[] = {
      {"missing", [](const std::filesystem::path& k) { std::filesystem::remove(k); }, "no key at", true},
      {"damaged", [](const std::filesystem::path& k) { std::ofstream(k, std::ios::trunc) << "x"; },
       "is not a key file", false},
      {"another key",
       [](const std::filesystem::path& k) {
         // Thirty-two bytes are accepted as a key, just not the right one, while the single "x" of
         // the case above is refused as a key file.
         std::ofstream(k, std::ios::trunc | std::ios::binary) << std::string(32, 'k');
       },
       "sealed with another key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDir d;
    const auto keyFile = std::filesystem::path(d.dir.Path()) / "key" / "secret.key";
    d.writeConfig(R"({"schema": 6, "subscription": "https://sub.example/s?token=tok-123",
      "lines": ["{\"ip\":\"1.2.3.4\",\"port\":\"1080\",\"account\":\"u\",\"password\":\"hunter2\"}",
                "{\"ip\":\"5.6.7.8\",\"port\":\"1080\",\"account\":\"v\",\"password\":\"swordfish\"}",
                "9.9.9.9:99"]})");
    {
      // This App has the good key; its save turns the plain values into sealed ones.
      auto app = d.make();
      app->loadConfig();
      app->saveConfig();
    }
    const std::string before = d.config();
    // Everything written while the key is away is measured against these values.
    const Sealed sealed = sealedIn(before);
    // The third line has no password, but still takes its place in the list.
    ASSERT_EQ(sealed.passwords.size(), 3u);
    ASSERT_TRUE(sealed.passwords[0].starts_with(kProtectedPrefix));
    ASSERT_TRUE(sealed.subscription.starts_with(kProtectedPrefix));
    // Has to be read before breakKey destroys it, since the last part of the test puts it back.
    const std::string keyA = testing::readFile(keyFile);

    c.breakKey(keyFile);
    {
      testing::RecordingShell shell;
      // A new protector on the same path acts like a new process: nothing that d.key may have kept
      // from the first run can help to open the values.
      auto app = d.make(platform::NewKeyFileProtector(keyFile));
      // The shell is attached before loading, so that it can record the notice that loadConfig
      // causes.
      app->startup(&shell);
      app->loadConfig();
      ASSERT_EQ(app->Engine().GetPool().Size(), 3u);
      EXPECT_EQ(app->Engine().GetPool().List()[0]->Password, "");
      // The sealed text must not be shown as if it were the address.
      EXPECT_EQ(app->LastSubscription(), "");
      app->saveConfig();
      // An empty password in memory must not be saved as "no password": the sealed originals have
      // to come back unchanged.
      EXPECT_EQ(sealedIn(d.config()), sealed) << d.config();

      // An edit that leaves the unseen password empty keeps it; a typed one replaces it.
      ASSERT_TRUE(app->UpdateLine(
          1, Json::parse(R"({"ip":"1.2.3.4","port":"1080","account":"u","type":"0","label":"edited"})")));
      app->saveConfig();
      const Sealed edited = sealedIn(d.config());
      EXPECT_EQ(edited, sealed);
      // Proves that the edit really reached the file and the unchanged secrets are not just the
      // result of a refused save.
      EXPECT_NE(d.config().find("edited"), std::string::npos);
      ASSERT_TRUE(app->UpdateLine(
          2, Json::parse(R"({"ip":"5.6.7.8","port":"1080","account":"v","type":"0","password":"new-pw"})")));
      // The typed password works in the running engine even in the case where it cannot be stored.
      EXPECT_EQ(app->Engine().GetPool().List()[1]->Password, "new-pw");
      // There is no saveConfig call here because UpdateLine saves by itself.
      if (c.canSeal) {
        const Sealed typed = sealedIn(d.config());
        EXPECT_EQ(typed.passwords[0], sealed.passwords[0]);
        EXPECT_NE(typed.passwords[1], sealed.passwords[1]);
        EXPECT_TRUE(typed.passwords[1].starts_with(kProtectedPrefix));
      } else {
        // Nothing can seal the new password: the save is refused and says so.
        EXPECT_EQ(sealedIn(d.config()), sealed);
        bool told = false;
        for (const auto& n : shell.Events(kConfigNoticeEvent)) told |= n["kind"] == "save";
        EXPECT_TRUE(told);
      }
      app->shutdown();

      app->flushLog();
      const std::string log = d.log();
      // Only lines that have a password count: 1 and 2, not 3.
      EXPECT_NE(log.find("the passwords of 2 stored lines (1, 2) and the subscription URL cannot "
                         "be opened"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(c.why), std::string::npos) << log;
      EXPECT_NE(log.find("Put back the secret.key"), std::string::npos) << log;
      EXPECT_EQ(log.find("another user or machine"), std::string::npos) << log;
      // Neither the sealed secrets nor the newly typed one may leak into the log.
      for (const char* secret : {"hunter2", "swordfish", "tok-123", "new-pw"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
      }
      std::vector<Json> notices;
      for (const auto& n : shell.Events(kConfigNoticeEvent)) {
        // The damaged case also raises "save" notices, which are left out of the count.
        if (n["kind"] == "secret") notices.push_back(n);
      }
      // Two passwords and a subscription failed and several saves followed, yet the user gets a
      // single message.
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_FALSE(notices[0]["ok"].get<bool>());
      EXPECT_NE(notices[0]["text"].get<std::string>().find("2 条线路的密码和订阅地址无法解密"),
                std::string::npos);
    }

    std::filesystem::remove(keyFile);
    std::ofstream(keyFile, std::ios::binary | std::ios::trunc) << keyA;
    // The restored key is readable and writable by its owner alone, whatever mode the umask gave
    // the new file.
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    auto app = d.make(platform::NewKeyFileProtector(keyFile));
    app->loadConfig();
    ASSERT_EQ(app->Engine().GetPool().Size(), 3u);
    EXPECT_EQ(app->Engine().GetPool().List()[0]->Password, "hunter2");
    EXPECT_EQ(app->Engine().GetPool().List()[0]->Label, "edited");
    EXPECT_EQ(app->LastSubscription(), "https://sub.example/s?token=tok-123");
  }
}

// Two threads reorder lines while a third changes the limits: every save is made from the
// state of its own moment, so the file ends with the last values and agrees with memory.
TEST(ConfigFile, ConcurrentSettersAndSavesKeepTheLastValues) {
  AppDir d;
  d.writeConfig(R"({"schema": 6, "lines": ["1.1.1.1:1", "2.2.2.2:2", "3.3.3.3:3"]})");
  auto app = d.make();
  app->loadConfig();
  std::atomic<bool> done{false};
  auto mover = [&] {
    while (!done.load()) (void)app->MoveLine(1 + std::rand() % 3, std::rand() % 2 ? 1 : -1);
  };
  std::thread m1(mover);
  std::thread m2(mover);
  // Once a setter has returned, memory and every later save hold its value.
  int64_t stale = 0;
  for (int64_t v = 1; v <= 200; ++v) {
    app->SetRateLimit(v);
    // The process limit runs from 1001 to 1200 and so never equals the global one, which would
    // hide a mix-up.
    app->SetProcessRate("game.exe", 1000 + v);
    // Read while the movers may be saving. A text that does not parse counts as stale too, so a
    // half-written file would be noticed.
    auto file = ParseJSON(d.config());
    // Only the first bad value is kept. Values start at 1, so 0 still means that none was found.
    if (stale == 0 && (app->ConfigSnapshot().RateGlobal != v || !file ||
                       (*file)["rate_global"] != v || (*file)["rate_proc"]["game.exe"] != 1000 + v)) {
      stale = v;
    }
  }
  EXPECT_EQ(stale, 0) << "first stale value after setting " << stale;
  app->SetProbe("http://127.0.0.1:9/ip");
  done = true;
  // Both movers must have finished before the file and memory are compared, or the order could
  // change between the two reads.
  m1.join();
  m2.join();

  auto saved = ParseJSON(d.config());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["rate_global"], 200);
  EXPECT_EQ((*saved)["rate_proc"]["game.exe"], 1200);
  EXPECT_EQ((*saved)["probe"], "http://127.0.0.1:9/ip");
  const Config mem = app->ConfigSnapshot();
  EXPECT_EQ(mem.RateGlobal, 200);
  EXPECT_EQ(mem.RateProc.at("game.exe"), 1200);
  EXPECT_EQ(app->RateLimits().global, 200);
  // However the moves interleave, no line may be lost or doubled.
  EXPECT_EQ((*saved)["lines"].size(), 3u);
  std::vector<std::string> order;
  for (const auto& l : app->Engine().GetPool().List()) order.push_back(l->IP);
  // The file must list the lines in the order the pool has them now, which shows that the last
  // save did not write an older order.
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_NE((*saved)["lines"][i].get<std::string>().find(order[i]), std::string::npos);
  }
}

/// A tmpfs of `kb` KiB mounted on a fresh folder; unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(int kb) {
    dir_ = std::filesystem::path(tmp_.Path()) / "disk";
    std::filesystem::create_directories(dir_);
    const std::string opts = "size=" + std::to_string(kb) + "k";
    // Mounting needs privileges. A failure is remembered with its reason instead of thrown, so the
    // test can skip itself.
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // The lazy unmount works even while a file there is still open. It runs before tmp_ is
    // destroyed, so the folder is an ordinary one again when it is removed.
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  const std::filesystem::path& Dir() const { return dir_; }
  /// Fills what is left with one file.
  void Fill() const {
    std::ofstream f(dir_ / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // Ends when a write fails, which here means that the disk is full.
    while (f.write(block.data(), block.size())) {
    }
  }
  void Free() const { std::filesystem::remove(dir_ / "filler"); }

 private:
  test::TempDir tmp_;
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// A full disk: the old file stays, the failure is logged and shown once per run of failures,
// and the next change after space came back writes the latest state.
TEST(ConfigFile, FullDiskKeepsTheOldFileAndSaysSoOnce) {
  SmallDisk disk(256);
  if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.Why();
  const auto data = disk.Dir() / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "config.json") << R"({"schema": 6, "lines": ["1.1.1.1:1"]})";
  testing::RecordingShell shell;
  AppOptions o;
  o.dataDir = data;
  o.secrets = platform::NewKeyFileProtector(disk.Dir() / "key" / "secret.key");
  // The log lives elsewhere: a full disk must not cost its lines.
  test::TempDir logs;
  o.log = std::make_shared<AppLogSink>(logs.Path());
  auto app = App::NewApp(o);
  app->startup(&shell);
  app->loadConfig();
  app->SetRateLimit(10);
  const std::string before = testing::readFile(data / "config.json");
  ASSERT_NE(before.find("\"rate_global\": 10"), std::string::npos);

  disk.Fill();
  // More than a full tmpfs still has room for.
  std::string more;
  for (int i = 0; i < 200; ++i) more += "10.0." + std::to_string(i) + ".2:1080\n";
  ASSERT_TRUE(app->Engine().AddLineText(more));
  app->SetRateLimit(20);
  app->SetRateLimit(30);
  EXPECT_EQ(testing::readFile(data / "config.json"), before);
  auto notices = shell.Events(kConfigNoticeEvent);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["kind"], "save");
  EXPECT_FALSE(notices[0]["ok"].get<bool>());
  const std::string text = notices[0]["text"].get<std::string>();
  EXPECT_TRUE(text.starts_with(kSaveFailedPrefix)) << text;
  EXPECT_NE(text.find("no space left on device"), std::string::npos) << text;

  disk.Free();
  app->SetRateLimit(40);
  const std::string after = testing::readFile(data / "config.json");
  EXPECT_NE(after.find("\"rate_global\": 40"), std::string::npos) << after;
  EXPECT_NE(after.find("10.0.199.2"), std::string::npos);
  notices = shell.Events(kConfigNoticeEvent);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[1]["ok"].get<bool>());
  EXPECT_EQ(notices[1]["text"], std::string(kSavedAgainMessage));
  app->shutdown();
  app->flushLog();
  const std::string log = testing::readFile(std::filesystem::path(logs.Path()) / "logs" / "app.log");
  size_t fails = 0;
  for (size_t at = log.find("config.json not saved"); at != std::string::npos;
       at = log.find("config.json not saved", at + 1)) {
    ++fails;
  }
  EXPECT_EQ(fails, 1u) << log;
  EXPECT_NE(log.find("config.json saved again"), std::string::npos) << log;
}

}  // namespace
}  // namespace velk::app
