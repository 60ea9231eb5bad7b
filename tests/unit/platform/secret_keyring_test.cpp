// The user's key in the Secret Service. A session bus and a keyring belong to a process tree,
// so each scenario re-runs this binary (one test of SecretKeyringInSession) inside a private
// bus with a throwaway unlocked gnome-keyring, or with no bus at all; outside such a run those
// tests skip.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/secret_linux.hpp"
#include "support/process.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kScenarioEnv = "VELK_TEST_KEYRING_SCENARIO";
constexpr const char* kDaemonPidEnv = "VELK_TEST_KEYRING_PID";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void setBackend(const char* value) {
  if (value == nullptr) {
    ::unsetenv(kSecretBackendEnv);
  } else {
    ::setenv(kSecretBackendEnv, value, 1);
  }
}

// ----- scenarios, run inside a prepared session --------------------------------------------

class SecretKeyringInSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kScenarioEnv) == nullptr) {
      GTEST_SKIP() << "runs inside the private session that SecretKeyring.* prepares";
    }
    setBackend(nullptr);
    keyFile_ = DefaultSecretKeyFile();
  }
  void TearDown() override { setBackend(nullptr); }
  fs::path keyFile_;
};

TEST_F(SecretKeyringInSession, FreshKeyGoesToTheKeyringNotTheFile) {
  auto before = LookupKeyringKey(5s);
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(*before);

  auto p = NewSecretProtector();
  EXPECT_FALSE(p->Unprotect(std::string(40, 'x')));  // reading makes no key
  EXPECT_FALSE(LookupKeyringKey(5s).value_or(std::nullopt));
  auto sealed = p->Protect("line password");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_FALSE(fs::exists(keyFile_));
  EXPECT_TRUE(fs::exists(KeyringMarkerFile(keyFile_)));
  auto stored = LookupKeyringKey(5s);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->size(), 32u);

  // A later run finds the key again; forcing the keyring does too.
  EXPECT_EQ(NewSecretProtector()->Unprotect(*sealed).value_or("?"), "line password");
  setBackend("keyring");
  EXPECT_EQ(NewSecretProtector()->Unprotect(*sealed).value_or("?"), "line password");

  // Forcing the file must not mint a second key while the real one sits in the keyring.
  setBackend("file");
  auto forced = NewSecretProtector()->Protect("x");
  ASSERT_FALSE(forced);
  EXPECT_NE(forced.error().Text().find("Secret Service"), std::string::npos);
  EXPECT_FALSE(fs::exists(keyFile_));

  setBackend("vault");
  auto bogus = NewSecretProtector()->Protect("x");
  ASSERT_FALSE(bogus);
  EXPECT_NE(bogus.error().Text().find("VELK_SECRET_BACKEND"), std::string::npos);
}

TEST_F(SecretKeyringInSession, KeyFileIsMigratedWithoutLosingValues) {
  auto old = NewKeyFileProtector(keyFile_)->Protect("from before");
  ASSERT_TRUE(old) << old.error().Text();
  const std::string fileKey = readAll(keyFile_);
  ASSERT_EQ(fileKey.size(), 32u);
  EXPECT_FALSE(LookupKeyringKey(5s).value_or(std::nullopt));

  auto p = NewSecretProtector();
  EXPECT_EQ(p->Unprotect(*old).value_or("?"), "from before");
  auto stored = LookupKeyringKey(5s);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, fileKey);            // the same key, now in the keyring
  EXPECT_EQ(readAll(keyFile_), fileKey);  // and the file stays as the fallback
  auto fresh = p->Protect("after");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(NewKeyFileProtector(keyFile_)->Unprotect(*fresh).value_or("?"), "after");

  // A key file that drifted from the keyring (made in a session without one) still opens what
  // it sealed, while new values go under the keyring's key.
  const fs::path other = keyFile_.parent_path() / "other.key";
  auto offline = NewKeyFileProtector(other)->Protect("offline");
  ASSERT_TRUE(offline);
  fs::copy_file(other, keyFile_, fs::copy_options::overwrite_existing);
  auto q = NewSecretProtector();
  EXPECT_EQ(q->Unprotect(*offline).value_or("?"), "offline");
  EXPECT_EQ(q->Unprotect(*old).value_or("?"), "from before");
  auto next = q->Protect("next");
  ASSERT_TRUE(next);
  EXPECT_FALSE(NewKeyFileProtector(keyFile_)->Unprotect(*next));
  EXPECT_EQ(LookupKeyringKey(5s).value_or(std::nullopt).value_or(""), fileKey);
}

