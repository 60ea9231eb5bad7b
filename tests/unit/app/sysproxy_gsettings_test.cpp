// The real program against GNOME's proxy settings in dconf on a private session bus: a run
// killed while accelerating leaves our settings behind, and the next start gives the user's
// back, also the values never touched here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "app_support.hpp"
#include "support/process.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

/// Sets environment variables for this test and puts the old values back.
class EnvGuard {
 public:
  // An empty optional means the variable did not exist before, so it is removed again and not left
  // as an empty string.
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  void Set(const std::string& k, const std::optional<std::string>& v) {
    // Remembers the value from before the first change only. Setting the same name twice must not
    // replace the original with the guard's own earlier value.
    if (saved_.count(k) == 0) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Builds a private desktop in a temporary folder: own config and runtime directories, own session
// bus, own proxy settings. The environment is changed before anything is started, because child
// processes inherit it at that point; commands run earlier would use the developer's own session.
class SysProxyDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"dbus-daemon", "gsettings", "dconf"}) {
      // A skip in SetUp also keeps the test body from running, so a machine without these tools
      // reports a skip and not a failure.
      if (test::FindProgram(p).empty()) GTEST_SKIP() << p << " is not installed";
    }
    if (test::RunCommand("gsettings list-schemas | grep -qx org.gnome.system.proxy").exit != 0) {
      GTEST_SKIP() << "the schema org.gnome.system.proxy is not installed";
    }
    const fs::path root = dir_.Path();
    fs::create_directories(root / "config");
    fs::create_directories(root / "run");
    // A runtime directory is expected to be accessible to its owner alone.
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::create_directories(data_);
    env_.Set("XDG_CONFIG_HOME", (root / "config").string());
    env_.Set("XDG_RUNTIME_DIR", (root / "run").string());
    env_.Set("VELK_DATA_DIR", data_.string());
    // Names the backend outright; otherwise gsettings may fall back to one in memory, and nothing
    // would carry over from one command to the next.
    env_.Set("GSETTINGS_BACKEND", "dconf");
    env_.Set("DISPLAY", std::nullopt);
    env_.Set("WAYLAND_DISPLAY", std::nullopt);
    env_.Set("XDG_CURRENT_DESKTOP", "GNOME");
    busAddr_ = "unix:path=" + (root / "bus").string();
    env_.Set("DBUS_SESSION_BUS_ADDRESS", busAddr_);
    // With --nofork the daemon stays the child that was started, so the handle kept in bus_ refers
    // to the real process.
    bus_ = test::Subprocess::Start(
        {"dbus-daemon", "--session", "--nofork", "--address=" + busAddr_}, dir_.File("bus.log"));
    // The socket file shows that the bus is listening. The gsettings calls below need it to be
    // there.
    ASSERT_TRUE(waitFor([&] { return fs::exists(root / "bus"); }));

    // The user's settings, among them some a takeover never writes.
    for (const char* cmd : {
             "gsettings set org.gnome.system.proxy mode auto",
             "gsettings set org.gnome.system.proxy autoconfig-url http://wpad.corp/wpad.dat",
             "gsettings set org.gnome.system.proxy ignore-hosts \"['*.corp.example', 'localhost']\"",
             "gsettings set org.gnome.system.proxy use-same-proxy false",
             "gsettings set org.gnome.system.proxy.http host corp-proxy",
             "gsettings set org.gnome.system.proxy.http port 3128",
             "gsettings set org.gnome.system.proxy.ftp host ftp.corp",
         }) {
      ASSERT_EQ(test::RunCommand(cmd).exit, 0) << cmd;
    }
    original_ = dump();
    // Guards the later comparisons: if the dump were empty, comparing it with another empty dump
    // would prove nothing.
    ASSERT_NE(original_.find("ftp.corp"), std::string::npos) << original_;
  }

  // The dump lists keys that have been written, not defaults, so a key left behind with its
  // default value still counts as a difference.
  static std::string dump() { return test::CommandOutput("dconf dump /system/proxy/"); }
  static std::string get(const std::string& schemaKey) {
    return test::CommandOutput("gsettings get " + schemaKey);
  }
  // auto_start decides whether the run begins to accelerate by itself. The probe points at a local
  // port where no answer is expected, which keeps the test off the network.
  void writeConfig(bool autoStart) {
    std::ofstream(data_ / "config.json", std::ios::trunc)
        << R"({"schema":6,"listen":"127.0.0.1:)" << port_ << R"(","auto_start":)"
        << (autoStart ? "true" : "false") << R"(,"probe":"http://127.0.0.1:1/ip"})";
  }
  test::Subprocess startVelk(const std::string& logName) {
    return test::Subprocess::Start({VELK_BINARY, "--headless"}, dir_.File(logName));
  }
  bool hasBackup() const { return fs::exists(data_ / "sysproxy-backup.json"); }
  std::string appLog() const { return readFile(data_ / "logs" / "app.log"); }

  test::TempDir dir_;
  // Built from dir_, so it has to stay declared after it.
  fs::path data_ = fs::path(dir_.Path()) / "data";
  EnvGuard env_;
  std::string busAddr_;
  test::Subprocess bus_;
  std::string original_;
  uint16_t port_ = test::FreePort();
};

