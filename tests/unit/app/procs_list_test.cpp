// The process list: its order, one icon per program name, the two caches, picking programs;
// then the real program listing processes this test starts, with an icon found through a
// desktop entry and the icon theme.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "app/methods.hpp"
#include "app/procs.hpp"
#include "app_support.hpp"
#include "common/codec.hpp"
#include "support/bridge_client.hpp"
#include "support/process.hpp"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using testing::AppDir;
using testing::readFile;
using testing::RecordingShell;

/// Scripted processes; counts what the list asks of the system.
class FakeSource final : public platform::ProcessSource {
 public:
  // Every method here takes `mu`, so the list may call in from any thread. The tests change and
  // read the fields without it, but only between calls to the list.
  std::vector<platform::ProcEntry> Snapshot() override {
    std::lock_guard lk(mu);
    return procs;
  }
  // A PID without an entry in `paths` yields an empty string, which stands for an executable that
  // cannot be read.
  std::string ExePathOf(uint32_t pid) override {
    std::lock_guard lk(mu);
    // Counted before the search, so lookups that find nothing count too.
    ++pathLookups[pid];
    auto it = paths.find(pid);
    return it == paths.end() ? std::string() : it->second;
  }
  // The returned bytes embed the path, so a test can tell which executable an icon was made from.
  // A path containing "noicon" plays the failed lookup.
  std::string IconPNG(const std::string& path) override {
    std::lock_guard lk(mu);
    ++iconLookups[path];
    return path.find("noicon") != std::string::npos ? std::string() : "PNG:" + path;
  }

  std::mutex mu;
  std::vector<platform::ProcEntry> procs;
  std::map<uint32_t, std::string> paths;
  std::map<uint32_t, int> pathLookups;
  std::map<std::string, int> iconLookups;
};

TEST(ProcessList, OneIconPerNameSortedByNameThenPID) {
  auto src = std::make_shared<FakeSource>();
  // Added from 110 down to 101, so the ascending order checked below has to come from the list's
  // own sort.
  for (uint32_t pid = 110; pid > 100; --pid) {
    src->procs.push_back({pid, "chrome"});
    src->paths[pid] = "/opt/google/chrome/chrome";
  }
  src->procs.push_back({7, "Chrome"});  // another name by bytes, the same one ignoring case
  src->paths[7] = "/other/Chrome";
  src->procs.push_back({2, "kthreadd"});  // no readable executable
  // With no path there is nothing to fetch an icon from, so PID 50 must not use up the one icon
  // for "svc"; PID 60, later in the order, still gets it.
  src->procs.push_back({50, "svc"});      // its path cannot be read: its name stays unused
  src->procs.push_back({60, "svc"});
  src->paths[60] = "/usr/bin/svc";
  src->procs.push_back({70, "noicon"});
  src->paths[70] = "/usr/bin/noicon";
  ProcessList list(src);

  const auto got = list.listProcesses();
  // Ten "chrome", one "Chrome", "kthreadd", "noicon" and two "svc" make 15. Fatal on a mismatch,
  // because the indices below run up to 14.
  ASSERT_EQ(got.size(), 15u);
  // Names compare by bytes: 'C' (0x43) sorts before 'c' (0x63), so PID 7 leads and takes the icon
  // for both spellings.
  EXPECT_EQ(got[0].name, "Chrome");
  EXPECT_EQ(got[0].icon, "data:image/png;base64," + Base64Std("PNG:/other/Chrome"));
  int icons = 0;
  for (size_t i = 1; i <= 10; ++i) {
    EXPECT_EQ(got[i].name, "chrome");
    EXPECT_EQ(got[i].pid, 100 + i);
    icons += !got[i].icon.empty();
  }
  EXPECT_EQ(icons, 0) << "the lower-cased name already has its icon";
  EXPECT_EQ(got[11].name, "kthreadd");
  EXPECT_EQ(got[11].path, "");
  EXPECT_EQ(got[11].icon, "");
  EXPECT_EQ(got[13].pid, 50u);
  EXPECT_EQ(got[13].icon, "");
  EXPECT_NE(got[14].icon, "");
  // Zero means the source was not even asked: the repeated name is skipped before the icon lookup,
  // rather than its result being dropped.
  EXPECT_EQ(src->iconLookups["/opt/google/chrome/chrome"], 0);
  EXPECT_EQ(got[12].name, "noicon");

  // Again: paths come from the cache, icons too; only the failed icon is tried again.
  list.listProcesses();
  // PIDs 2 and 50 got an empty path the first time, so this also holds the cache to remembering
  // empty answers.
  for (const auto& [pid, n] : src->pathLookups) EXPECT_EQ(n, 1) << pid;
  EXPECT_EQ(src->iconLookups["/other/Chrome"], 1);
  EXPECT_EQ(src->iconLookups["/usr/bin/noicon"], 2);
}

