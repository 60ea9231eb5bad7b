/*
 * Tests for installing a staged release over an old one, for undoing an interrupted installation
 * at the next start, and for handing a page's token to a relaunched program. The files are real
 * and live in a temporary folder, while process starts, the old process's handle, the clock and
 * sleeping are callbacks in helperArgs that the helper fixture fakes. A helper test prepares the
 * staging folder, scripts how started programs behave, calls runHelper or swapFiles, and then
 * checks the files, log lines and recorded starts. The recovery tests instead lay out the folder
 * as a dead helper would leave it, write the journal and call recoverUpdate. Both fixtures can be
 * torn down and set up again inside a test, which renews the folders but not the recorded state.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/headless.hpp"
#include "app/update_helper.hpp"
#include "common/codec.hpp"
#include "common/files.hpp"
#include "release/sign.hpp"
#include "unit/release/release_fixture.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::test::TestKey;

// An unreadable file gives "<missing>" rather than an empty string, so a comparison with expected
// contents tells an absent file from an empty one.
std::string slurp(const fs::path& p) {
  auto r = ReadFile(p.string());
  return r ? *r : std::string("<missing>");
}

// Writes through the existing name, so a link is followed and an existing file is changed in
// place. Tests that need a different file behind the same name write elsewhere and rename. The
// temporary stream closes at the end of the statement, so the data can be read back at once.
void put(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::trunc) << data; }

// A started program that does what the test says: confirm its boot, exit at once, or hang.
class FakeChild : public platform::ChildProcess {
 public:
  // `exited` fixes the state from the start: a child made with true has ended before the helper
  // first looks at it, so no fake time has to pass.
  FakeChild(int pid, bool exited, int code) : pid_(pid), exited_(exited), code_(code) {}
  int PID() const override { return pid_; }
  // Returns at once and ignores the timeout. Fake time moves only through the sleep callback, so
  // waiting here costs neither real nor fake time.
  bool Wait(std::chrono::milliseconds) override { return exited_; }
  bool Exited() override { return exited_; }
  int ExitCode() override { return exited_ ? code_ : -1; }
  // A killed child counts as ended from here on, so a later Wait or Exited returns true.
  void Kill() override {
    killed = true;
    exited_ = true;
  }
  int StdoutFD() const override { return -1; }
  bool killed = false;

 private:
  int pid_;
  bool exited_;
  int code_;
};

// What the next started program does. kConfirm writes the boot marker with its own pid, kExit has
// already ended with code 7, kHang runs on without a marker, and kOtherPidMarker runs on while the
// marker names pid 1.
enum class Boot { kConfirm, kExit, kHang, kOtherPidMarker };

// One recorded start. The helper's starts hold only the options, whereas those recorded by
// RecoverTest hold an exec argument vector, whose first element is the program path.
struct Start {
  std::string path;
  std::vector<std::string> args;
};

// An installed old version, a staged new one (which adds a file), and fake operations.
class HelperTest : public ::testing::Test {
 protected:
  // Also called by tests in mid-run to get a fresh installation. It leaves logs_, starts_, boots_,
  // ready_, refused_, now_ and slept_ as they are, so a looping test clears those it checks.
  void SetUp() override {
    static std::atomic<int> n{0};
    // The pid keeps parallel test processes apart, and the static counter separates fixtures, and
    // repeated SetUp calls, within one process.
    root_ = fs::temp_directory_path() /
            ("velk-helper-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // A folder left by an earlier process that had the same pid would otherwise mix its files into
    // this run.
    fs::remove_all(root_);
    target_ = root_ / "install";
    data_ = root_ / "data";
    staging_ = target_ / "update-staging";
    fs::create_directories(staging_);
    fs::create_directories(data_);
    put(target_ / "velk", "old program");
    put(target_ / "lib.so", "old lib");
    put(data_ / "config.json", "{\"user\":1}");
    // added.so is not in the target folder, so undoing this release means deleting that file as
    // well as putting the other two back.
    stage("1.2.0", {{"velk", "new program"}, {"lib.so", "new lib"}, {"added.so", "added"}});
  }
  void TearDown() override { fs::remove_all(root_); }

  // Leaves the staging folder as after a finished download: a signed envelope, the files, and the
  // helper. The main program must come first in `files`, because files[0] is also copied to
  // update-helper and the helper has to match the staged velk byte for byte. The manifest stays in
  // m_ for tests that call checkStaged or swapFiles directly.
  void stage(const std::string& version, std::vector<release::ZipEntry> files) {
    auto zip = release::BuildZip(files);
    m_ = release::DescribeRelease("stable", "linux-amd64", version, "2026-03-01T10:00:00Z", "",
                                  "p.zip", files, *zip);
    put(staging_ / "staged.json", *release::MakeEnvelope(TestKey(), release::ManifestJSON(m_)));
    for (const auto& f : files) put(staging_ / f.name, f.data);
    put(staging_ / "update-helper", files[0].data);
  }

  // The paths are copied as strings when this is called, so call it again after a repeated SetUp.
  // The callbacks capture the fixture and write to its fields, so the result must not outlive the
  // test.
  helperArgs args() {
    helperArgs a;
    a.pid = 4242;
    a.target = target_.string();
    a.from = "1.0.1";
    a.okFile = (data_ / "update-ok.json").string();
    a.dataDir = data_.string();
    a.relaunch = true;
    a.ready = [this] { ready_ = true; };
    a.refused = [this](const std::string& why) { refused_ = why; };
    a.exe = (staging_ / "update-helper").string();
    // Has to belong to the key stage() signs with. With another key the envelope is refused, as
    // the "other key" case shows.
    a.pub = TestKey().publicRaw;
    a.log = [this](const std::string& s) { logs_.push_back(s); };
    // A success that holds a null waiter, with which the helper goes on to install. Tests about
    // the old process replace this callback.
    a.openOld = [](int) { return Result<std::unique_ptr<platform::ProcessWaiter>>(nullptr); };
    a.startProcess = [this](const std::string& path, const std::vector<std::string>& argv,
                            const std::string&) -> Result<std::unique_ptr<platform::ChildProcess>> {
      starts_.push_back({path, argv});
      // The start is recorded first, so the first child gets pid 5001, the second 5002, and so on.
      const int pid = 5000 + static_cast<int>(starts_.size());
      // Once the script in boots_ is used up, a program confirms. With {kExit, kExit} the two
      // attempts at the new version fail, and the third start, of the old version, takes this
      // default.
      Boot b = Boot::kConfirm;
      if (!boots_.empty()) {
        b = boots_.front();
        boots_.erase(boots_.begin());
      }
      // The marker is on disk before the child is returned, so the helper's first look already
      // finds it.
      if (b == Boot::kConfirm) (void)writeMarker(pid);
      if (b == Boot::kOtherPidMarker) (void)writeMarker(1);
      return std::unique_ptr<platform::ChildProcess>(
          std::make_unique<FakeChild>(pid, b == Boot::kExit, 7));
    };
    a.now = [this] { return now_; };
    // Advances the fake clock instead of waiting, so timeouts of many seconds run instantly. The
    // hook runs after the clock has moved and therefore sees the new time.
    a.sleep = [this](std::chrono::milliseconds d) {
      slept_ += d;
      now_ += d;
      if (onSleep_) onSleep_();
    };
    return a;
  }
  // The version is fixed at the staged 1.2.0, so markers written here differ only in pid.
  Status writeMarker(int pid) {
    return WriteFileAtomic((data_ / "update-ok.json").string(),
                           "{\"pid\":" + std::to_string(pid) + ",\"version\":\"1.2.0\"}", 0644);
  }
  // The text has to lie within a single log entry; it is not searched for across entries.
  bool logged(const std::string& text) const {
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The installation as if no update had been tried: old contents, no added file, no backup of
  // velk, and the user's configuration unchanged.
  void expectOldFiles() {
    EXPECT_EQ(slurp(target_ / "velk"), "old program");
    EXPECT_EQ(slurp(target_ / "lib.so"), "old lib");
    EXPECT_FALSE(fs::exists(target_ / "added.so"));
    EXPECT_FALSE(fs::exists(target_ / "velk.old"));
    EXPECT_EQ(slurp(data_ / "config.json"), "{\"user\":1}");
  }

  fs::path root_, target_, data_, staging_;
  release::Manifest m_;
  bool ready_ = false;
  std::string refused_;
  std::vector<std::string> logs_;
  std::vector<Start> starts_;
  // Taken from the front, one for each start made through the default startProcess.
  std::vector<Boot> boots_;
  // A fixed start time, so no result depends on the real clock.
  WallTime now_ = WallClock::from_time_t(1'800'000'000);
  std::chrono::milliseconds slept_{0};
  std::function<void()> onSleep_;
};

// The stray "x" is skipped without swallowing the option after it. A pid that is not a number
// becomes 0, the value runHelper rejects as a missing argument.
TEST_F(HelperTest, ParsesOptions) {
  auto a = parseHelperArgs({"--pid", "12", "--target", "/t", "--from", "1.0.0", "--ok-file", "/o",
                            "--relaunch", "x", "--hidden", "--resume", "--ui-listen",
                            "127.0.0.1:4567", "--from"});
  EXPECT_EQ(a.pid, 12);
  EXPECT_EQ(a.uiListen, "127.0.0.1:4567");
  EXPECT_EQ(a.target, "/t");
  EXPECT_EQ(a.from, "1.0.0");  // a value option at the end is ignored
  EXPECT_EQ(a.okFile, "/o");
  EXPECT_TRUE(a.relaunch && a.hidden && a.resume);
  EXPECT_EQ(parseHelperArgs({"--pid", "x"}).pid, 0);
}

// boots_ is empty, so the first start confirms. After that the backups, the envelope and the
// marker must all be gone, and the resume option must reach the new program as --resume-accel.
TEST_F(HelperTest, InstallsAndConfirms) {
  auto a = args();
  a.resume = true;
  EXPECT_EQ(runHelper(a), kHelperOK);
  EXPECT_TRUE(ready_);
  EXPECT_EQ(slurp(target_ / "velk"), "new program");
  EXPECT_EQ(slurp(target_ / "lib.so"), "new lib");
  EXPECT_EQ(slurp(target_ / "added.so"), "added");
  EXPECT_FALSE(fs::exists(target_ / "velk.old"));
  EXPECT_FALSE(fs::exists(target_ / "lib.so.old"));
  EXPECT_FALSE(fs::exists(staging_ / "staged.json"));
  EXPECT_FALSE(fs::exists(data_ / "update-ok.json"));
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].path, (target_ / "velk").string());
  EXPECT_EQ(starts_[0].args,
            (std::vector<std::string>{"--updated-from", "1.0.1", "--update-ok-file",
                                      (data_ / "update-ok.json").string(), "--resume-accel"}));
  EXPECT_TRUE(logged("已更新到 v1.2.0"));
}

// Each case spoils one thing in an otherwise valid setup. The refusal must come before `ready` is
// called, with no file touched and no program started.
TEST_F(HelperTest, RefusesBeforeReady) {
  struct Case {
    const char* name;
    std::function<void(helperArgs&)> edit;
    int code;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no pid", [](helperArgs& a) { a.pid = 0; }, kHelperMissingArgs, "助手进程参数不全"},
      {"same version", [](helperArgs& a) { a.from = "1.2.0"; }, kHelperUnchanged,
       "暂存的更新不可用："},
      {"helper differs by one byte", [this](helperArgs&) {
         put(staging_ / "update-helper", "new programX");
       }, kHelperUnchanged, "助手程序不是暂存主程序的副本"},
      {"other key", [](helperArgs& a) { a.pub = release::GenerateSigningKey()->publicRaw; },
       kHelperUnchanged, "暂存的更新不可用："},
      {"staged file missing", [this](helperArgs&) { fs::remove(staging_ / "added.so"); },
       kHelperUnchanged, "暂存目录缺少 added.so"},
      {"staged file replaced after staging", [this](helperArgs&) {
         put(staging_ / "lib.so", "evil lib");
       }, kHelperUnchanged, "暂存的 lib.so 与清单不符"},
      {"staged file a link to the right bytes", [this](helperArgs&) {
         // The link leads to exactly the expected bytes, so comparing contents alone would accept
         // it; it is refused for being a link.
         put(root_ / "elsewhere", "new lib");
         fs::remove(staging_ / "lib.so");
         fs::create_symlink(root_ / "elsewhere", staging_ / "lib.so");
       }, kHelperUnchanged, "暂存的 lib.so 与清单不符"},
      {"no envelope", [this](helperArgs&) { fs::remove(staging_ / "staged.json"); },
       kHelperUnchanged, "读不到暂存的清单："},
      {"old process not reachable", [](helperArgs& a) {
         a.openOld = [](int) -> Result<std::unique_ptr<platform::ProcessWaiter>> {
           return Fail(Error("operation not permitted"));
         };
       }, kHelperUnchanged, "拿不到旧进程的句柄：operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have damaged the staging folder, so each case starts from a new one.
    // `args()` must come after this, since the paths change.
    TearDown();
    SetUp();
    ready_ = false;
    logs_.clear();
    auto a = args();
    c.edit(a);
    refused_.clear();
    EXPECT_EQ(runHelper(a), c.code);
    EXPECT_FALSE(ready_);
    EXPECT_TRUE(logged(c.log));
    // The launcher is told why (it passes every option, so missing ones are not its case).
    EXPECT_EQ(refused_.rfind(c.code == kHelperUnchanged ? c.log : "", 0), 0u) << refused_;
    // For kHelperMissingArgs the prefix compared above is empty and matches any text, so this
    // check is what proves that nothing was reported.
    EXPECT_EQ(refused_.empty(), c.code != kHelperUnchanged);
    expectOldFiles();
    EXPECT_TRUE(starts_.empty());
  }
}

// The old program as it quits: a staged file is put in place of a checked one meanwhile.
class swappingWaiter : public platform::ProcessWaiter {
 public:
  explicit swappingWaiter(std::function<void()> swap) : swap_(std::move(swap)) {}
  // Runs the swap at the moment the helper waits for the old program, after it has reported ready,
  // and then returns success as if that program had ended.
  Status Wait(std::chrono::milliseconds) override {
    swap_();
    return {};
  }

 private:
  std::function<void()> swap_;
};

// The first check passes, so `ready` is called, and the file changes only afterwards. The helper
// must check again once the old program is gone, because the earlier result no longer describes
// what is in the folder.
TEST_F(HelperTest, StagedFileSwappedAfterReadyIsNotInstalled) {
  auto a = args();
  a.hidden = true;
  a.openOld = [this](int) -> Result<std::unique_ptr<platform::ProcessWaiter>> {
    return std::unique_ptr<platform::ProcessWaiter>(std::make_unique<swappingWaiter>([this] {
      // Written elsewhere and renamed in, so the staged name now leads to a different file, not to
      // the checked one with new contents.
      put(root_ / "evil", "evil lib");
      fs::rename(root_ / "evil", staging_ / "lib.so");
    }));
  };
  EXPECT_EQ(runHelper(a), kHelperUnchanged);
  EXPECT_TRUE(ready_);
  expectOldFiles();
  EXPECT_TRUE(logged("暂存的 lib.so 与清单不符"));
  // No journal may remain, or the next start would try to undo a swap that never happened.
  EXPECT_FALSE(fs::exists(target_ / "update-journal.json"));
  EXPECT_FALSE(fs::exists(staging_ / "lib.so"));
  EXPECT_FALSE(fs::exists(staging_ / "staged.json"));
  auto rec = ParseJSON(slurp(data_ / "update-failed.json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["version"], "1.2.0");
  EXPECT_EQ((*rec)["reason"].get<std::string>().rfind("暂存的 lib.so 与清单不符", 0), 0u);
  // The old program had quit for the update: it is started again, and only it.
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].path, (target_ / "velk").string());
  EXPECT_EQ(starts_[0].args, (std::vector<std::string>{"--update-rollback", "1.2.0", "--hidden"}));
}

// Renamed over a checked file between the check and its own rename: the swap notices that the
// file in place is not the one checked, and undoes what it did.
TEST_F(HelperTest, SwapInstallsOnlyTheCheckedFiles) {
  // Taken before the replacement, this result describes the original lib.so. Passing it to
  // swapFiles is what lets the swap notice the different file.
  auto checked = checkStaged(staging_.string(), m_);
  ASSERT_TRUE(checked) << checked.error().Text();
  put(root_ / "evil", "evil lib");
  fs::rename(root_ / "evil", staging_ / "lib.so");
  auto a = args();
  auto r = swapFiles(staging_.string(), target_.string(), m_.Files, 1s, a, &*checked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "替换 lib.so 失败：它在校验之后被换掉了");
  EXPECT_EQ(slurp(target_ / "velk"), "old program");
  EXPECT_EQ(slurp(target_ / "lib.so"), "old lib");
  EXPECT_FALSE(fs::exists(target_ / "added.so"));
  // Without the swap in between the same checked files go in.
  TearDown();
  SetUp();
  // The new SetUp made new files in a new folder, so the earlier result cannot be used for them.
  // `a` still holds the old paths, but swapFiles gets both folders as arguments.
  checked = checkStaged(staging_.string(), m_);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(swapFiles(staging_.string(), target_.string(), m_.Files, 1s, a, &*checked));
  EXPECT_EQ(slurp(target_ / "lib.so"), "new lib");
}

// A quick exit is retried once. That makes three starts: two attempts at 1.2.0, then the old
// program with --update-rollback.
TEST_F(HelperTest, RollsBackAfterTwoQuickExits) {
  boots_ = {Boot::kExit, Boot::kExit};
  auto a = args();
  a.hidden = true;
  EXPECT_EQ(runHelper(a), kHelperRolledBack);
  expectOldFiles();
  ASSERT_EQ(starts_.size(), 3u);
  // Exactly one pause. The fake children have ended before they are returned, so watching them
  // adds no sleep.
  EXPECT_EQ(slept_, 2s);  // the pause between attempts
  EXPECT_TRUE(logged("新版本启动后立即退出（退出码 7）；2 秒后再启动一次"));
  EXPECT_TRUE(logged("新版本 v1.2.0 没能启动（启动后立即退出（退出码 7）），恢复到 v1.0.1"));
  EXPECT_EQ(starts_[2].args, (std::vector<std::string>{"--update-rollback", "1.2.0", "--hidden"}));
  auto rec = ParseJSON(slurp(data_ / "update-failed.json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["version"], "1.2.0");
  // The record carries the package's hash beside the version, so it names the exact package that
  // failed.
  EXPECT_EQ((*rec)["sha256"], m_.Package.SHA256);
  EXPECT_EQ((*rec)["reason"], "启动后立即退出（退出码 7）");
  EXPECT_FALSE(fs::exists(staging_ / "velk"));
  EXPECT_FALSE(fs::exists(staging_ / "staged.json"));
}

// The old program served its front end: every program started afterwards serves it at the
// same address (the token comes from the data folder, never from a command line).
TEST_F(HelperTest, ProgramsStartedAfterTheSwapServeTheOldPage) {
  // Two failures make the helper start both versions, so one run covers the new program's options
  // and the old one's.
  boots_ = {Boot::kExit, Boot::kExit};
  auto a = args();
  a.uiListen = "127.0.0.1:4567";
  EXPECT_EQ(runHelper(a), kHelperRolledBack);
  ASSERT_EQ(starts_.size(), 3u);
  const std::vector<std::string> ui{"--headless", "--ui-listen", "127.0.0.1:4567"};
  for (const auto& st : starts_) {
    // Guards the iterator arithmetic below, since end() - 3 is invalid on a shorter list.
    ASSERT_GE(st.args.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(st.args.end() - 3, st.args.end()), ui);
  }
  EXPECT_EQ(starts_[2].args[0], "--update-rollback");
}

// A program that is still running but has not confirmed is given up after the timeout, with no
// second attempt. A marker with pid 1 must count as no marker, because the started child has pid
// 5001.
TEST_F(HelperTest, HangingVersionIsKilledWithoutRetry) {
  for (Boot b : {Boot::kHang, Boot::kOtherPidMarker}) {
    SCOPED_TRACE(b == Boot::kHang ? "hang" : "marker of another process");
    TearDown();
    SetUp();
    starts_.clear();
    logs_.clear();
    boots_ = {b};
    auto a = args();
    // Measured on the fake clock, and the source of the "3" in the log text checked below.
    a.bootTimeout = 3s;
    EXPECT_EQ(runHelper(a), kHelperRolledBack);
    expectOldFiles();
    ASSERT_EQ(starts_.size(), 2u);  // one attempt, then the old version
    EXPECT_EQ(starts_[1].args[0], "--update-rollback");
    EXPECT_TRUE(logged("在 3 秒内没有完成启动"));
  }
}

// If the new program cannot be started at all, the files go back but nothing else is launched:
// neither a retry nor the old program. The single recorded start is the failed one.
TEST_F(HelperTest, StartFailureRestoresWithoutStartingAnything) {
  auto a = args();
  a.startProcess = [this](const std::string& path, const std::vector<std::string>& argv,
                          const std::string&) -> Result<std::unique_ptr<platform::ChildProcess>> {
    starts_.push_back({path, argv});
    return Fail(Error("exec format error"));
  };
  EXPECT_EQ(runHelper(a), kHelperRolledBack);
  expectOldFiles();
  EXPECT_EQ(starts_.size(), 1u);
  auto rec = ParseJSON(slurp(data_ / "update-failed.json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["reason"], "新版本启动不起来：exec format error");
}

// A file that cannot be replaced for a while: a directory stands where the rename must land
// and goes away after some retries.
TEST_F(HelperTest, SwapRetriesThenGivesUpAndRestores) {
  // Five seconds is short enough for the retries to outlast the obstacle; with thirty the helper
  // gives up while the directory is still there and restores what it had replaced.
  for (auto [heldFor, code] : {std::pair{5s, kHelperOK}, std::pair{30s, kHelperSwapFailed}}) {
    SCOPED_TRACE(heldFor.count());
    TearDown();
    SetUp();
    // A file cannot be renamed onto a directory, so this blocks the installation of added.so until
    // the hook removes it.
    fs::create_directories(target_ / "added.so" / "busy");
    // Relative to now_, because the clock keeps the time that passed in the previous round.
    const auto until = now_ + heldFor;
    onSleep_ = [this, until] {
      if (now_ >= until) fs::remove_all(target_ / "added.so");
    };
    auto a = args();
    a.relaunch = false;
    EXPECT_EQ(runHelper(a), code);
    if (code == kHelperOK) {
      EXPECT_EQ(slurp(target_ / "added.so"), "added");
      EXPECT_EQ(slurp(target_ / "velk"), "new program");
      EXPECT_FALSE(fs::exists(target_ / "velk.old"));
    } else {
      EXPECT_EQ(slurp(target_ / "velk"), "old program");
      EXPECT_EQ(slurp(target_ / "lib.so"), "old lib");
      EXPECT_FALSE(fs::exists(target_ / "velk.old"));
      EXPECT_TRUE(logged("换文件失败：替换 added.so 失败："));
      EXPECT_GE(slept_, 20s);
    }
  }
}

// The marker counts only for the pid that wrote it. A pid of 0 never matches, and no temporary
// file may stay beside it.
TEST(BootMarker, OnlyTheConfirmingProcessCounts) {
  const fs::path p = fs::temp_directory_path() / ("velk-ok-" + std::to_string(::getpid()));
  ASSERT_TRUE(writeUpdateOK(p.string(), "1.2.0"));
  EXPECT_TRUE(readUpdateOK(p.string(), ::getpid()));
  EXPECT_FALSE(readUpdateOK(p.string(), ::getpid() + 1));
  EXPECT_FALSE(readUpdateOK(p.string(), 0));
  EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
  auto j = ParseJSON(slurp(p));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["version"], "1.2.0");
  // 20 is the length of a UTC time in whole seconds, such as 2026-03-01T10:00:00Z.
  EXPECT_EQ((*j)["at"].get<std::string>().size() >= 20, true);
  fs::remove(p);
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

// What a start finds after a helper died: the journal, some files swapped, maybe a marker.
class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    root_ = fs::temp_directory_path() /
            ("velk-recover-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    dir_ = root_ / "install";
    data_ = root_ / "data";
    fs::create_directories(dir_ / "update-staging");
    fs::create_directories(data_);
    // Killed in the middle: velk replaced (backup beside it), lib.so not reached yet, added.so
    // (new in the release) already moved in.
    put(dir_ / "velk", "new program");
    put(dir_ / "velk.old", "old program");
    put(dir_ / "lib.so", "old lib");
    put(dir_ / "added.so", "added");
    put(dir_ / "update-staging" / "lib.so", "new lib");
    // The flag beside each name tells whether the file existed before the update. With true,
    // undoing restores the backup if there is one, so lib.so, not reached yet, stays as it is;
    // with false, as for added.so, undoing deletes the file. The last value says whether the whole
    // swap was completed.
    j_ = {"1.2.0", "1.0.1", "abc", (data_ / "update-ok.json").string(), data_.string(),
          {{"velk", true}, {"lib.so", true}, {"added.so", false}}, false};
  }
  void TearDown() override { fs::remove_all(root_); }

  // The exec callback records its call and returns an error, as a real exec returns only when it
  // fails. An empty result lets the start go on as usual; a number is the exit code for a start
  // that must not continue.
  std::optional<int> recover(const std::vector<std::string>& args) {
    return recoverUpdate(dir_.string(), (dir_ / "velk").string(), args,
                         [&](const std::string& path, const std::vector<std::string>& argv) {
                           execs_.push_back({path, argv});
                           return Error("exec refused in the test");
                         });
  }

  fs::path root_, dir_, data_;
  updateJournal j_;
  std::vector<Start> execs_;
};

// velk.old and the staging folder are there, yet without a journal nothing is touched: leftovers
// alone do not prove an unfinished update.
TEST_F(RecoverTest, NoJournalNoWork) {
  EXPECT_FALSE(recover({"--hidden"}));
  EXPECT_TRUE(execs_.empty());
  EXPECT_EQ(slurp(dir_ / "velk"), "new program");
}

TEST_F(RecoverTest, UnconfirmedSwapIsUndoneAndTheRestoredProgramStarts) {
  // false is a helper killed between files; true is one killed after the last file but before any
  // confirmation. Both must end with the old files and differ only in the recorded reason.
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped);
    TearDown();
    SetUp();
    j_.swapped = swapped;
    if (swapped) {
      put(dir_ / "lib.so", "new lib");
      put(dir_ / "lib.so.old", "old lib");
      // A marker of an earlier update does not confirm this one.
      put(data_ / "update-ok.json", R"({"pid":5,"version":"1.0.1","at":"x"})");
    }
    ASSERT_TRUE(writeJournal(dir_.string(), j_));
    // The result is 1 because the test's exec fails after the files were restored.
    EXPECT_EQ(recover({"--updated-from", "1.0.1", "--update-ok-file", "x", "--hidden"}), 1);
    EXPECT_EQ(slurp(dir_ / "velk"), "old program");
    EXPECT_EQ(slurp(dir_ / "lib.so"), "old lib");
    EXPECT_FALSE(fs::exists(dir_ / "added.so"));
    EXPECT_FALSE(fs::exists(dir_ / "velk.old"));
    EXPECT_FALSE(fs::exists(dir_ / "lib.so.old"));
    EXPECT_FALSE(fs::exists(dir_ / "update-journal.json"));
    EXPECT_FALSE(fs::exists(dir_ / "update-staging" / "lib.so"));
    EXPECT_FALSE(fs::exists(data_ / "update-ok.json"));
    auto failed = readFailed((data_ / "update-failed.json").string());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->version, "1.2.0");
    EXPECT_EQ(failed->reason, swapped ? "更新助手在新版本确认启动之前退出了"
                                      : "更新助手在换文件的中途退出了");
    ASSERT_EQ(execs_.size(), 1u);
    EXPECT_EQ(execs_[0].path, (dir_ / "velk").string());
    // The options of the update start are dropped together with their values, the user's --hidden
    // is kept, and the rollback option is added at the end.
    EXPECT_EQ(execs_[0].args, (std::vector<std::string>{(dir_ / "velk").string(), "--hidden",
                                                        "--update-rollback", "1.2.0"}));
    EXPECT_NE(slurp(data_ / "logs" / "app.log")
                  .find("重新启动旧版本失败：exec refused in the test"),
              std::string::npos);
    execs_.clear();
    // Done once: the next start finds nothing.
    EXPECT_FALSE(recover({}));
    EXPECT_TRUE(execs_.empty());
  }
}

// The marker names version 1.2.0, the same as the journal, so the swap stands and only the
// cleaning up remains. The unconfirmed case uses the same pid 5 with version 1.0.1, so the version
// is what decides here.
TEST_F(RecoverTest, ConfirmedSwapIsFinished) {
  put(dir_ / "lib.so", "new lib");
  put(dir_ / "lib.so.old", "old lib");
  j_.swapped = true;
  ASSERT_TRUE(writeJournal(dir_.string(), j_));
  put(data_ / "update-ok.json", R"({"pid":5,"version":"1.2.0","at":"x"})");
  EXPECT_FALSE(recover({}));
  EXPECT_TRUE(execs_.empty());
  EXPECT_EQ(slurp(dir_ / "velk"), "new program");
  EXPECT_EQ(slurp(dir_ / "lib.so"), "new lib");
  EXPECT_EQ(slurp(dir_ / "added.so"), "added");
  EXPECT_FALSE(fs::exists(dir_ / "velk.old"));
  EXPECT_FALSE(fs::exists(dir_ / "lib.so.old"));
  EXPECT_FALSE(fs::exists(dir_ / "update-journal.json"));
  EXPECT_FALSE(fs::exists(data_ / "update-failed.json"));
}

TEST_F(RecoverTest, AHelperAtWorkIsLeftAlone) {
  ASSERT_TRUE(writeJournal(dir_.string(), j_));
  // The helper's lock, held by another open file (as the helper's process holds it).
  const int fd = ::open((dir_ / "update-journal.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file, not to the process, so a second open of the same file
  // in this process is shut out just as another process would be.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(recover({}));
  EXPECT_TRUE(execs_.empty());
  EXPECT_EQ(slurp(dir_ / "velk"), "new program");
  // The journal has to survive this start, since it is what lets a later one undo the swap if the
  // helper dies.
  EXPECT_TRUE(fs::exists(dir_ / "update-journal.json"));
  ::close(fd);
  // Once it is gone, the next start undoes the swap.
  EXPECT_EQ(recover({}), 1);
  EXPECT_EQ(slurp(dir_ / "velk"), "old program");
}

}  // namespace
}  // namespace velk::app

namespace velk::app {
namespace {

// "ui.json": only a private file of this user's hands its token over, and only to a start by
// the helper told to serve that same address.
TEST(ServedUI, HandsTheTokenOnlyToARelaunchAtTheSameAddress) {
  const fs::path dir = fs::temp_directory_path() / ("velk-ui-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The pid is only stored and read back here; no process with that number is needed.
  const ServedUI ui{"127.0.0.1:4567", "abc123", "http://127.0.0.1:4567/?token=abc123", 77};
  ASSERT_TRUE(writeServedUI(dir, ui));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ui.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = readServedUI(dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, ui.url);
  EXPECT_EQ(back->pid, 77);

  // Uses the real command line parser, so the cases also cover how the helper's options are
  // recognised.
  auto relaunch = [](std::vector<std::string> args) { return ParseCommandLine(args); };
  struct Case {
    const char* name;
    CommandLine cl;
    std::string token;
  } cases[] = {
      {"the helper's start", relaunch({"--updated-from", "1.0.1", "--update-ok-file", "/o",
                                       "--headless", "--ui-listen", "127.0.0.1:4567"}),
       "abc123"},
      {"the old program again",
       relaunch({"--update-rollback", "1.2.0", "--headless", "--ui-listen", "127.0.0.1:4567"}),
       "abc123"},
      {"another address", relaunch({"--updated-from", "1.0.1", "--ui-listen", "127.0.0.1:4568"}),
       ""},
      {"the user's own start", relaunch({"--headless", "--ui-listen", "127.0.0.1:4567"}), ""},
      {"no address", relaunch({"--updated-from", "1.0.1"}), ""},
  };
  // Both conditions are needed: an option that marks a start by the helper, and the very address
  // in the file. Port 4568 instead of 4567, or the right address without such an option, gives an
  // empty token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relaunchUIToken(c.cl, dir), c.token);
  }
  const CommandLine helperStart = cases[0].cl;
  // Readable by others, or a link to such a file: not handed over.
  ::chmod((dir / "ui.json").c_str(), 0644);
  // The contents are still valid, so the wider mode alone causes the refusal.
  EXPECT_FALSE(readServedUI(dir));
  EXPECT_EQ(relaunchUIToken(helperStart, dir), "");
  ::chmod((dir / "ui.json").c_str(), 0600);
  // The mode is 0600 again and a rename keeps it, so the link now standing at ui.json is the only
  // reason left to refuse.
  fs::rename(dir / "ui.json", dir / "elsewhere.json");
  fs::create_symlink(dir / "elsewhere.json", dir / "ui.json");
  EXPECT_EQ(relaunchUIToken(helperStart, dir), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velk::app