TEST_F(SysProxyDesktop, KilledRunIsRepairedAtNextStart) {
  writeConfig(true);
  auto velk = startVelk("velk1.log");
  ASSERT_TRUE(waitFor([] { return get("org.gnome.system.proxy mode") == "'manual'"; }))
      << readFile(dir_.File("velk1.log")) << appLog();
  EXPECT_EQ(get("org.gnome.system.proxy.http host"), "'127.0.0.1'");
  EXPECT_EQ(get("org.gnome.system.proxy.https port"), std::to_string(port_));
  EXPECT_EQ(get("org.gnome.system.proxy.socks host"), "'127.0.0.1'");
  // The user's entries come first and only the missing local ones are appended: localhost was
  // there already and is not repeated.
  EXPECT_EQ(get("org.gnome.system.proxy ignore-hosts"),
            "['*.corp.example', 'localhost', '127.0.0.0/8', '::1']");
  // The mode can already read manual while the backup is still marked pending, and a kill at that
  // point would test a different recovery. hasBackup() is checked as well, so that a missing file
  // cannot pass for a finished one.
  ASSERT_TRUE(waitFor([&] { return readFile(data_ / "sysproxy-backup.json").find("pending") ==
                                       std::string::npos && hasBackup(); }));

  ::kill(velk.Pid(), SIGKILL);
  velk.Stop();
  ASSERT_TRUE(hasBackup());
  // Confirms that the kill really left changed settings behind; without this the repair below
  // could pass with nothing to repair.
  ASSERT_NE(dump(), original_);

  // With auto_start off the second run repairs and then stays idle. A new takeover would change
  // the settings again and hide the result.
  writeConfig(false);
  auto again = startVelk("velk2.log");
  ASSERT_TRUE(waitFor([&] { return !hasBackup(); })) << readFile(dir_.File("velk2.log"));
  EXPECT_EQ(dump(), original_);
  EXPECT_NE(appLog().find("上次没有正常退出，已恢复加速前的系统代理设置"), std::string::npos)
      << appLog();
  // A clean exit after the repair must not touch the settings a second time.
  again.Stop();
  EXPECT_EQ(dump(), original_);
}

TEST_F(SysProxyDesktop, UnreachableSettingsServiceLosesNothing) {
  writeConfig(true);
  {
    // dconf reads its database file directly, but writes only through its service.
    EnvGuard noBus;
    // Overrides the address set in SetUp for this block only. At the end of the block the guard
    // puts the working address back, which the dump and the second run need.
    noBus.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.File("no-bus"));
    auto velk = startVelk("velk1.log");
    ASSERT_TRUE(waitFor([&] { return appLog().find("系统代理：写入失败（") != std::string::npos; }))
        << readFile(dir_.File("velk1.log")) << appLog();
    velk.Stop();
  }
  EXPECT_EQ(dump(), original_);
  EXPECT_FALSE(hasBackup()) << "the rollback found the user's values in place";

  // With the service back, the next run takes over and gives back on a clean exit.
  auto velk = startVelk("velk2.log");
  ASSERT_TRUE(waitFor([] { return get("org.gnome.system.proxy mode") == "'manual'"; }))
      << appLog();
  velk.Stop();
  EXPECT_FALSE(hasBackup());
  EXPECT_EQ(dump(), original_);
}

