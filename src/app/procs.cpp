/*
 * Joins the operating system's process snapshot with executable paths and icons for the front end,
 * and turns files picked in a dialog into lower-cased program names. A listing fills each path
 * through cachedExePath, drops cached paths of PIDs that are gone, sorts, and only then asks
 * iconFor for pictures. Each cache has its own mutex, taken for the map access alone. App builds
 * the one ProcessList on first use, so a custom source has to be set before the first listing.
 * RegisterProcessMethods makes both operations callable by name.
 */
#include "app/procs.hpp"

#include <algorithm>
#include <set>

#include "app/app.hpp"
#include "app/methods.hpp"
#include "common/codec.hpp"
#include "common/text.hpp"

namespace velk::app {

Json ProcView::ToJSON() const {
  Json j = Json::object();
  j["pid"] = pid;
  j["name"] = name;
  j["path"] = path;
  j["icon"] = icon;
  return j;
}

ProcessList::ProcessList(std::shared_ptr<platform::ProcessSource> src) : src_(std::move(src)) {}

std::string ProcessList::cachedExePath(uint32_t pid, const std::string& name) {
  {
    std::lock_guard lk(pathMu_);
    // The name guards against a reused PID: if 812 was cached for a.exe and now belongs to b.exe,
    // the entry counts as a miss and is overwritten below.
    if (auto it = paths_.find(pid); it != paths_.end() && it->second.name == name) {
      return it->second.path;
    }
  }
  // Runs unlocked, so two threads that miss together may both ask the source; the later write
  // wins.
  std::string path = src_->ExePathOf(pid);
  std::lock_guard lk(pathMu_);
  paths_[pid] = pathEntry{name, path};
  return path;
}

std::string ProcessList::iconFor(const std::string& path) {
  if (path.empty()) return {};
  // The lower-cased form is only the cache key; the source still gets the path as spelled.
  const std::string key = ToLower(path);
  {
    std::lock_guard lk(iconMu_);
    if (auto it = icons_.find(key); it != icons_.end()) return it->second;
  }
  const std::string png = src_->IconPNG(path);
  // Not cached, so the next listing tries this path again.
  if (png.empty()) return {};
  std::string url = "data:image/png;base64," + Base64Std(png);
  std::lock_guard lk(iconMu_);
  icons_[key] = url;
  return url;
}

std::vector<ProcView> ProcessList::listProcesses() {
  std::vector<ProcView> out;
  std::set<uint32_t> live;
  for (auto& e : src_->Snapshot()) {
    if (e.name.empty()) continue;
    live.insert(e.pid);
    ProcView v;
    v.pid = e.pid;
    // Has to come before the next line, which moves e.name away.
    v.path = cachedExePath(e.pid, e.name);
    v.name = std::move(e.name);
    out.push_back(std::move(v));
  }
  {
    std::lock_guard lk(pathMu_);
    // Keeps the map no larger than the set of named processes seen; an entry another thread has
    // just added may go too, at the cost of one more lookup.
    std::erase_if(paths_, [&](const auto& kv) { return live.count(kv.first) == 0; });
  }
  std::sort(out.begin(), out.end(), [](const ProcView& a, const ProcView& b) {
    return a.name != b.name ? a.name < b.name : a.pid < b.pid;
  });
  std::set<std::string> named;
  for (auto& v : out) {
    if (v.path.empty()) continue;
    // A process without a path is skipped before its name is recorded, so it does not use up the
    // icon: if PID 10 has no path and PID 20 of the same name has one, 20 gets it.
    if (!named.insert(ToLower(v.name)).second) continue;
    v.icon = iconFor(v.path);
  }
  return out;
}

FileDialog pickExeDialog() {
  FileDialog d;
  d.title = "选择要加速的程序";
#ifdef _WIN32
  d.filters = {{"可执行文件 (*.exe)", "*.exe"}};
#else
  // Programs here carry no extension: every file may be one.
  d.filters = {{"可执行文件", "*"}};
#endif
  return d;
}

std::vector<std::string> pickedNames(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    const size_t slash = p.find_last_of("/\\");
    // Both separators count on every platform: "C:\Games\Foo.EXE" gives "foo.exe". A path ending
    // in a separator gives an empty name, which is dropped.
    std::string name = ToLower(slash == std::string::npos ? p : p.substr(slash + 1));
    if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// ----- the App's part ---------------------------------------------------------------------

void App::setProcessSource(std::shared_ptr<platform::ProcessSource> src) {
  // Has no effect on a list that already exists, since ProcessList keeps its own pointer to the
  // source.
  std::lock_guard lk(procsMu_);
  procSource_ = std::move(src);
}

ProcessList& App::processList() {
  std::lock_guard lk(procsMu_);
  // Creation happens under the lock, so simultaneous first callers share one list and its caches.
  if (!procs_) {
    if (!procSource_) procSource_ = platform::NewProcessSource();
    procs_ = std::make_unique<ProcessList>(procSource_);
  }
  return *procs_;
}

std::vector<ProcView> App::Processes() { return processList().listProcesses(); }

// No shell, a failed dialog and a cancelled one all give an empty list, so callers cannot tell
// them apart.
std::vector<std::string> App::PickExe() {
  EventSink* shell = Shell();
  if (shell == nullptr) return {};
  const FileDialog dlg = pickExeDialog();
  std::vector<std::string> paths;
  if (auto* multi = dynamic_cast<MultiFileDialog*>(shell)) {
    auto r = multi->OpenFilesDialog(dlg);
    if (!r) return {};
    paths = std::move(*r);
  } else {
    auto r = shell->OpenFileDialog(dlg);
    if (!r || r->empty()) return {};
    paths.push_back(std::move(*r));
  }
  return pickedNames(paths);
}

// The handlers hold a reference to app, which must outlive the table.
void RegisterProcessMethods(MethodTable& t, App& app) {
  Bind(t, "Processes", [&app]() -> CallResult {
    Json list = Json::array();
    for (const auto& p : app.Processes()) list.push_back(p.ToJSON());
    return list;
  });
  Bind(t, "PickExe", [&app]() -> CallResult {
    Json names = Json::array();
    for (const auto& n : app.PickExe()) names.push_back(n);
    return names;
  });
}

}  // namespace velk::app
