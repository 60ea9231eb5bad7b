// The system-proxy takeover over a scripted store: every way a run can find the settings, and
// what it must write, keep and log.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "app/methods.hpp"
#include "app/sysproxy.hpp"
#include "app_support.hpp"
#include "common/files.hpp"
#include "support/log_capture.hpp"

namespace velk::app {
namespace {

using platform::SysProxySnapshot;
using testing::AppDir;
using testing::readFile;
using testing::RecordingShell;

constexpr const char* kAddr = "127.0.0.1:1081";  // the default listen address
// What a takeover writes when the user had no bypass entries: the local entries alone, in their
// fixed order.
constexpr const char* kOwnedBypass = "localhost;127.*;[::1];<local>";

// The two flags are separate from the strings because a value that is missing and one that is
// present but empty must be restored differently.
SysProxySnapshot snap(uint64_t enable, std::string server, std::string override, bool hadServer,
                      bool hadOverride) {
  SysProxySnapshot s;
  s.enable = enable;
  s.server = std::move(server);
  s.override = std::move(override);
  s.hadServer = hadServer;
  s.hadOverride = hadOverride;
  return s;
}

// Compares through the production function, so the tests share its idea of equality instead of
// defining a second one.
bool same(const SysProxySnapshot& a, const SysProxySnapshot& b) {
  return platform::SameProxyValues(a, b);
}

std::string show(const SysProxySnapshot& s) { return MarshalJSON(snapshotToJSON(s)); }

/// A store holding one snapshot, with failures on demand.
class FakeStore final : public platform::SysProxyStore {
 public:
  std::string Name() const override { return "fake"; }
  Result<SysProxySnapshot> Read() override {
    if (failReads) return Fail("fake: unreachable");
    return cur;
  }
  Status CheckWritable() override {
    ++checks;
    if (failChecks) return Fail("fake: not kept");
    return {};
  }
  Status Write(const SysProxySnapshot& s) override {
    ++writes;
    if (onWrite) onWrite(s);
    if (failWrites > 0) {
      --failWrites;
      return Fail("fake: refused");
    }
    cur = s;
    cur.store = Json();
    return {};
  }
  void NotifyChanged() override { ++notifies; }
  std::vector<std::string> LocalBypass() const override { return kWindowsLocalBypass; }

  SysProxySnapshot cur;
  bool failReads = false;
  bool failChecks = false;  // writes would not be seen by reads
  int failWrites = 0;  // the next n writes fail
  std::function<void(const SysProxySnapshot&)> onWrite;  // sees each write before it lands
  int checks = 0;
  int writes = 0;
  int notifies = 0;
};

/// Collects the application log.
class LogLines final : public LogSink {
 public:
  void Write(std::string_view level, std::string_view message) override {
    // The wake test reads this text while the app's background task may be logging, so both sides
    // take the lock.
    std::lock_guard lk(mu_);
    text_ += std::string(level) + " " + std::string(message) + "\n";
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  // Mutable so that the const reader can lock it too.
  mutable std::mutex mu_;
  std::string text_;
};

// Stands for the machine and not for one run: the folder, store and log persist while make()
// creates a new App over them. Calling it twice therefore models a restart, where the backup file
// survives and the memory of the first App does not.
struct Fixture {
  AppDir dir;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();