TEST(ProcessList, PathCacheFollowsPIDAndName) {
  auto src = std::make_shared<FakeSource>();
  src->procs = {{10, "old"}};
  src->paths[10] = "/bin/old";
  ProcessList list(src);
  EXPECT_EQ(list.listProcesses().at(0).path, "/bin/old");

  // The PID now belongs to another program.
  src->procs = {{10, "new"}};
  src->paths[10] = "/bin/new";
  EXPECT_EQ(list.listProcesses().at(0).path, "/bin/new");
  // One lookup for "old" and one for "new": the same PID under a different name must miss the
  // cache.
  EXPECT_EQ(src->pathLookups[10], 2);

  // Gone from one listing, the entry is pruned; back with the same name it is looked up anew.
  src->procs = {};
  EXPECT_TRUE(list.listProcesses().empty());
  src->procs = {{10, "new"}};
  list.listProcesses();
  // Without pruning, PID 10 and "new" would match the earlier entry and the count would stay at 2.
  EXPECT_EQ(src->pathLookups[10], 3);
}

/// A shell whose open dialog returns several files.
class MultiShell final : public EventSink, public MultiFileDialog {
 public:
  void Emit(std::string_view, const Json&) override {}
  // Keeps the request for the test to inspect and hands back whatever `answer` holds, a list or a
  // failure.
  Result<std::vector<std::string>> OpenFilesDialog(const FileDialog& d) override {
    seen = d;
    return answer;
  }
  FileDialog seen;
  Result<std::vector<std::string>> answer;
};

TEST(PickExe, NamesLowerCasedWithoutRepeats) {
  AppDir dir;
  auto app = dir.make();
  app->loadConfig();  // bound methods wait for the configuration
  auto table = BuildMethodTable(*app);
  EXPECT_EQ(*table.Call("PickExe", Json::array()), Json::array());  // no shell yet

  MultiShell multi;
  multi.answer = std::vector<std::string>{"C:\\Tools\\App.EXE", "D:\\app.exe", "/opt/x/Tool"};
  app->startup(&multi);
  EXPECT_EQ(*table.Call("PickExe", Json::array()), Json::parse(R"(["app.exe","tool"])"));
  EXPECT_EQ(multi.seen.title, "选择要加速的程序");
  ASSERT_EQ(multi.seen.filters.size(), 1u);
  multi.answer = Fail("dialog broke");
  EXPECT_EQ(*table.Call("PickExe", Json::array()), Json::array());

  // A shell with a one-file dialog (the browser's upload).
  RecordingShell one;
  one.openPath = "/tmp/uploads/Game.bin";
  app->startup(&one);
  EXPECT_EQ(app->PickExe(), std::vector<std::string>{"game.bin"});
  one.openPath.clear();
  EXPECT_TRUE(app->PickExe().empty());
  app->shutdown();
}

// A 1×1 PNG.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";

