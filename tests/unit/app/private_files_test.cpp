// Files other users must not read: the data folder, the logs and every file written for the
// user. Each case runs under the common umask 022, which would otherwise leave files 0644.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "app/app.hpp"
#include "app/applog.hpp"
#include "app_support.hpp"
#include "common/files.hpp"
#include "support/process.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using testing::AppDir;
using testing::RecordingShell;

class Umask022 {
 public:
  Umask022() : old_(::umask(022)) {}
  ~Umask022() { ::umask(old_); }
  Umask022(const Umask022&) = delete;
  Umask022& operator=(const Umask022&) = delete;

 private:
  mode_t old_;
};

/// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777 + 1;  // shows as missing
  return st.st_mode & 07777;
}

void makeFile(const fs::path& p, const std::string& text, mode_t mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

TEST(PrivateFiles, DataFolderCreatedAndTightened) {
  Umask022 mask;
  test::TempDir tmp;
  struct Case {
    std::string name;
    std::function<fs::path()> prepare;  // returns the folder VELK_DATA_DIR names
    mode_t want;
  };
  const Case cases[] = {
      {"missing, with missing parents",
       [&] { return fs::path(tmp.File("a/b/VELK")); }, 0700},
      {"left 0755 by an older build",
       [&] {
         const fs::path d = tmp.File("old");
         fs::create_directories(d);
         ::chmod(d.c_str(), 0755);
         return d;
       },
       0700},
      {"already private", [&] {
         const fs::path d = tmp.File("private");
         fs::create_directories(d);
         ::chmod(d.c_str(), 0700);
         return d;
       },
       0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path want = c.prepare();
    EnvVar env("VELK_DATA_DIR", want.string());
    EXPECT_EQ(dataDir(), want);
    EXPECT_EQ(modeOf(want), c.want);
  }
  // A folder of someone else (here: a shared folder owned by root, as the tests run) is not
  // ours to change.
  if (::geteuid() == 0) {
    const fs::path shared = tmp.File("shared");
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    EnvVar env("VELK_DATA_DIR", shared.string());
    EXPECT_EQ(dataDir(), shared);
    EXPECT_EQ(modeOf(shared), 0755u);
  }
  // The roaming folder's parents keep their usual modes; only the product's folder is closed.
  EnvVar noOverride("VELK_DATA_DIR", "");
  EnvVar xdg("XDG_CONFIG_HOME", tmp.File("xdg"));
  const fs::path d = dataDir();
  EXPECT_EQ(d, fs::path(tmp.File("xdg")) / kProductName);
  EXPECT_EQ(modeOf(d), 0700u);
  EXPECT_EQ(modeOf(tmp.File("xdg")), 0755u);
}

TEST(PrivateFiles, LogsAreTheUsersAloneAlsoRotatedAndOlderOnes) {
  Umask022 mask;
  AppDir dir;
  const fs::path logs = dir.data / "logs";
  const fs::path log = logs / "app.log";
  const fs::path old = logs / "app.log.1";

  // A first line creates the folder and the file.
  appendAppLog(dir.data, "info", "connect 203.0.113.9:443 [pid 42] failed");
  EXPECT_EQ(modeOf(logs), 0700u);
  EXPECT_EQ(modeOf(log), 0600u);

  // Files an older build left readable are closed when the log starts...
  ::chmod(logs.c_str(), 0755);
  ::chmod(log.c_str(), 0644);
  makeFile(old, "older\n", 0644);
  makeFile(logs / "engine.log", "x\n", 0644);  // any other log there as well
  { AppLogSink sink(dir.data); }
  EXPECT_EQ(modeOf(logs), 0700u);
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_EQ(modeOf(old), 0600u);
  EXPECT_EQ(modeOf(logs / "engine.log"), 0600u);

  // ...and a file of 0644 found by a plain append (the update helper's path) is closed too.
  ::chmod(log.c_str(), 0644);
  appendAppLog(dir.data, "info", "again");
  EXPECT_EQ(modeOf(log), 0600u);

  // Rotation: the new file and the rotated one are private.
  makeFile(log, std::string(kLogRotateBytes + 1, 'x'), 0644);
  ::chmod(old.c_str(), 0644);
  appendAppLog(dir.data, "engine", "[203.0.113.9:443 7] relay failed");
  EXPECT_EQ(fs::file_size(old), kLogRotateBytes + 1);
  EXPECT_EQ(modeOf(old), 0600u);
  EXPECT_EQ(modeOf(log), 0600u);
  EXPECT_NE(testing::readFile(log).find("relay failed"), std::string::npos);
}

// Every file the program writes where the user asked, after each action.
TEST(PrivateFiles, ExportsAreTheUsersAlone) {
  Umask022 mask;
  AppDir dir;
  RecordingShell shell;
  auto app = dir.make();
  app->loadConfig();
  app->startup(&shell);
  ASSERT_TRUE(app->Engine().AddLineText("127.0.0.1:1:alice:secret-pw#HK"));
  test::TempDir out;

  struct Case {
    std::string name;
    std::function<Result<std::string>()> act;
    std::string file;
    bool holdsPasswords;
  };
  const Case cases[] = {
      {"line file", [&] { return app->SaveLinesFile({}, "velk"); }, "lines.txt", true},
      {"line text", [&] { return app->SaveLinesFile({}, "text"); }, "proxy.txt", true},
      {"configuration", [&] { return app->ExportConfig(); }, "config.json", true},
      {"history", [&] { return app->ExportHistoryCSV(); }, "history.csv", false},
      {"events", [&] { return app->SaveEvents({"12:00 加速已启动"}); }, "events.txt", false},
  };
  for (const auto& c : cases) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(c.name + (existed ? " over an older 0644 file" : ""));
      const std::string path = out.File(c.file);
      fs::remove(path);
      if (existed) makeFile(path, "old", 0644);
      shell.saveAnswer = path;
      auto r = c.act();
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, path);
      EXPECT_EQ(modeOf(path), 0600u);
      EXPECT_NE(testing::readFile(path), "old");
      // The user is told in the dialog when the file keeps passwords in the clear.
      const std::string notice = shell.Dialogs().back().notice;
      if (c.holdsPasswords) {
        EXPECT_NE(testing::readFile(path).find("secret-pw"), std::string::npos);
        EXPECT_NE(notice.find("明文"), std::string::npos) << notice;
      } else {
        EXPECT_EQ(notice, "");
      }
    }
  }
  // The program's own files in the data folder.
  app->saveConfig();
  EXPECT_EQ(modeOf(dir.data / "config.json"), 0600u);
  app->LogLine("info", "x");
  app->flushLog();
  EXPECT_EQ(modeOf(dir.data / "logs" / "app.log"), 0600u);
  app->shutdown();
}

TEST(PrivateFiles, WriteHelpersSetTheModeWhateverTheUmask) {
  Umask022 mask;
  test::TempDir tmp;
  const std::string f = tmp.File("f");
  ASSERT_TRUE(WriteFileMode(f, "abc", kOwnerOnlyFile));
  EXPECT_EQ(modeOf(f), 0600u);
  ::chmod(f.c_str(), 0666);
  ASSERT_TRUE(AppendFileMode(f, "def", kOwnerOnlyFile));
  EXPECT_EQ(modeOf(f), 0600u);
  EXPECT_EQ(testing::readFile(f), "abcdef");
  ASSERT_TRUE(WriteFileMode(f, "g", kOwnerOnlyFile));
  EXPECT_EQ(testing::readFile(f), "g");
  EXPECT_FALSE(WriteFileMode(tmp.File("missing/f"), "x", kOwnerOnlyFile));
  // A file that is not a folder where one should be.
  EXPECT_FALSE(MakePrivateDir(f));
}

}  // namespace
}  // namespace velk::app