  std::unique_ptr<App> make() {
    AppOptions o;
    o.dataDir = dir.data;
    o.secrets = dir.key;
    o.log = log;
    auto app = App::NewApp(o);
    // Installed before any call that reads or writes the proxy, so the tests never reach the real
    // desktop settings.
    app->setSysProxyStore(store);
    app->loadConfig();
    return app;
  }
  std::filesystem::path backupPath() const { return dir.data / "sysproxy-backup.json"; }
  bool hasBackup() const { return std::filesystem::exists(backupPath()); }
  // An absent file and one that cannot be decoded both give nullopt; tests that care about the
  // difference also ask hasBackup().
  std::optional<SysProxyBackup> backup() const {
    auto raw = ReadFile(backupPath().string());
    if (!raw) return std::nullopt;
    auto b = decodeSysProxyBackup(*raw);
    if (!b) return std::nullopt;
    return *b;
  }
  void writeBackup(const SysProxyBackup& b) const {
    // A fatal assertion in a helper ends only the helper, so the test would carry on without the
    // backup, with the failure recorded.
    ASSERT_TRUE(WriteFileAtomic(backupPath().string(), encodeSysProxyBackup(b), 0600));
  }
};

TEST(SysProxyValues, BypassList) {
  struct Case {
    std::string override, want;
  };
  // In the third case the entries are trimmed, and the blank one and the second a are dropped,
  // which leaves a;b;<local>. Then the missing local entries are added in their fixed order.
  // <local> keeps the place the user gave it and is not added again.
  const Case cases[] = {
      {"", kOwnedBypass},
      {"*.corp.example;localhost", "*.corp.example;localhost;127.*;[::1];<local>"},
      {" a ; ;a;b ;<local>", "a;b;<local>;localhost;127.*;[::1]"},
      {"A;a", "A;a;localhost;127.*;[::1];<local>"},  // repeats are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override);
    EXPECT_EQ(bypassFor(c.override, kWindowsLocalBypass), c.want);
  }
}

TEST(SysProxyValues, OwnedAndPendingMatching) {
  // The backup records a previous proxy that was switched off, so the enable value, the server and
  // the bypass list each differ between before and after the takeover.
  SysProxyBackup b{kAddr, snap(0, "corp:3128", "*.corp", true, true), true};
  const std::string owned = bypassFor("*.corp", kWindowsLocalBypass);
  struct Case {
    const char* what;
    SysProxySnapshot cur;
    bool owned, pending;
  };
  // Owned requires all values to be ours. Pending also accepts a mixture, as long as each value is
  // either the previous one or ours, because an interrupted takeover can stop between any two of
  // them. One value from elsewhere breaks both.
  const Case cases[] = {
      {"owned", snap(1, kAddr, owned, true, true), true, true},
      {"untouched", snap(0, "corp:3128", "*.corp", true, true), false, true},
      {"enable only", snap(1, "corp:3128", "*.corp", true, true), false, true},
      {"server written", snap(1, kAddr, "*.corp", true, true), false, true},
      {"override written", snap(0, "corp:3128", owned, true, true), false, true},
      {"owned but a value missing", snap(1, kAddr, owned, false, true), false, false},
      {"user's other proxy", snap(1, "other:8080", "*.corp", true, true), false, false},
      {"user's other bypass", snap(1, kAddr, "*.other", true, true), false, false},
      {"automatic mode", snap(2, kAddr, owned, true, true), false, false},
      {"previous server gone", snap(0, "corp:3128", "*.corp", false, true), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sysProxyMatchesOwnedState(c.cur, b, kWindowsLocalBypass), c.owned);
    EXPECT_EQ(sysProxyMatchesPendingState(c.cur, b, kWindowsLocalBypass), c.pending);
  }
}

TEST(SysProxyValues, BackupFileFormat) {
  SysProxyBackup b{kAddr, snap(0, "", "", false, false), false};
  // A finished takeover without store data is written without those two fields, so their absence
  // on reading means not pending and no extra data.
  EXPECT_EQ(encodeSysProxyBackup(b),
            R"({"addr":"127.0.0.1:1081","prev":{"enable":0,"server":"","override":"",)"
            R"("had_server":false,"had_override":false}})");
  b.pending = true;
  // The null must survive the round trip as a null: a key recorded without a value is not the same
  // as a key left out.
  b.prev.store = Json::parse(R"({"s":{"k":"'v'","gone":null}})");
  auto back = decodeSysProxyBackup(encodeSysProxyBackup(b));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->pending);
  EXPECT_EQ(back->addr, kAddr);
  EXPECT_EQ(back->prev.store, b.prev.store);
  // Valid JSON with a wrong type and text that is no JSON at all both come back as failed results.
  EXPECT_FALSE(decodeSysProxyBackup("{\"addr\":1}"));
  EXPECT_FALSE(decodeSysProxyBackup("not json"));
}

TEST(SysProxyValues, WakeDetection) {
  ResumeDetector d;
  struct Step {
    int64_t now;
    std::optional<int64_t> gap;
  };
  // Each reading is compared with the one before, and the backward one becomes the new baseline:
  // 1186, 1100, 1105, 1225 ends in a gap of 120. Had 1186 been kept, the last step would measure
  // 39 and the sleep would be missed.
  const Step steps[] = {
      {1000, std::nullopt},  // no previous reading
      {1005, std::nullopt},  {1095, std::nullopt},  // exactly 90 s is not sleep
      {1186, 91},            {1100, std::nullopt},  // a clock moving backwards is not either
      {1105, std::nullopt},  {1225, 120},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(d.Tick(s.now), s.gap);
  }
}

// One scenario per row: the state a run finds (backup file and current settings), what it
// does, and what must hold afterwards.
TEST(SysProxyTakeover, Scenarios) {
  const SysProxySnapshot user = snap(0, "corp:3128", "*.corp.example;localhost", true, true);
  const SysProxySnapshot owned =
      snap(1, kAddr, "*.corp.example;localhost;127.*;[::1];<local>", true, true);
  // The three moments at which an App touches the proxy: when acceleration starts, when it ends,
  // and when the program starts and looks for leftovers.
  enum class Act { kEnable, kDisable, kRecover };
  struct Case {
    const char* what;
    std::optional<SysProxyBackup> backup;
    SysProxySnapshot cur;
    Act act;
    int failWrites;
    SysProxySnapshot want;
    // pendingAfter has no effect in rows where backupAfter is false, since there is no file to
    // look into.
    bool backupAfter, pendingAfter, on;
    // An empty string is found in any log, so such a row makes no demand on what is logged.
    const char* logged;
  };
  // The two rows with failing writes end with the same settings, since the fake store keeps its
  // values on failure. They differ in the backup: it goes once the rollback succeeds, and stays,
  // marked pending, when the rollback fails too.
  const Case cases[] = {
      {"takeover keeps the user's bypass entries first", std::nullopt, user, Act::kEnable, 0, owned,
       true, false, true, "已把系统代理指到 127.0.0.1:1081：浏览器等跟随系统代理的程序不用单独设置"},
      {"settings already pointing here are not ours", std::nullopt,
       snap(1, kAddr, "x", true, true), Act::kEnable, 0, snap(1, kAddr, "x", true, true), false,
       false, false, "系统代理已指向本地入口，但并非由本程序设置；保持现状且不接管恢复责任"},
      {"a failed write is rolled back", std::nullopt, user, Act::kEnable, 1, user, false, false,
       false, "系统代理：写入失败（fake: refused）"},
      {"a failed rollback keeps the pending backup", std::nullopt, user, Act::kEnable, 2, user,
       true, true, false, "系统代理：写入失败且回滚失败；恢复备份已保留（fake: refused）"},
      {"enable finds a half-written takeover and rolls it back",
       SysProxyBackup{kAddr, user, true}, snap(1, kAddr, user.override, true, true), Act::kEnable,
       0, user, false, false, false, "已回滚上次未完成的系统代理设置"},
      {"enable finds our settings from before", SysProxyBackup{kAddr, user, false}, owned,
       Act::kEnable, 0, owned, true, false, true, ""},
      {"enable finds settings changed under a pending backup", SysProxyBackup{kAddr, user, true},
       snap(1, "other:1", "", true, true), Act::kEnable, 0, snap(1, "other:1", "", true, true),
       true, true, false, "系统代理待处理期间检测到外部修改；保持现状并保留备份"},
      {"enable finds the user changed our settings", SysProxyBackup{kAddr, user, false},
       snap(0, kAddr, owned.override, true, true), Act::kEnable, 0,
       snap(0, kAddr, owned.override, true, true), true, false, false,
       "检测到系统代理已被用户或其他程序修改，本次运行期间不再接管"},
      {"stop restores", SysProxyBackup{kAddr, user, false}, owned, Act::kDisable, 0, user, false,
       false, false, "系统代理已恢复为加速前的设置"},
      {"stop after the user switched the proxy off writes nothing",
       SysProxyBackup{kAddr, user, false}, snap(0, kAddr, owned.override, true, true),
       Act::kDisable, 0, snap(0, kAddr, owned.override, true, true), false, false, false,
       "系统代理已被用户或其他程序修改，本次运行不覆盖"},
      {"a failed restore keeps the backup", SysProxyBackup{kAddr, user, false}, owned,
       Act::kDisable, 1, owned, true, false, false, "系统代理：恢复失败（fake: refused），备份保留在 "},
      {"start after a crash while accelerating", SysProxyBackup{kAddr, user, false}, owned,
       Act::kRecover, 0, user, false, false, false, "上次没有正常退出，已恢复加速前的系统代理设置"},
      {"start after a crash between the two writes", SysProxyBackup{kAddr, user, true},
       snap(0, kAddr, user.override, true, true), Act::kRecover, 0, user, false, false, false,
       "上次没有正常退出，已恢复加速前的系统代理设置"},
      {"start finds the settings changed meanwhile", SysProxyBackup{kAddr, user, false},
       snap(0, "", "", false, false), Act::kRecover, 0, snap(0, "", "", false, false), false,
       false, false, "检测到系统代理已被用户或其他程序修改；启动后保持当前代理，不自动接管"},
      {"start whose restore fails keeps the backup", SysProxyBackup{kAddr, user, false}, owned,
       Act::kRecover, 1, owned, true, false, false, "启动恢复系统代理失败，备份保留（fake: refused）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Written before make(), so the App meets the file as the leftover of an earlier run.
    if (c.backup) f.writeBackup(*c.backup);
    f.store->cur = c.cur;
    f.store->failWrites = c.failWrites;
    auto app = f.make();
    switch (c.act) {
      case Act::kEnable: app->enableSysProxy(); break;
      case Act::kDisable: app->disableSysProxy(); break;
      case Act::kRecover: app->recoverSysProxy(); break;
    }
    EXPECT_TRUE(same(f.store->cur, c.want)) << show(f.store->cur);
    EXPECT_EQ(f.hasBackup(), c.backupAfter);
    if (auto b = f.backup()) {
      EXPECT_EQ(b->pending, c.pendingAfter);
      // The backup must still hold the user's settings. If one existed before, its previous values
      // have to be kept: saving the current ones instead would record our own proxy as the user's
      // and lose the original for good.
      EXPECT_TRUE(same(b->prev, c.backup ? c.backup->prev : c.cur)) << show(b->prev);
    }
    // The status tells whether this run holds the proxy now, which is not the same as the settings
    // pointing here. The second row has our address in place and still expects false.
    EXPECT_EQ(app->GetStatus().sysProxy, c.on);
    EXPECT_NE(f.log->Text().find(c.logged), std::string::npos) << f.log->Text();
  }
}

// A store whose writes do not show up in its reads: what it reads is not the user's, so no
// takeover, rollback or restore may write there; a backup that still has work to do stays.
TEST(SysProxyTakeover, StoreThatDoesNotShowWritesIsNeverWritten) {
  const SysProxySnapshot user = snap(0, "corp:3128", "*.corp", true, true);
  const SysProxySnapshot owned = snap(1, kAddr, bypassFor("*.corp", kWindowsLocalBypass), true, true);
  enum class Act { kEnable, kDisable, kRecover };
  struct Case {
    const char* what;
    std::optional<SysProxyBackup> backup;
    SysProxySnapshot cur;
    Act act;
    bool backupAfter;
    const char* logged;
  };
  const Case cases[] = {
      {"takeover", std::nullopt, user, Act::kEnable, false, "系统代理：写入失败（fake: not kept）"},
      {"rollback of a half-written takeover", SysProxyBackup{kAddr, user, true},
       snap(1, kAddr, "*.corp", true, true), Act::kEnable, true,
       "系统代理：待处理设置回滚失败，备份保留（fake: not kept）"},
      {"restore at stop", SysProxyBackup{kAddr, user, false}, owned, Act::kDisable, true,
       "系统代理：读取当前设置失败，保留恢复备份（fake: not kept）"},
      {"stop seeing settings that look foreign", SysProxyBackup{kAddr, user, false},
       snap(0, "", "", false, false), Act::kDisable, true,
       "系统代理：读取当前设置失败，保留恢复备份（fake: not kept）"},
      {"repair at start", SysProxyBackup{kAddr, user, true}, owned, Act::kRecover, true,
       "启动恢复系统代理失败，备份保留（fake: not kept）"},
      {"start seeing settings that look foreign", SysProxyBackup{kAddr, user, false},
       snap(0, "", "", false, false), Act::kRecover, true,
       "启动恢复系统代理失败，备份保留（fake: not kept）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.backup) f.writeBackup(*c.backup);
    f.store->cur = c.cur;
    f.store->failChecks = true;
    auto app = f.make();
    switch (c.act) {
      case Act::kEnable: {
        auto st = app->enableSysProxy();
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Text(), c.logged);
        break;
      }
      case Act::kDisable: app->disableSysProxy(); break;
      case Act::kRecover: app->recoverSysProxy(); break;
    }
    EXPECT_EQ(f.store->writes, 0);
    EXPECT_EQ(f.store->checks, 1);
    EXPECT_TRUE(same(f.store->cur, c.cur)) << show(f.store->cur);
    EXPECT_EQ(f.hasBackup(), c.backupAfter);
    if (c.backupAfter) {
      auto b = f.backup();
      ASSERT_TRUE(b);
      EXPECT_EQ(encodeSysProxyBackup(*b), encodeSysProxyBackup(*c.backup));
    }
    EXPECT_FALSE(app->GetStatus().sysProxy);
    EXPECT_NE(f.log->Text().find(c.logged), std::string::npos) << f.log->Text();
  }
}

// The backup with its pending mark is on disk before the store is touched at all, and a
// takeover the store did not keep is undone with exactly what that backup holds.
TEST(SysProxyTakeover, BackupComesFirstAndIsWhatARollbackWrites) {
  Fixture f;
  const SysProxySnapshot user = snap(2, "corp:3128", "*.corp;localhost", true, true);
  f.store->cur = user;
  f.store->cur.store = Json::parse(R"({"k":{"mode":"'auto'","host":"'corp'","gone":null}})");
  const std::string onDisk =
      encodeSysProxyBackup(SysProxyBackup{kAddr, f.store->cur, true});
  std::vector<SysProxySnapshot> written;
  f.store->onWrite = [&](const SysProxySnapshot& s) {
    EXPECT_EQ(f.store->checks, 1) << "written before the store was checked";
    EXPECT_EQ(readFile(f.backupPath()), onDisk) << "written before the backup was saved";
    written.push_back(s);
  };
  f.store->failWrites = 1;  // the store reports the takeover as not kept
  auto app = f.make();
  auto st = app->enableSysProxy();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "系统代理：写入失败（fake: refused）");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].server, kAddr);
  EXPECT_EQ(MarshalJSON(snapshotToJSON(written[1])),
            MarshalJSON(snapshotToJSON(decodeSysProxyBackup(onDisk)->prev)));
  EXPECT_TRUE(written[1].store.is_object()) << "the whole record goes back";
  EXPECT_FALSE(f.hasBackup());
  EXPECT_FALSE(app->GetStatus().sysProxy);
}

