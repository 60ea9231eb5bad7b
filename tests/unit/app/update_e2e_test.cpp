// The whole update on loopback with the real program: a local update service serves a signed
// release; the installed build downloads and stages it, its helper swaps in the newer build,
// which confirms its boot. Then a release that cannot start is rolled back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"
#include "release/sign.hpp"
#include "support/bridge_client.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

#if defined(VELK_E2E_OLD) && defined(VELK_E2E_NEW) && defined(VELK_E2E_BROKEN)

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velk::test::HttpReply;
using velk::test::HttpRequest;

// An unreadable file reads as empty, which lets waitLog poll a log that does not exist yet.
std::string slurp(const fs::path& p) {
  auto r = ReadFile(p.string());
  return r ? *r : std::string();
}

// Every running process whose executable is `exe`.
std::vector<pid_t> processesOf(const fs::path& exe) {
  std::vector<pid_t> out;
  // With an error code the iterator starts at its end when /proc cannot be opened, so the result
  // is an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Process directories have all-digit names; the check also keeps std::stoi below from throwing
    // on names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The link can be unreadable, or the process may have ended since the listing; such an entry
    // is skipped.
    std::error_code ec2;
    auto target = fs::read_symlink(e.path() / "exe", ec2);
    // The link follows the file, not the path it was started from: a process whose executable has
    // been renamed or deleted shows another target and is not counted.
    if (!ec2 && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

void stopAll(const fs::path& exe) {
  for (pid_t p : processesOf(exe)) ::kill(p, SIGTERM);
  for (int i = 0; i < 100 && !processesOf(exe).empty(); ++i) std::this_thread::sleep_for(100ms);
  for (pid_t p : processesOf(exe)) ::kill(p, SIGKILL);
  for (int i = 0; i < 100 && !processesOf(exe).empty(); ++i) std::this_thread::sleep_for(100ms);
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  // Prepares directories, server and environment but no release. The handlers read envelope_, zip_
  // and pkgPath_ when a request comes in, so a test can call publish later, as long as it does so
  // before launch.
  void SetUp() override {
    auto pem = ReadFile(VELK_E2E_KEY);
    ASSERT_TRUE(pem);
    auto k = release::LoadSigningKey(*pem);
    ASSERT_TRUE(k);
    key_ = *k;
    install_ = fs::path(dir_.Path()) / "install";
    data_ = fs::path(dir_.Path()) / "data";
    fs::create_directories(install_);
    fs::create_directories(data_);
    // A file that belongs to no release; both tests check at the end that the update left it
    // alone.
    std::ofstream(data_ / "notes.txt") << "the user's own file";
    srv_.Handle("/update/stable/latest.json",
                [this](const HttpRequest&) { return HttpReply::Text(200, envelope_); });
    srv_.Fallback([this](const HttpRequest& r) {
      // pkgPath_ has no leading slash, while a request path does. Paths other than the package and
      // the manifest get 404.
      if (r.path == "/" + pkgPath_) return HttpReply::Text(200, zip_);
      return HttpReply::Text(404, "not found");
    });
    ::setenv("VELK_DATA_DIR", data_.c_str(), 1);
    ::setenv("VELK_UPDATE_URL", srv_.URL("/").c_str(), 1);
    ::unsetenv("VELK_UPDATE_DISABLE");
  }
  void TearDown() override {
    // Stops by executable path and not through child_, because the program running at the end is
    // one the update started. This happens while the directory and the server still exist, as
    // members are destroyed after TearDown.
    stopAll(install_ / "velk");
    ::unsetenv("VELK_DATA_DIR");
    ::unsetenv("VELK_UPDATE_URL");
  }

  // Put in place by rename, as an installer does: a copy of an earlier round that is still
  // ending (a slow sanitizer build) may still run the old file.
  void install(const std::string& exe) {
    const fs::path next = install_ / "velk.next";
    fs::copy_file(exe, next, fs::copy_options::overwrite_existing);
    ::chmod(next.c_str(), 0755);
    fs::rename(next, install_ / "velk");
  }

  // The zip comes first, since the manifest describes it, and the envelope last, since it signs
  // the manifest. NOTICE.txt holds the version string, so a test can tell which release's files
  // are in place. The download path is taken from the manifest, which keeps the server and the
  // signed data in agreement.
  void publish(const std::string& version, const std::string& exe) {
    std::vector<release::ZipEntry> files = {{"velk", slurp(exe)}, {"NOTICE.txt", version}};
    zip_ = *release::BuildZip(files);
    auto m = release::DescribeRelease("stable", "linux-amd64", version, "2026-03-01T10:00:00Z",
                                      "", "velk-" + version + ".zip", files, zip_);
    pkgPath_ = m.Package.Path;
    envelope_ = *release::MakeEnvelope(key_, release::ManifestJSON(m));
  }

  void launch() {
    platform::SpawnOptions o;
    o.path = (install_ / "velk").string();
    o.args = {"--headless", "--hidden"};
    o.dir = install_.string();
    auto c = platform::Spawn(o);
    ASSERT_TRUE(c) << c.error().Text();
    child_ = std::move(*c);
  }

  // The page of the program now serving the front end: its address as "ui.json" says
  // (bounded, for a hang), opened as a browser would open the printed address.
  std::optional<velk::test::BridgeClient> openPage() {
    for (int i = 0; i < 600; ++i) {
      struct stat st {};
      if (::stat((data_ / "ui.json").c_str(), &st) == 0) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto ui = ParseJSON(slurp(data_ / "ui.json"));
        if (ui && ui->contains("url")) {
          return velk::test::BridgeClient::FromTokenURL((*ui)["url"].get<std::string>());
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
  // Whether the page's calls reach a program of that version, within a while (a program
  // that was just started may still be coming up).
  bool pageSees(const velk::test::BridgeClient& page, const std::string& version) {
    for (int i = 0; i < 300; ++i) {
      const auto r = page.Call("Version");
      if (r.status == 200 && r.JSON() == Json(version)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Waits (bounded, for a hang) until the application log holds `text`.
  bool waitLog(const std::string& text, std::chrono::seconds limit = 120s) {
    // A steady clock keeps the limit right when the wall clock is changed. The log is read whole
    // on each pass, so text written before the call is found too.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (slurp(data_ / "logs" / "app.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  velk::test::TempDir dir_;
  fs::path install_, data_;
  release::SigningKey key_;
  velk::test::HttpServer srv_;
  std::string envelope_, zip_, pkgPath_;
  std::unique_ptr<platform::ChildProcess> child_;
};

TEST_F(UpdateEndToEnd, InstallsANewerBuild) {
  const std::string newer = slurp(VELK_E2E_NEW);
  install(VELK_E2E_OLD);
  publish("1.2.0", VELK_E2E_NEW);
  launch();
  // The page the user has open on the old program's printed address.
  auto page = openPage();
  ASSERT_TRUE(page);
  ASSERT_TRUE(pageSees(*page, "1.0.1"));
  const std::string oldUI = slurp(data_ / "ui.json");
  ASSERT_TRUE(waitLog("已更新到 v1.2.0")) << slurp(data_ / "logs" / "app.log");
  EXPECT_TRUE(waitLog("已从 v1.0.1 更新到 v1.2.0"));
  // The same page, with what it already had, reaches the new program: it serves the same
  // address with the same token, and says so in "ui.json".
  EXPECT_TRUE(pageSees(*page, "1.2.0"));
  auto ui = ParseJSON(slurp(data_ / "ui.json"));
  ASSERT_TRUE(ui);
  EXPECT_EQ((*ui)["url"], (*ParseJSON(oldUI))["url"]);
  EXPECT_NE((*ui)["pid"], (*ParseJSON(oldUI))["pid"]);
  // The token never shows on a command line.
  for (pid_t p : processesOf(install_ / "velk")) {
    EXPECT_EQ(slurp("/proc/" + std::to_string(p) + "/cmdline").find((*ui)["token"].get<std::string>()),
              std::string::npos);
  }
  EXPECT_EQ(slurp(install_ / "velk"), newer);
  EXPECT_EQ(slurp(install_ / "NOTICE.txt"), "1.2.0");
  EXPECT_FALSE(fs::exists(install_ / "velk.old"));
  EXPECT_FALSE(fs::exists(data_ / "update-ok.json"));
  EXPECT_FALSE(fs::exists(install_ / "update-staging" / "staged.json"));
  EXPECT_FALSE(fs::exists(install_ / "update-journal.json"));
  EXPECT_FALSE(processesOf(install_ / "velk").empty());  // the new version runs
  stopAll(install_ / "velk");
  EXPECT_FALSE(fs::exists(data_ / "ui.json"));  // the token ends with the run
  EXPECT_EQ(slurp(data_ / "notes.txt"), "the user's own file");
  const std::string config = slurp(data_ / "config.json");
  EXPECT_TRUE(ParseJSON(config).has_value()) << config;
}

// A staged file put in place of the verified one after the download and before the
// installation: neither the swapped program nor a swapped helper copy is installed or run; the
// old program keeps running and records the refusal.
TEST_F(UpdateEndToEnd, StagedFileSwappedBeforeInstallIsRefused) {
  const std::string installed = slurp(VELK_E2E_OLD);
  const std::string broken = slurp(VELK_E2E_BROKEN);
  struct Case {
    const char* file;
    std::string failure;  // how the record's reason begins
  } cases[] = {
      {"velk", "更新助手没有启动：启动更新助手失败：更新助手拒绝安装：暂存的 velk 与清单不符"},
      {"update-helper", "更新助手没有启动：启动更新助手失败：暂存的 update-helper 与清单不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    stopAll(install_ / "velk");
    fs::remove_all(install_ / "update-staging");
    fs::remove(data_ / "update-failed.json");
    fs::remove(data_ / "logs" / "app.log");
    install(VELK_E2E_OLD);
    publish("1.2.0", VELK_E2E_NEW);
    launch();
    ASSERT_TRUE(waitLog("新版本 v1.2.0 已下载并通过校验")) << slurp(data_ / "logs" / "app.log");
    // The installation starts 5 s after the download: the file is swapped well before.
    ASSERT_TRUE(WriteFileAtomic((install_ / "swapped").string(), broken, 0755));
    fs::rename(install_ / "swapped", install_ / "update-staging" / c.file);
    ASSERT_TRUE(waitLog("与清单不符")) << slurp(data_ / "logs" / "app.log");
    ASSERT_TRUE(waitLog(c.failure.substr(c.failure.find("启动更新助手失败"))));
    auto failed = ParseJSON(slurp(data_ / "update-failed.json"));
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["version"], "1.2.0");
    EXPECT_EQ((*failed)["reason"].get<std::string>().rfind(c.failure, 0), 0u)
        << (*failed)["reason"];
    const std::string log = slurp(data_ / "logs" / "app.log");
    EXPECT_EQ(log.find("启动后立即退出"), std::string::npos) << log;  // it never ran
    EXPECT_EQ(slurp(install_ / "velk"), installed);
    EXPECT_FALSE(fs::exists(install_ / "velk.old"));
    EXPECT_FALSE(fs::exists(install_ / "update-staging"));
    EXPECT_FALSE(fs::exists(install_ / "update-journal.json"));
    ASSERT_TRUE(child_);
    EXPECT_FALSE(child_->Exited());  // the old program still runs
  }
}

// A release that exits at once: two attempts, then the previous build again.
TEST_F(UpdateEndToEnd, RollsBackABuildThatCannotStart) {
  const std::string installed = slurp(VELK_E2E_NEW);
  install(VELK_E2E_NEW);
  std::ofstream(install_ / "NOTICE.txt") << "1.2.0";
  std::ofstream(data_ / "config.json") << "{\n  \"listen\": \"127.0.0.1:1081\"\n}\n";
  publish("1.3.0", VELK_E2E_BROKEN);
  launch();
  auto page = openPage();
  ASSERT_TRUE(page);
  ASSERT_TRUE(pageSees(*page, "1.2.0"));
  const std::string oldUI = slurp(data_ / "ui.json");
  ASSERT_TRUE(waitLog("新版本 v1.3.0 没能启动（启动后立即退出（退出码 1）），恢复到 v1.2.0"))
      << slurp(data_ / "logs" / "app.log");
  EXPECT_TRUE(waitLog("新版本 v1.3.0 没能启动，已自动恢复到 v1.2.0"));
  // The old program started again serves the page that was open.
  EXPECT_TRUE(pageSees(*page, "1.2.0"));
  EXPECT_NE((*ParseJSON(slurp(data_ / "ui.json")))["pid"], (*ParseJSON(oldUI))["pid"]);
  EXPECT_EQ(slurp(install_ / "velk"), installed);
  EXPECT_EQ(slurp(install_ / "NOTICE.txt"), "1.2.0");
  EXPECT_FALSE(fs::exists(install_ / "velk.old"));
  EXPECT_FALSE(fs::exists(install_ / "update-journal.json"));
  auto failed = ParseJSON(slurp(data_ / "update-failed.json"));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["version"], "1.3.0");
  EXPECT_EQ((*failed)["reason"], "启动后立即退出（退出码 1）");
  EXPECT_EQ(slurp(data_ / "notes.txt"), "the user's own file");
  auto cfg = ParseJSON(slurp(data_ / "config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["listen"], "127.0.0.1:1081");
}

// The helper killed at each step after it touched the first file, with a release that exits
// at once: nothing is left to confirm or undo the swap but the next start, which must bring
// the previous program back whichever program it runs. The release is staged as the updater
// leaves it, and the helper started as the updater starts it, for an old process that is gone.
TEST_F(UpdateEndToEnd, HelperKilledAtAnyStepIsUndoneByTheNextStart) {
  const std::string installed = slurp(VELK_E2E_NEW);
  const std::string broken = slurp(VELK_E2E_BROKEN);
  publish("1.3.0", VELK_E2E_BROKEN);
  const fs::path staging = install_ / "update-staging";
  for (const char* at : {"swap:velk", "swapped", "started"}) {
    SCOPED_TRACE(at);
    stopAll(install_ / "velk");
    install(VELK_E2E_NEW);
    std::ofstream(install_ / "NOTICE.txt") << "1.2.0";
    fs::remove(data_ / "update-failed.json");
    fs::remove(data_ / "logs" / "app.log");
    fs::create_directories(staging);
    for (const auto& [name, data] :
         {std::pair{"velk", broken}, {"update-helper", broken}, {"NOTICE.txt", "1.3.0"},
          {"staged.json", envelope_}}) {
      ASSERT_TRUE(WriteFileAtomic((staging / name).string(), data, 0755));
    }
    ::setenv("VELK_UPDATE_HELPER_KILL_AT", at, 1);
    platform::SpawnOptions o;
    o.path = (staging / "update-helper").string();
    o.args = {"--apply-update", "--pid", "999999999", "--target", install_.string(), "--from",
              "1.2.0", "--ok-file", (data_ / "update-ok.json").string(), "--relaunch",
              "--hidden"};
    o.dir = install_.string();
    auto helper = platform::Spawn(o);
    ::unsetenv("VELK_UPDATE_HELPER_KILL_AT");
    ASSERT_TRUE(helper) << helper.error().Text();
    ASSERT_TRUE((*helper)->Wait(120s));
    EXPECT_EQ((*helper)->ExitCode(), -1) << "not killed";  // ended by a signal
    if (std::string(at) != "started") {
      // Nothing was undone yet: the swap is half or wholly done and only the journal knows.
      EXPECT_TRUE(fs::exists(install_ / "update-journal.json"));
      EXPECT_EQ(slurp(install_ / "velk"), broken);
    }
    // Started as the user would (after "started" the helper's own start may have won).
    launch();
    ASSERT_TRUE(waitLog("新版本 v1.3.0 没能启动，已自动恢复到 v1.2.0"))
        << slurp(data_ / "logs" / "app.log");
    EXPECT_NE(slurp(data_ / "logs" / "app.log").find("），恢复到 v1.2.0"), std::string::npos);
    EXPECT_EQ(slurp(install_ / "velk"), installed);
    EXPECT_EQ(slurp(install_ / "NOTICE.txt"), "1.2.0");
    EXPECT_FALSE(fs::exists(install_ / "velk.old"));
    EXPECT_FALSE(fs::exists(install_ / "NOTICE.txt.old"));
    EXPECT_FALSE(fs::exists(install_ / "update-journal.json"));
    auto failed = ParseJSON(slurp(data_ / "update-failed.json"));
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["version"], "1.3.0");
    EXPECT_FALSE(processesOf(install_ / "velk").empty());  // the restored version runs
    EXPECT_EQ(slurp(data_ / "notes.txt"), "the user's own file");
  }
}

}  // namespace
}  // namespace velk::app

#endif