TEST(Processes, RealProgramListsStartedProcessesWithIcons) {
  test::TempDir dir;
  const fs::path root = dir.Path();
  // A copy of `sleep` under its own name, so that the desktop entry and the checks below match
  // only the processes started here.
  const fs::path bin = root / "bin" / "velkdemo";
  fs::create_directories(bin.parent_path());
  fs::copy_file(test::FindProgram("sleep"), bin);
  fs::permissions(bin, fs::perms::owner_all);
  const fs::path share = root / "share";
  fs::create_directories(share / "applications");
  fs::create_directories(share / "icons" / "hicolor" / "48x48" / "apps");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts. `Exec` ties the entry to the copied binary and `Icon` names the PNG written
  // next.
  std::ofstream(share / "applications" / "velkdemo.desktop")
      << "[Desktop Entry]\nType=Application\nName=Velk Demo\nExec=" << bin.string()
      << " 60\nIcon=velkdemo\n";
  std::ofstream(share / "icons" / "hicolor" / "48x48" / "apps" / "velkdemo.png", std::ios::binary)
      << *DecodeBase64Std(kPixel);
  fs::create_directories(root / "data");
  const uint16_t ui = test::FreePort();
  std::ofstream(root / "data" / "config.json")
      << R"({"schema":6,"listen":"127.0.0.1:)" << test::FreePort()
      << R"(","probe":"http://127.0.0.1:1/ip"})";

  // Two processes of one program, to see that only one gets the icon. They live 60 seconds, longer
  // than the 30 seconds at most spent waiting for the URL.
  auto a = test::Subprocess::Start({bin.string(), "60"});
  auto b = test::Subprocess::Start({bin.string(), "60"});
  // The program's own environment: its data folder, these desktop entries and icons, and no
  // display at all.
  const std::string cmd = "cd " + root.string() + " && exec env -u DISPLAY -u WAYLAND_DISPLAY" +
                          " VELK_DATA_DIR=" + (root / "data").string() +
                          " XDG_DATA_HOME=" + (root / "none").string() +
                          " XDG_DATA_DIRS=" + share.string() + ":/usr/share " + VELK_BINARY +
                          " --headless --ui-listen 127.0.0.1:" + std::to_string(ui);
  // The `exec` in the command replaces the shell, so this handle's PID is the program itself and
  // stopping it leaves no child behind.
  auto velk = test::Subprocess::Start({"sh", "-c", cmd}, dir.File("velk.log"));
  std::string url;
  const std::string prefix = "UI: ";
  // At most 600 rounds of 50 ms, about 30 seconds.
  for (int i = 0; i < 600 && url.empty(); ++i) {
    const std::string out = readFile(dir.File("velk.log"));
    if (const size_t at = out.find(prefix); at != std::string::npos) {
      // The log may be read in the middle of a write; without the newline the URL could be cut
      // short.
      if (const size_t end = out.find('\n', at); end != std::string::npos) {
        url = out.substr(at + prefix.size(), end - at - prefix.size());
      }
    }
    if (url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(url.empty()) << readFile(dir.File("velk.log"));
  const auto page = test::BridgeClient::FromTokenURL(url);
  const auto reply = page.Call("Processes");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json list = reply.JSON();
  ASSERT_TRUE(list.is_array());

  std::map<uint32_t, Json> byPid;
  uint32_t prevPid = 0;
  std::string prevName;
  for (const auto& p : list) {
    ASSERT_EQ(p.size(), 4u);
    const auto name = p["name"].get<std::string>();
    const auto pid = p["pid"].get<uint32_t>();
    // Strictly ascending, so a process listed twice fails as well. The starting values, an empty
    // name and PID 0, let the first entry pass.
    EXPECT_TRUE(prevName < name || (prevName == name && prevPid < pid)) << name << " " << pid;
    prevName = name;
    prevPid = pid;
    byPid[pid] = p;
  }
  // Checked first because `operator[]` on the map would insert a null entry for a missing PID.
  ASSERT_EQ(byPid.count(static_cast<uint32_t>(a.Pid())), 1u);
  ASSERT_EQ(byPid.count(static_cast<uint32_t>(b.Pid())), 1u);
  // Equal names sort by PID, so the lower PID comes first and carries the icon, whichever process
  // was started first.
  const Json& first = byPid[static_cast<uint32_t>(std::min(a.Pid(), b.Pid()))];
  const Json& second = byPid[static_cast<uint32_t>(std::max(a.Pid(), b.Pid()))];
  EXPECT_EQ(first["name"], "velkdemo");
  EXPECT_EQ(first["path"], bin.string());
  const std::string icon = first["icon"].get<std::string>();
  const std::string head = "data:image/png;base64,";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  ASSERT_EQ(icon.rfind(head, 0), 0u) << icon;
  const auto png = DecodeBase64Std(icon.substr(head.size()));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(second["icon"], "");
  // Kernel threads have no executable, and are listed all the same.
  std::error_code ec;
  (void)fs::read_symlink("/proc/2/exe", ec);
  // In a container PID 2 may be missing or an ordinary program; the check runs only when the
  // process exists and its executable link cannot be read.
  if (ec && fs::exists("/proc/2/comm")) {
    ASSERT_EQ(byPid.count(2), 1u);
    EXPECT_EQ(byPid[2]["path"], "");
  }
  velk.Stop();
}

}  // namespace
}  // namespace velk::app