// A store that reports a takeover as not kept, over a real kioslaverc: the rollback puts the
// user's file back byte for byte, whether the takeover landed whole or only in part.
TEST(SysProxyTakeover, UnconfirmedTakeoverLeavesTheFileAsItWas) {
  constexpr const char* kUserFile =
      "[Proxy Settings]\n"
      "# mine\n"
      "NoProxyFor=*.corp.example, localhost\n"
      "ProxyType=1\n"
      "httpProxy=http://corp-proxy 3128\n"
      "httpsProxy=http://corp-proxy 3128\n"
      "\n"
      "[Other]\n"
      "Key=Value\n";
  // Passes writes to a real store, then says the first one was not kept.
  class Unconfirmed final : public platform::SysProxyStore {
   public:
    Unconfirmed(std::unique_ptr<platform::SysProxyStore> inner, bool half)
        : inner_(std::move(inner)), half_(half) {}
    std::string Name() const override { return inner_->Name(); }
    Result<SysProxySnapshot> Read() override { return inner_->Read(); }
    Status Write(const SysProxySnapshot& s) override {
      if (++writes_ > 1) return inner_->Write(s);
      SysProxySnapshot part = s;
      if (half_) {
        // Only the server landed.
        auto now = inner_->Read();
        if (!now) return Fail(now.error());
        part.enable = now->enable;
        part.override = now->override;
        part.hadOverride = now->hadOverride;
      }
      if (auto st = inner_->Write(part); !st) return st;
      return Fail("system proxy: the change was not kept");
    }
    void NotifyChanged() override {}
    std::vector<std::string> LocalBypass() const override { return inner_->LocalBypass(); }

   private:
    std::unique_ptr<platform::SysProxyStore> inner_;
    bool half_;
    int writes_ = 0;
  };
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "half written" : "written whole");
    Fixture f;
    f.dir.writeConfig(R"({"schema":6,"sys_proxy":false,"listen":"127.0.0.1:0",)"
                      R"("probe":"http://127.0.0.1:1/ip"})");
    test::TempDir kde;
    kde.Write("kioslaverc", kUserFile);
    f.store.reset();
    auto app = App::NewApp([&] {
      AppOptions o;
      o.dataDir = f.dir.data;
      o.secrets = f.dir.key;
      o.log = f.log;
      return o;
    }());
    app->setSysProxyStore(std::make_shared<Unconfirmed>(platform::NewKDEProxyStore(kde.Path()), half));
    app->loadConfig();
    ASSERT_TRUE(app->StartEngine());
    auto table = BuildMethodTable(*app);
    auto on = table.Call("SetSysProxy", Json::parse("[true]"));
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().reason, "系统代理：写入失败（system proxy: the change was not kept）");
    EXPECT_EQ(readFile(kde.File("kioslaverc")), kUserFile);
    EXPECT_FALSE(f.hasBackup());
    EXPECT_FALSE(app->GetStatus().sysProxy);
    EXPECT_NE(f.log->Text().find("系统代理：写入失败（system proxy: the change was not kept）"),
              std::string::npos)
        << f.log->Text();
    EXPECT_TRUE(app->SysProxy()) << "the user's switch stays on";
    ASSERT_TRUE(app->StopEngine());
    EXPECT_EQ(readFile(kde.File("kioslaverc")), kUserFile);
    app->shutdown();
  }
}

