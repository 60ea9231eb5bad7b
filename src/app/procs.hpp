#pragma once
// The running processes with their executables and program icons, for the rules page; and
// picking programs in a file dialog.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/procs.hpp"

namespace velk::app {

class MethodTable;
class App;
struct FileDialog;

struct ProcView {
  uint32_t pid = 0;
  std::string name;
  std::string path;  // "" when it cannot be read
  std::string icon;  // "data:image/png;base64,…" or ""
  Json ToJSON() const;
};

/// The list and its two caches: executable paths by PID (valid while the PID keeps its name;
/// failures cached too) and icons by lower-cased path (successes only, never pruned). Safe
/// from several threads; no cache lock is held while asking the system.
class ProcessList {
 public:
  explicit ProcessList(std::shared_ptr<platform::ProcessSource> src);
  /// Sorted by name (bytes), then PID; only the first process of each name (ignoring case)
  /// that has a path gets an icon.
  std::vector<ProcView> listProcesses();
  std::string cachedExePath(uint32_t pid, const std::string& name);
  std::string iconFor(const std::string& path);

 private:
  struct pathEntry {
    std::string name;
    std::string path;
  };
  std::shared_ptr<platform::ProcessSource> src_;
  std::mutex pathMu_;
  std::map<uint32_t, pathEntry> paths_;
  std::mutex iconMu_;
  std::map<std::string, std::string> icons_;
};

/// A shell whose open dialog can return several files at once (the desktop window's); other
/// shells answer PickExe with the one file their open dialog gives.
class MultiFileDialog {
 public:
  virtual ~MultiFileDialog() = default;
  /// The chosen paths in the dialog's order; empty when cancelled.
  virtual Result<std::vector<std::string>> OpenFilesDialog(const FileDialog& d) = 0;
};

/// The dialog PickExe opens.
FileDialog pickExeDialog();
/// Lower-cased file names of `paths`, without repeats, in order.
std::vector<std::string> pickedNames(const std::vector<std::string>& paths);

/// Binds Processes and PickExe.
void RegisterProcessMethods(MethodTable& t, App& app);

}  // namespace velk::app