// The program reads one dconf database while the settings service writes another (a profile
// or config folder that differs between the two): what it reads is not the user's, so it must
// not write a proxy value at all, neither a takeover nor a "restore" of what it read.
TEST_F(SysProxyDesktop, SettingsServiceOnAnotherDatabaseLosesNothing) {
  const fs::path db = fs::path(dir_.Path()) / "config" / "dconf" / "user";
  const std::string before = readFile(db);
  ASSERT_FALSE(before.empty());
  writeConfig(true);
  {
    EnvGuard elsewhere;
    fs::create_directories(fs::path(dir_.Path()) / "elsewhere");
    elsewhere.Set("XDG_CONFIG_HOME", (fs::path(dir_.Path()) / "elsewhere").string());
    auto velk = startVelk("velk1.log");
    ASSERT_TRUE(waitFor([&] { return appLog().find("系统代理：写入失败（") != std::string::npos; }))
        << readFile(dir_.File("velk1.log")) << appLog();
    // A start-up repair or a stop must not write what this program reads either.
    velk.Stop();
    EXPECT_TRUE(readFile(db) == before) << "the user's dconf database changed";
    auto again = startVelk("velk2.log");
    ASSERT_TRUE(waitFor([&] {
      const std::string log = appLog();
      size_t n = 0;
      for (size_t p = log.find("系统代理：写入失败（"); p != std::string::npos;
           p = log.find("系统代理：写入失败（", p + 1)) {
        ++n;
      }
      return n >= 2;
    })) << readFile(dir_.File("velk2.log")) << appLog();
    again.Stop();
  }
  EXPECT_EQ(dump(), original_);
  EXPECT_EQ(get("org.gnome.system.proxy.http host"), "'corp-proxy'");
  EXPECT_EQ(get("org.gnome.system.proxy.http port"), "3128");
  EXPECT_EQ(get("org.gnome.system.proxy ignore-hosts"), "['*.corp.example', 'localhost']");
  EXPECT_TRUE(readFile(db) == before) << "the user's dconf database changed";
  EXPECT_FALSE(hasBackup());
  EXPECT_EQ(appLog().find("已把系统代理指到"), std::string::npos) << appLog();
  EXPECT_NE(appLog().find("another dconf database"), std::string::npos) << appLog();
}

// A run killed while accelerating, then a start that reads another database: what it reads
// proves nothing, so the backup waits for a start that sees the user's settings again.
TEST_F(SysProxyDesktop, CrashRepairWaitsForTheRightDatabase) {
  writeConfig(true);
  auto velk = startVelk("velk1.log");
  ASSERT_TRUE(waitFor([&] { return hasBackup() && readFile(data_ / "sysproxy-backup.json")
                                                          .find("pending") == std::string::npos; }))
      << readFile(dir_.File("velk1.log")) << appLog();
  ::kill(velk.Pid(), SIGKILL);
  velk.Stop();
  const std::string backup = readFile(data_ / "sysproxy-backup.json");

  writeConfig(false);
  {
    EnvGuard elsewhere;
    fs::create_directories(fs::path(dir_.Path()) / "elsewhere");
    elsewhere.Set("XDG_CONFIG_HOME", (fs::path(dir_.Path()) / "elsewhere").string());
    auto again = startVelk("velk2.log");
    ASSERT_TRUE(waitFor([&] { return appLog().find("启动恢复系统代理失败，备份保留（") !=
                                     std::string::npos; }))
        << readFile(dir_.File("velk2.log")) << appLog();
    again.Stop();
  }
  EXPECT_EQ(readFile(data_ / "sysproxy-backup.json"), backup);
  EXPECT_EQ(get("org.gnome.system.proxy mode"), "'manual'");  // still ours, as the crash left it

  auto fixed = startVelk("velk3.log");
  ASSERT_TRUE(waitFor([&] { return !hasBackup(); })) << readFile(dir_.File("velk3.log")) << appLog();
  fixed.Stop();
  EXPECT_EQ(dump(), original_);
}

}  // namespace
}  // namespace velk::app