TEST(SysProxyTakeover, ForeignChangeLastsForTheRun) {
  Fixture f;
  const SysProxySnapshot user = snap(0, "", "", false, false);
  f.store->cur = user;
  auto app = f.make();
  app->enableSysProxy();
  ASSERT_TRUE(app->GetStatus().sysProxy);
  // One changed value is enough: server and bypass list are still ours, but the whole no longer
  // matches what was written.
  f.store->cur.enable = 0;  // the user switches the proxy off in the desktop settings
  app->disableSysProxy();
  EXPECT_FALSE(f.hasBackup());
  // Taken after disableSysProxy(), so the comparison below isolates what the second
  // enableSysProxy() writes.
  const int writes = f.store->writes;
  // Restores exactly the state in which the first takeover succeeded. The refusal that follows can
  // therefore come only from what this App remembers, not from the settings it finds.
  f.store->cur = user;
  app->enableSysProxy();
  EXPECT_EQ(f.store->writes, writes);
  EXPECT_FALSE(f.hasBackup());
  EXPECT_NE(f.log->Text().find("本次运行检测到用户已修改系统代理；保持该设置，不再自动接管"),
            std::string::npos);

  // The next run starts uninvolved and takes over again.
  auto next = f.make();
  next->enableSysProxy();
  EXPECT_TRUE(next->GetStatus().sysProxy);
}

