/*
 * Drives an Updater through check, download, staging and installation against a loopback HTTP
 * server, on a clock that the tests move by hand. The fixture signs a small release, serves it,
 * and gives the Updater hooks that read plain members such as running_, busy_ and hidden_, so a
 * test can change conditions between two ticks. A test adjusts cfg_ and hooks_ first, then calls
 * make() or staged(), then alternates advance() and tick() and looks at status(), the log, the
 * disk and applied_. A restart is played by destroying the Updater and making another over the
 * same folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/updater.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "release/errors.hpp"
#include "support/http_server.hpp"
#include "unit/release/release_fixture.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using release::test::MakeRelease;
using release::test::TestKey;
using velk::test::HttpReply;
using velk::test::HttpRequest;

// The process id keeps parallel test runs apart, and the counter separates folders within one run.
// remove_all clears what an earlier process with the same id may have left.
fs::path makeTemp(const std::string& tag) {
  static std::atomic<int> n{0};
  fs::path p = fs::temp_directory_path() /
               ("velk-upd-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// A file that cannot be read gives an empty string, so a test that cares whether the file exists
// must check that separately.
std::string slurp(const fs::path& p) {
  auto r = ReadFile(p.string());
  return r ? *r : std::string();
}

// Sets a variable for one scope, or unsets it when value is null, and puts the earlier state back
// at the end.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the object; the callers pass literals.
  const char* name_;
  // No value means the variable was not set, which differs from being set to an empty string: the
  // destructor then unsets it.
  std::optional<std::string> old_;
};

// An installed program in a temporary folder, a loopback update service with a newer signed
// release, and hooks that record instead of acting.
class UpdaterTest : public ::testing::Test {
 protected:
  // Table tests also call TearDown and SetUp by hand between cases. That renews the folders, the
  // release and the settings assigned here, but not the clock, logs_, applied_ or flags such as
  // hidden_.
  void SetUp() override {
    install_ = makeTemp("install");
    data_ = makeTemp("data");
    std::ofstream(install_ / "velk") << "old program";
    rel_ = MakeRelease({{"velk", "new program"}, {"lib.so", "new lib"}}, "1.2.0");
    envelope_ = *release::MakeEnvelope(TestKey(), release::ManifestJSON(rel_.manifest));
    // The handlers read envelope_ and rel_.zip when a request arrives, so a test can replace the
    // release after SetUp. The package route itself is fixed here, from the path the manifest has
    // now.
    srv_.Handle("/update/stable/latest.json",
                [this](const HttpRequest&) { return HttpReply::Text(200, envelope_); });
    srv_.Handle("/" + rel_.manifest.Package.Path,
                [this](const HttpRequest&) { return HttpReply::Text(200, rel_.zip); });
    cfg_.exePath = (install_ / "velk").string();
    cfg_.dataDir = data_.string();
    cfg_.version = "1.0.1";
    cfg_.pub = TestKey().publicRaw;
    cfg_.configURL = srv_.URL("/");
    // The tests call tick() themselves, so each decision falls at a known time on the fake clock.
    cfg_.runLoop = false;
    hooks_.now = [this] { return now_; };
    hooks_.emit = [this](const Json& s) {
      std::lock_guard lk(mu_);
      events_.push_back(s);
    };
    hooks_.log = [this](const std::string& s) {
      std::lock_guard lk(mu_);
      logs_.push_back(s);
    };
    // The first value says whether acceleration runs; the second names the operation in progress,
    // and empty means none.
    hooks_.engine = [this] { return std::pair<bool, std::string>{running_, busy_}; };
    hooks_.activity = [this] { return activity_.load(); };
    hooks_.hidden = [this] { return hidden_; };
    // Stands in for the helper launch: it notes the two flags and returns whatever result the test
    // chose.
    hooks_.applyFn = [this](bool relaunch, bool hidden) -> Status {
      applied_.push_back({relaunch, hidden});
      return applyResult_;
    };
  }
  void TearDown() override {
    // The Updater goes first, while the folders it works in still exist.
    upd_.reset();
    fs::remove_all(install_);
    fs::remove_all(data_);
  }
  Updater& make() {
    // The new Updater is built before the assignment destroys the old one. Tests that play a
    // restart therefore call upd_.reset() first.
    upd_ = std::make_unique<Updater>(cfg_, hooks_);
    return *upd_;
  }
  // A staged release, as after a completed download, with the clock where it was.
  Updater& staged() {
    // The checks here are EXPECT because ASSERT needs a function that returns void.
    Updater& u = make();
    u.start();
    EXPECT_TRUE(u.check());
    auto st = u.download(false);
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    return u;
  }
  // Moves the clock and nothing else; the Updater notices at its next tick().
  void advance(std::chrono::seconds d) { now_ += d; }
  bool logged(const std::string& text) {
    std::lock_guard lk(mu_);
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  fs::path install_, data_;
  release::test::TestRelease rel_;
  std::string envelope_;
  velk::test::HttpServer srv_;
  UpdaterConfig cfg_;
  UpdaterHooks hooks_;
  WallTime now_ = WallClock::from_time_t(1'800'000'000);
  // Guards events_ and logs_, which the hooks may fill from another thread.
  std::mutex mu_;
  std::vector<Json> events_;
  std::vector<std::string> logs_;
  bool running_ = false;
  std::string busy_;
  std::atomic<uint64_t> activity_{0};
  bool hidden_ = false;
  // Pairs of relaunch and hidden, in the order of the apply calls.
  std::vector<std::pair<bool, bool>> applied_;
  Status applyResult_;
  // Declared last so that it is destroyed first, while the members its hooks refer to are still
  // alive.
  std::unique_ptr<Updater> upd_;
};

TEST_F(UpdaterTest, Unsupported) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"disabled by the environment", [] { ::setenv("VELK_UPDATE_DISABLE", "1", 1); },
       "当前环境已关闭自动更新"},
      {"unknown executable", [this] { cfg_.exePath.clear(); }, "无法确定程序自身的路径"},
      {"source checkout", [this] {
         // The program sits in a/b and CMakeLists.txt two folders above it, so looking beside the
         // executable would not be enough.
         fs::create_directories(install_ / "a" / "b");
         std::ofstream(install_ / "CMakeLists.txt") << "project(x)";
         cfg_.exePath = (install_ / "a" / "b" / "velk").string();
       }, "从源码目录运行的程序不自动更新"},
      {"built without the release key", [this] { cfg_.pub.clear(); }, std::string(kNoReleaseKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the case with the variable unset and restores it afterwards, so the first case's
    // setenv does not disable the later ones.
    ScopedEnv keep("VELK_UPDATE_DISABLE", nullptr);
    TearDown();
    SetUp();
    c.setup();
    Updater& u = make();
    u.start();
    EXPECT_FALSE(u.supported());
    Json s = u.status();
    EXPECT_EQ(s["reason"], c.reason);
    EXPECT_EQ(s["supported"], false);
    for (auto r : {u.CheckForUpdate(), u.DownloadUpdate(), u.RetryUpdate()}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), kErrUpdateUnsupported);
    }
    // Applying reports that there is no update, not that updating is unsupported.
    EXPECT_EQ(u.ApplyUpdate(false).error().Text(), kErrNoUpdate);
  }
}

TEST_F(UpdaterTest, BaseURLFromEnvironmentThenConfig) {
  cfg_.configURL = "http://update.example.net";
  {
    Updater& u = make();
    auto r = u.check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "更新服务地址必须用 https（只有本机回环地址可以用 http）");
  }
  // cfg_ still holds the refused address, so a successful check shows that the environment wins
  // over the configuration.
  ScopedEnv env("VELK_UPDATE_URL", srv_.URL("/").c_str());
  Updater& u = make();
  auto r = u.check();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);
}

TEST_F(UpdaterTest, CheckDownloadStage) {
  Updater& u = make();
  u.start();
  // found itself tells whether the check worked; *found tells whether a newer release exists.
  auto found = u.check();
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_TRUE(*found);
  Json s = u.status();
  EXPECT_EQ(s["pending"], true);
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["available"]["version"], "1.2.0");
  EXPECT_EQ(s["available"]["size"], rel_.manifest.Package.Size);
  EXPECT_TRUE(s.contains("last_check"));

  ASSERT_TRUE(u.download(false));
  s = u.status();
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["pending"], false);
  const fs::path st = install_ / "update-staging";
  EXPECT_EQ(slurp(st / "velk"), "new program");
  EXPECT_EQ(slurp(st / "lib.so"), "new lib");
  // The signed envelope is stored unchanged, which lets a later start verify the staged release
  // again.
  EXPECT_EQ(slurp(st / "staged.json"), envelope_);
  EXPECT_EQ(slurp(st / "update-helper"), "new program");
  EXPECT_EQ(::access((st / "update-helper").c_str(), X_OK), 0);
  EXPECT_EQ(::access((st / "velk").c_str(), X_OK), 0);
  // Nothing left behind by the download.
  EXPECT_TRUE(fs::is_empty(data_ / "update"));
  for (const auto& e : fs::directory_iterator(install_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".update-tmp-"));
  }
  EXPECT_TRUE(logged("新版本 v1.2.0 已下载并通过校验，空闲时自动更新"));
}

TEST_F(UpdaterTest, TamperedDownloadLeavesNothing) {
  srv_.Handle("/" + rel_.manifest.Package.Path, [this](const HttpRequest&) {
    std::string z = rel_.zip;
    // Flips one bit and keeps the length, so a comparison of sizes would not catch it.
    z[z.size() / 2] ^= 1;
    return HttpReply::Text(200, z);
  });
  Updater& u = make();
  u.start();
  ASSERT_TRUE(u.check());
  auto st = u.download(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "下载内容校验不对，已丢弃");
  EXPECT_EQ(u.status()["error"], "下载内容校验不对，已丢弃");
  EXPECT_FALSE(fs::exists(install_ / "update-staging"));
  EXPECT_TRUE(fs::is_empty(data_ / "update"));
  EXPECT_TRUE(logged("下载更新失败：下载内容校验不对，已丢弃"));
}

TEST_F(UpdaterTest, FriendlyErrors) {
  struct Case {
    Error err;
    std::string want;
  };
  // Wrapped release errors are recognised wherever they stand in the text, the network ones by
  // their wording. Text that matches nothing passes through unchanged.
  const std::vector<Case> cases = {
      {release::ErrNotPublished(), "更新服务还没有发布版本"},
      {Errorf("x：%w", release::ErrSignature()), "更新清单没有通过验签，已忽略"},
      {Errorf("%w：y", release::ErrMismatch()), "下载内容校验不对，已丢弃"},
      {Errorf("%w：版本号 \"1\"", release::ErrInvalid()), "更新内容不合法：版本号 \"1\""},
      {Error("Get \"x\": dial tcp: i/o timeout"), "连接更新服务超时"},
      {Error("context deadline exceeded"), "连接更新服务超时"},
      {Error("lookup x: no such host"), "解析更新服务域名失败，检查网络"},
      {Error("connect: connection refused"), "连接更新服务被拒绝"},
      {Error("other"), "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(friendlyUpdateErr(c.err), c.want) << c.err.Text();
  EXPECT_EQ(secondsText(999ms), "片刻");
  EXPECT_EQ(secondsText(5s), "5 秒");
}

// The idle rules of the automatic installation, tick by tick on a fake clock.
TEST_F(UpdaterTest, InstallsWhenIdle) {
  Updater& u = staged();
  advance(30s);
  u.tick();
  EXPECT_EQ(u.status()["blocking"], "active");
  advance(30s);  // 60 s idle
  u.tick();
  Json s = u.status();
  EXPECT_FALSE(s.contains("blocking"));
  EXPECT_EQ(s["notice"], "新版本 v1.2.0 准备好了，5 秒后自动更新并重启");
  advance(3s);
  u.touch();  // a key press restarts the wait
  u.tick();
  EXPECT_EQ(u.status()["blocking"], "active");
  // The key press cancelled the countdown with 2 s left. A full 60 s of idleness is needed again,
  // and then a new 5 s count: nothing at 4 s, installation at 5 s.
  advance(60s);
  u.tick();  // countdown again
  advance(4s);
  u.tick();
  EXPECT_TRUE(applied_.empty());
  advance(1s);
  u.tick();
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0], std::make_pair(true, false));
}

TEST_F(UpdaterTest, HiddenWindowDoesNotWaitForIdle) {
  hidden_ = true;
  Updater& u = staged();
  // With the window hidden, the first tick already starts the 5 s countdown, without the 60 s of
  // idleness.
  u.tick();
  advance(5s);
  u.tick();
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0], std::make_pair(true, true));
}

TEST_F(UpdaterTest, WaitsForQuietTrafficWhileAccelerating) {
  running_ = true;
  hidden_ = true;
  Updater& u = staged();
  // 70 ticks cover 700 s, more than the 600 s of quiet required, but the counter changes before
  // each tick and restarts the wait. Counted from the last change, 599 s is still too short and
  // 600 s starts the countdown.
  for (int i = 0; i < 700; i += 10) {  // steady traffic
    activity_ += 100;
    advance(10s);
    u.tick();
  }
  EXPECT_EQ(u.status()["blocking"], "accelerating");
  EXPECT_EQ(u.status()["accelerating"], true);
  EXPECT_TRUE(applied_.empty());
  advance(599s);
  u.tick();
  EXPECT_EQ(u.status()["blocking"], "accelerating");
  advance(1s);
  u.tick();
  EXPECT_EQ(u.status()["notice"],
            "新版本 v1.2.0 准备好了，5 秒后自动更新并重启，之后接着加速");
  advance(5s);
  u.tick();
  EXPECT_EQ(applied_.size(), 1u);
}

TEST_F(UpdaterTest, BusyAndManualBlock) {
  hidden_ = true;
  busy_ = "busy";
  Updater& u = staged();
  // Ten seconds would outlast the 5 s countdown, and a hidden window skips the idle wait, so the
  // busy operation is what holds the installation back.
  for (int i = 0; i < 10; ++i) {
    advance(1s);
    u.tick();
  }
  EXPECT_EQ(u.status()["blocking"], "busy");
  EXPECT_EQ(u.ApplyUpdate(false).error().Text(), "有操作正在进行，等它结束再更新");
  busy_.clear();
  u.setEnabled(false);
  for (int i = 0; i < 10; ++i) {
    advance(1s);
    u.tick();
  }
  EXPECT_EQ(u.status()["blocking"], "manual");
  EXPECT_TRUE(applied_.empty());
}

TEST_F(UpdaterTest, StagedAtStartInstallsSoonUnlessAccelerating) {
  { staged(); }
  // Ends the first run; the staged folder stays on disk for the next one to find.
  upd_.reset();
  running_ = true;  // visible window, active user: no matter in the boot case
  Updater& u = make();
  u.start();
  EXPECT_TRUE(u.hasStagedUpdate());
  EXPECT_TRUE(logged("发现上次已下载好的新版本 v1.2.0"));
  for (int i = 0; i < 5; ++i) {
    advance(1s);
    u.tick();
  }
  EXPECT_TRUE(applied_.empty());  // accelerating waits in the boot case
  // The next tick installs at once: a release found at start needs neither the idle minute nor a
  // new 5 s countdown.
  running_ = false;
  advance(1s);
  u.tick();
  EXPECT_EQ(applied_.size(), 1u);
  EXPECT_TRUE(logged("启动时发现已下载好的新版本 v1.2.0，现在换装"));
}

TEST_F(UpdaterTest, StartCleansLeftovers) {
  const fs::path st = install_ / "update-staging";
  fs::create_directories(install_ / ".update-tmp-abc" / "x");
  std::ofstream(install_ / "velk.old") << "backup";
  // There is no gone.so beside this backup, so it may be the last copy and is kept. velk.old can
  // go because velk is there.
  std::ofstream(install_ / "gone.so.old") << "lonely backup";
  fs::create_directories(st);
  // Without staged.json nothing vouches for these files, so start() removes the whole folder.
  std::ofstream(st / "velk") << "no envelope";
  Updater& u = make();
  u.start();
  EXPECT_FALSE(fs::exists(install_ / ".update-tmp-abc"));
  EXPECT_FALSE(fs::exists(install_ / "velk.old"));
  EXPECT_TRUE(fs::exists(install_ / "gone.so.old"));
  EXPECT_FALSE(fs::exists(st));
  EXPECT_FALSE(u.hasStagedUpdate());
}

TEST_F(UpdaterTest, StagedEnvelopeThatNoLongerVerifiesIsRemoved) {
  { staged(); }
  upd_.reset();
  // The staged files are intact; only the key changes, so the stored signature no longer verifies.
  cfg_.pub = release::GenerateSigningKey()->publicRaw;
  Updater& u = make();
  u.start();
  EXPECT_FALSE(fs::exists(install_ / "update-staging"));
  EXPECT_TRUE(logged("暂存文件夹里的更新不可用（" + std::string(release::ErrSignature().Text()) +
                     "），已清除"));
}

TEST_F(UpdaterTest, FailedHelperIsRecordedAndNotRetriedAutomatically) {
  hidden_ = true;
  applyResult_ = Fail(Error("boom"));
  Updater& u = staged();
  u.tick();
  advance(5s);
  u.tick();
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(u.status()["error"], "启动更新助手失败：boom");
  auto rec = ParseJSON(slurp(data_ / "update-failed.json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["version"], "1.2.0");
  // The hash ties the record to this very package, along with its version.
  EXPECT_EQ((*rec)["sha256"], rel_.manifest.Package.SHA256);
  EXPECT_EQ((*rec)["reason"], "更新助手没有启动：启动更新助手失败：boom");
  EXPECT_FALSE(fs::exists(install_ / "update-staging"));

  // A new run knows the failure: the same release is pending but not downloaded by itself.
  upd_.reset();
  Updater& again = make();
  again.start();
  auto r = again.CheckForUpdate();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["pending"], true);
  auto d = again.download(false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "新版本 v1.2.0 上次没能启动，已自动恢复；要再试请点「仍然更新」");
  // An explicit retry overrides the recorded failure, downloads again because the staged folder
  // was removed, and clears the record.
  auto retry = again.RetryUpdate();
  ASSERT_TRUE(retry) << retry.error().Text();
  EXPECT_EQ((*retry)["ready"], true);
  EXPECT_FALSE(fs::exists(data_ / "update-failed.json"));
}

TEST_F(UpdaterTest, ApplyUpdateWhileAccelerating) {
  running_ = true;
  bool stopped = false;
  // Clearing running_ lets the Updater see that acceleration has ended before it installs.
  hooks_.stopEngine = [&]() -> Status {
    stopped = true;
    running_ = false;
    return {};
  };
  Updater& u = staged();
  EXPECT_EQ(u.ApplyUpdate(false).error().Text(), "正在加速，请先停止加速再更新");
  ASSERT_TRUE(u.ApplyUpdate(true));
  upd_.reset();  // waits for the installation task
  EXPECT_TRUE(stopped);
  EXPECT_EQ(applied_.size(), 1u);
}

// The helper launch itself, with small scripts standing in for the helper.
TEST_F(UpdaterTest, LaunchHelperWaitsForReady) {
  hooks_.applyFn = nullptr;
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {"ready", "echo \"$@\" > \"$ARGS\"; echo ready; sleep 0.2", ""},
      {"exits without output", "exit 0", "启动更新助手失败：更新助手启动后没有正常报告就绪"},
      {"says something else", "echo nope", "启动更新助手失败：更新助手启动后没有正常报告就绪"},
      {"silent", "sleep 5", "启动更新助手失败：更新助手 1 秒内没有报告就绪"},
      {"refuses the release", "echo 'refused: 暂存的 lib.so 与清单不符（x）'",
       "启动更新助手失败：更新助手拒绝安装：暂存的 lib.so 与清单不符（x）"},
      // Replaced after staging: never started.
      {"helper swapped", "echo ready", "启动更新助手失败：暂存的 update-helper 与清单不符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // SetUp has just put the recording hook back; without one, apply() starts the real helper
    // process.
    hooks_.applyFn = nullptr;
    bool quit = false;
    hooks_.quit = [&] { quit = true; };
    // A headless program: the helper is told where its page is; told once the helper is ready.
    bool handedOver = false;
    hooks_.relaunchArgs = [] { return std::vector<std::string>{"--ui-listen", "127.0.0.1:4567"}; };
    // Becomes true only if this hook runs before quit does.
    hooks_.handingOver = [&] { handedOver = !quit; };
    hidden_ = true;
    running_ = true;  // the helper hears it should resume
    // Short enough that the script sleeping 5 s counts as silent.
    cfg_.helperReadyTimeout = 1s;
    const std::string argsFile = (data_ / "args").string();
    ScopedEnv env("ARGS", argsFile.c_str());
    // The release's program is the script, so the staged helper copy is the release's.
    rel_ = MakeRelease({{"velk", "#!/bin/sh\n" + c.script + "\n", 0100755}}, "1.2.0");
    // The manifest changed with the program, so it must be signed again to match the package now
    // served.
    envelope_ = *release::MakeEnvelope(TestKey(), release::ManifestJSON(rel_.manifest));
    Updater& u = staged();
    // The replacement would also write its arguments and report ready, so a missing argument file
    // shows that it was never started.
    if (std::string(c.name) == "helper swapped") {
      const fs::path helper = install_ / "update-staging" / "update-helper";
      ASSERT_TRUE(WriteFileAtomic(helper.string(), "#!/bin/sh\necho \"$@\" > \"$ARGS\"; echo ready\n",
                                  0755));
    }
    // Calls the launch directly, past the idle and countdown rules.
    u.apply(true, true);
    Json s = u.status();
    if (c.want.empty()) {
      EXPECT_TRUE(quit);
      // The script writes its arguments before it says ready, so the file is complete once apply()
      // returns. --resume is there because running_ is true.
      EXPECT_EQ(slurp(argsFile),
                "--apply-update --pid " + std::to_string(::getpid()) + " --target " +
                    install_.string() + " --from 1.0.1 --ok-file " +
                    (data_ / "update-ok.json").string() +
                    " --relaunch --hidden --resume --ui-listen 127.0.0.1:4567\n");
      EXPECT_TRUE(handedOver);
    } else {
      EXPECT_FALSE(quit);
      EXPECT_FALSE(handedOver);
      EXPECT_EQ(s["error"], c.want);
      EXPECT_FALSE(fs::exists(argsFile));  // nothing ran that had been swapped in
      auto rec = ParseJSON(slurp(data_ / "update-failed.json"));
      ASSERT_TRUE(rec);
      EXPECT_EQ((*rec)["reason"], "更新助手没有启动：" + c.want);
    }
  }
}

}  // namespace
}  // namespace velk::app