TEST_F(SecretKeyringInSession, HungKeyringIsBoundedAndFallsBackToTheFile) {
  const char* pidText = std::getenv(kDaemonPidEnv);
  ASSERT_NE(pidText, nullptr);
  const pid_t daemon = static_cast<pid_t>(std::atoi(pidText));
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{daemon};

  SecretOptions opt;
  opt.keyringTimeout = 300ms;
  opt.backend = SecretBackend::kKeyring;
  auto t0 = std::chrono::steady_clock::now();
  auto refused = NewUserSecretProtector(opt)->Protect("v");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kTimeout)) << refused.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(fs::exists(keyFile_));

  opt.backend = SecretBackend::kAuto;
  t0 = std::chrono::steady_clock::now();
  auto p = NewUserSecretProtector(opt);
  auto sealed = p->Protect("v");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(fs::exists(keyFile_));
  EXPECT_FALSE(fs::exists(KeyringMarkerFile(keyFile_)));
  // The key is kept: later values need no second wait.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Unprotect(*sealed).value_or("?"), "v");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST_F(SecretKeyringInSession, WithoutBusTheFileIsUsed) {
  auto t0 = std::chrono::steady_clock::now();
  auto sealed = NewSecretProtector()->Protect("v");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(fs::file_size(keyFile_), 32u);
  EXPECT_FALSE(fs::exists(KeyringMarkerFile(keyFile_)));
  EXPECT_EQ(NewKeyFileProtector(keyFile_)->Unprotect(*sealed).value_or("?"), "v");

  setBackend("keyring");
  EXPECT_FALSE(NewSecretProtector()->Protect("v"));

  // When the keyring held the only key, its absence is an error, not a reason for a new key.
  setBackend(nullptr);
  const fs::path elsewhere = keyFile_.parent_path() / "moved" / "secret.key";
  fs::create_directories(elsewhere.parent_path());
  std::ofstream(KeyringMarkerFile(elsewhere)) << "marker\n";
  SecretOptions opt;
  opt.keyFile = elsewhere;
  auto refused = NewUserSecretProtector(opt)->Protect("v");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("Secret Service"), std::string::npos);
  EXPECT_FALSE(fs::exists(elsewhere));
}

// ----- the sessions ----------------------------------------------------------------------

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

TEST(SecretKeyring, ScenariosInPrivateSessions) {
  const std::string runSession = test::FindProgram("dbus-run-session");
  const std::string daemon = test::FindProgram("gnome-keyring-daemon");
  const std::string dbusSend = test::FindProgram("dbus-send");
  if (runSession.empty() || daemon.empty() || dbusSend.empty()) {
    GTEST_SKIP() << "needs dbus-run-session, dbus-send and gnome-keyring-daemon";
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  struct Case {
    const char* test;
    bool keyring;  // false: a bus address that leads nowhere
  };
  const Case cases[] = {
      {"FreshKeyGoesToTheKeyringNotTheFile", true},
      {"KeyFileIsMigratedWithoutLosingValues", true},
      {"HungKeyringIsBoundedAndFallsBackToTheFile", true},
      {"WithoutBusTheFileIsUsed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    test::TempDir dir;
    const std::string root = dir.Path();
    for (const char* sub : {"home", "data", "config", "cache", "run"}) {
      fs::create_directories(root + "/" + sub);
    }
    ::chmod((root + "/run").c_str(), 0700);
    const std::string filter =
        std::string("--gtest_filter=SecretKeyringInSession.") + c.test;

    std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY -u " + std::string(kSecretBackendEnv) +
                      " -u DBUS_SESSION_BUS_ADDRESS HOME=" + shellQuote(root + "/home") +
                      " XDG_DATA_HOME=" + shellQuote(root + "/data") +
                      " XDG_CONFIG_HOME=" + shellQuote(root + "/config") +
                      " XDG_CACHE_HOME=" + shellQuote(root + "/cache") +
                      " XDG_RUNTIME_DIR=" + shellQuote(root + "/run") + " " + kScenarioEnv +
                      "=1";
    std::string cmd;
    if (c.keyring) {
      // The daemon reads the new keyring's password on stdin; the test waits (bounded) for it
      // to own the service name, so D-Bus activation cannot start a second one.
      dir.Write("session.sh",
                "printf throwaway | " + shellQuote(daemon) +
                    " --foreground --unlock --components=secrets >\"$ROOT/keyring.log\" 2>&1 &\n"
                    "pid=$!\n"
                    "i=0\n"
                    "until " + shellQuote(dbusSend) +
                    " --session --print-reply --dest=org.freedesktop.DBus / "
                    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                    "2>/dev/null | grep -q true; do\n"
                    "  i=$((i+1))\n"
                    "  if [ $i -ge 100 ]; then echo keyring did not start; cat \"$ROOT/keyring.log\";"
                    " kill $pid; exit 3; fi\n"
                    "  sleep 0.1\n"
                    "done\n" +
                    std::string(kDaemonPidEnv) + "=$pid " + shellQuote(self) + " " +
                    shellQuote(filter) +
                    "\n"
                    "rc=$?\n"
                    "kill -CONT $pid 2>/dev/null; kill $pid 2>/dev/null\n"
                    "exit $rc\n");
      cmd = env + " ROOT=" + shellQuote(root) + " timeout 120 " + shellQuote(runSession) +
            " -- sh " + shellQuote(dir.File("session.sh"));
    } else {
      cmd = env + " DBUS_SESSION_BUS_ADDRESS=" + shellQuote("unix:path=" + root + "/no-bus") +
            " timeout 60 " + shellQuote(self) + " " + shellQuote(filter);
    }
    cmd += " >" + shellQuote(dir.File("out.log")) + " 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string out = readAll(dir.File("out.log"));
    EXPECT_EQ(rc, 0) << out;
    // The scenario really ran rather than being skipped or filtered away.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace velk::platform