TEST(SysProxyTakeover, PendingRollbackThenTakeover) {
  Fixture f;
  const SysProxySnapshot user = snap(0, "corp:3128", "", true, false);
  f.writeBackup({kAddr, user, true});
  // The mixture counts as pending and not as owned, so the first call rolls it back and takes
  // nothing over.
  f.store->cur = snap(1, kAddr, "", true, false);  // server written, bypass not yet
  auto app = f.make();
  app->enableSysProxy();
  EXPECT_TRUE(same(f.store->cur, user));
  EXPECT_FALSE(app->GetStatus().sysProxy);
  app->enableSysProxy();  // the takeover itself happens on the next call
  EXPECT_TRUE(app->GetStatus().sysProxy);
  EXPECT_EQ(f.store->cur.server, kAddr);
  // The user had no bypass value, so the list consists of the local entries alone.
  EXPECT_EQ(f.store->cur.override, kOwnedBypass);
}

TEST(SysProxyTakeover, UnreadableStoreChangesNothing) {
  Fixture f;
  f.store->failReads = true;
  auto app = f.make();
  app->enableSysProxy();
  // Without a reading there is no previous value to save, and a takeover without a backup could
  // not be undone. So neither the file nor the store is written.
  EXPECT_FALSE(f.hasBackup());
  EXPECT_EQ(f.store->writes, 0);
  EXPECT_NE(f.log->Text().find("系统代理：读取失败，没有设置（fake: unreachable）"),
            std::string::npos);

  // Now a finished takeover lies on disk. Stop and start both have to compare it with the current
  // settings before restoring, and when they cannot read them they must keep the file for a later
  // attempt.
  f.writeBackup({kAddr, snap(0, "", "", false, false), false});
  app->disableSysProxy();
  app->recoverSysProxy();
  EXPECT_TRUE(f.hasBackup());
  EXPECT_EQ(f.store->writes, 0);
  EXPECT_NE(f.log->Text().find("系统代理：读取当前设置失败，保留恢复备份（fake: unreachable）"),
            std::string::npos);
  EXPECT_NE(f.log->Text().find("启动恢复系统代理失败，备份保留（fake: unreachable）"),
            std::string::npos);
}

