/*
 * Checks the login entry at two levels: the platform functions, which take an explicit
 * environment, and the App switch built on them. An AutoStartEnv pairs the folder of the entry
 * with a callback yielding the executable's path or an error, so a test can work in a temporary
 * folder and pretend the program has moved or cannot be found. Entries come from SetAutoStart or
 * are written by hand, and AutoStartEnabled then judges them against the path the callback gives.
 */
#include "platform/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/desktop.hpp"
#include "support/process.hpp"
#include "unit/app/app_support.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

AutoStartEnv envFor(const fs::path& dir, std::string exe) {
  // The lambda holds its own copy of `exe`, because it is called after this function has returned.
  return {dir, [exe]() -> Result<std::string> { return exe; }};
}

std::string entryText(const fs::path& dir) {
  return app::testing::readFile(dir / (std::string(kAutoStartName) + ".desktop"));
}

TEST(AutoStart, EnabledOnlyForThisExecutable) {
  struct Case {
    const char* exe;
    const char* expectExec;
  };
  // The third path is escaped twice, once for the quoted argument and once for the file's string
  // value: a quote, dollar or backtick gains two backslashes, and a single backslash becomes four.
  const Case cases[] = {
      {"/opt/velk/velk", "Exec=\"/opt/velk/velk\""},
      {"/home/u/My Apps/velk", "Exec=\"/home/u/My Apps/velk\""},
      {"/tmp/a\"b$c`d\\e/velk", "Exec=\"/tmp/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e/velk\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    test::TempDir tmp;
    const fs::path dir = fs::path(tmp.Path()) / "autostart";
    EXPECT_FALSE(AutoStartEnabled(envFor(dir, c.exe)));
    ASSERT_TRUE(SetAutoStart(true, envFor(dir, c.exe)));
    // The added newline pins the end of the value, so an entry with arguments after the path would
    // not match.
    EXPECT_NE(entryText(dir).find(std::string(c.expectExec) + "\n"), std::string::npos)
        << entryText(dir);
    EXPECT_TRUE(AutoStartEnabled(envFor(dir, c.exe)));
    // The program moved: the entry names another file.
    EXPECT_FALSE(AutoStartEnabled(envFor(dir, std::string(c.exe) + "2")));
    ASSERT_TRUE(SetAutoStart(false, envFor(dir, c.exe)));
    EXPECT_FALSE(AutoStartEnabled(envFor(dir, c.exe)));
    EXPECT_TRUE(SetAutoStart(false, envFor(dir, c.exe)));  // already gone: not an error
  }
}

TEST(AutoStart, ReadsEntriesWrittenByOthers) {
  struct Case {
    const char* name;
    std::string text;
    bool exeKnown;
    bool want;
  };
  const Case cases[] = {
      {"unquoted", "[Desktop Entry]\nExec=/opt/velk/velk\n", true, true},
      {"hidden counts as removed", "[Desktop Entry]\nExec=\"/opt/velk/velk\"\nHidden=true\n", true,
       false},
      {"with arguments", "[Desktop Entry]\nExec=\"/opt/velk/velk\" --hidden\n", true, false},
      {"case differs", "[Desktop Entry]\nExec=/opt/Velk/velk\n", true, false},
      {"exec in another group", "[Desktop Action x]\nExec=/opt/velk/velk\n", true, false},
      {"executable unknown, any exec", "[Desktop Entry]\nExec=/elsewhere\n", false, true},
      {"executable unknown, no exec", "[Desktop Entry]\nName=x\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path dir = fs::path(tmp.Path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is read.
    std::ofstream(dir / (std::string(kAutoStartName) + ".desktop")) << c.text;
    AutoStartEnv env = envFor(dir, "/opt/velk/velk");
    if (!c.exeKnown) env.exe = []() -> Result<std::string> { return Fail("gone"); };
    EXPECT_EQ(AutoStartEnabled(env), c.want);
  }
}

TEST(AutoStart, ErrorsAreReturned) {
  test::TempDir tmp;
  const fs::path file = fs::path(tmp.Path()) / "file";
  std::ofstream(file) << "x";
  // `file` is a regular file, so no folder can be created beneath it.
  EXPECT_FALSE(SetAutoStart(true, envFor(file / "autostart", "/opt/velk/velk")));
  AutoStartEnv noExe{fs::path(tmp.Path()) / "a", []() -> Result<std::string> { return Fail("gone"); }};
  auto st = SetAutoStart(true, noExe);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "gone");
}

TEST(AutoStart, AppRecordsTheSwitchAndTrustsTheEntry) {
  app::testing::AppDir d;
  auto a = d.make();
  a->loadConfig();  // saves wait for the configuration to have been read
  const fs::path dir = fs::path(d.dir.Path()) / "autostart";
  std::string exe = "/opt/velk/velk";
  // Captured by reference, so assigning `exe` further down changes what the application sees
  // without a new environment.
  a->setAutoStartEnv({dir, [&exe]() -> Result<std::string> { return exe; }});
  auto on = a->SetAutoStart(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  EXPECT_TRUE(a->ConfigSnapshot().AutoStartApp);
  EXPECT_NE(d.config().find("\"auto_start_app\": true"), std::string::npos);
  exe = "/usr/local/bin/velk";  // moved
  // The entry still names the old path, so the answer is no although the saved flag stays true.
  EXPECT_FALSE(a->AutoStart());
  EXPECT_TRUE(a->ConfigSnapshot().AutoStartApp);  // only a record

  // A folder that cannot be created: the error reaches the caller, the record stays.
  std::ofstream(fs::path(d.dir.Path()) / "blocker") << "x";
  a->setAutoStartEnv({fs::path(d.dir.Path()) / "blocker" / "autostart",
                      [&exe]() -> Result<std::string> { return exe; }});
  EXPECT_FALSE(a->SetAutoStart(true));
}

}  // namespace
}  // namespace velk::platform