TEST(SysProxyTakeover, SwitchOffMeansNoTakeover) {
  Fixture f;
  // Has to be in place before make(), which loads the config.
  f.dir.writeConfig(R"({"schema":6,"sys_proxy":false})");
  auto app = f.make();
  EXPECT_FALSE(app->SysProxy());
  app->enableSysProxy();
  EXPECT_EQ(f.store->writes, 0);
  EXPECT_FALSE(f.hasBackup());
}

// Acceleration with a real engine: start takes over, switching off gives back at once, the
// wake check confirms our settings and notices foreign ones, stop leaves nothing behind.
TEST(SysProxyTakeover, WithTheEngine) {
  Fixture f;
  // Port 0 lets the system choose, so the configured text is not the address in use. The checks
  // below compare with BoundAddr(), and the proxy must be pointed there as well.
  f.dir.writeConfig(R"({"schema":6,"listen":"127.0.0.1:0","probe":"http://127.0.0.1:1/ip"})");
  const SysProxySnapshot user = snap(0, "corp:3128", "*.corp", true, true);
  f.store->cur = user;
  auto app = f.make();
  RecordingShell shell;
  app->startup(&shell);
  auto table = BuildMethodTable(*app);

  ASSERT_TRUE(app->StartEngine());
  const std::string addr = app->Engine().BoundAddr();
  EXPECT_EQ(f.store->cur.server, addr);
  EXPECT_TRUE(app->GetStatus().sysProxy);

  // Sent while the engine is running: the user's settings return at once and the backup goes,
  // without waiting for a stop.
  auto off = table.Call("SetSysProxy", Json::parse("[false]"));
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Json(false));
  EXPECT_TRUE(same(f.store->cur, user));
  EXPECT_FALSE(f.hasBackup());
  EXPECT_EQ(*table.Call("SysProxy", Json::array()), Json(false));
  EXPECT_NE(f.dir.config().find("\"sys_proxy\": false"), std::string::npos);
  // Switching on during the run takes over again, using the address already bound. Giving the
  // settings back by the switch does not count as a foreign change.
  ASSERT_TRUE(table.Call("SetSysProxy", Json::parse("[true]")));
  EXPECT_EQ(f.store->cur.server, addr);

  std::vector<std::string> said;
  const int notifies = f.store->notifies;
  app->onResumeWithEmit([&](std::string_view m) { said.emplace_back(m); });
  // One message about the proxy and one about the probe. The probe cannot be reached in this test,
  // and that must not end the run.
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], "唤醒恢复：本地入口与系统代理状态正常，已通知应用刷新代理设置");
  EXPECT_EQ(said[1], "唤醒恢复：探针暂不可达，保留线路健康状态并继续运行");
  // Our settings were in order, so programs are told once to read them again.
  EXPECT_EQ(f.store->notifies, notifies + 1);

  // Replaces the server as another program would, with our bypass list still in place.
  f.store->cur.server = "other:1";
  said.clear();
  app->onResumeWithEmit([&](std::string_view m) { said.emplace_back(m); });
  EXPECT_EQ(said.at(0), "唤醒恢复：系统代理已被更改，未覆盖当前值");
  EXPECT_FALSE(app->GetStatus().sysProxy);
  // The first check reported the change and this one reports that it is remembered: the same state
  // gives a different message the second time.
  said.clear();
  app->onResumeWithEmit([&](std::string_view m) { said.emplace_back(m); });
  EXPECT_EQ(said.at(0), "唤醒恢复：本次运行已检测到用户修改系统代理，继续尊重当前设置");

  ASSERT_TRUE(app->StopEngine());
  // Stopping would normally restore the user's values, but here that would overwrite somebody
  // else's choice.
  EXPECT_EQ(f.store->cur.server, "other:1");  // not ours: left alone
  EXPECT_FALSE(f.hasBackup());
  said.clear();
  app->onResumeWithEmit([&](std::string_view m) { said.emplace_back(m); });
  // With the engine stopped the check ends after one message, and the probe is not mentioned.
  EXPECT_EQ(said, std::vector<std::string>{"引擎未运行；已检查系统代理恢复状态"});
  // The shell is declared after the app and so is destroyed before it; the app is shut down here
  // while the shell still exists.
  app->shutdown();
}

// The wake task notices a jump of the wall clock, logs it to the process-wide log and runs the
// check, which pushes the status.
TEST(SysProxyWake, ClockJumpRunsTheCheck) {
  Fixture f;
  // Captures the process-wide log, where the jump is reported. The outcome of the check goes to
  // the App's own log in f.log, so the test looks in both places.
  test::LogCapture engineLog;
  auto app = f.make();
  // Atomic because the wake task reads it from its own thread while the test moves it forward.
  std::atomic<int64_t> now{1'000'000};
  // Set before startup(), so the task begins with the scripted clock. The 5 ms interval replaces a
  // wait for real time.
  app->setResumeClock([&] { return now.load(); }, std::chrono::milliseconds(5));
  RecordingShell shell;
  app->startup(&shell);
  // At 5 ms per reading, 50 ms leaves time for several. The task needs one before the jump: if its
  // first reading came afterwards, that would become the baseline and no gap would be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a first reading
  // More than the 90 seconds that still pass as normal, and the same 120 that the log line must
  // name.
  now += 120;
  ASSERT_TRUE(shell.WaitEvents("status", 1));
  EXPECT_NE(engineLog.Matching("检测到系统休眠/唤醒时间跳变（120 秒）；重新核对本地代理监听与系统代理状态"),
            "");
  EXPECT_NE(f.log->Text().find("info 引擎未运行；已检查系统代理恢复状态"), std::string::npos);
  // Ends the app while the clock variable and the shell, both declared after it, still exist.
  app->shutdown();
}

}  // namespace
}  // namespace velk::app
