#pragma once
// The update helper: a copy of the new program started with "--apply-update" that re-checks the
// staged release, waits for the old process, swaps the files with backups, relaunches and
// watches the new version's boot, and rolls back when it does not confirm. Every outside effect
// is an operation of helperArgs, so the whole sequence runs in tests without real processes.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/updater.hpp"
#include "common/error.hpp"
#include "platform/process.hpp"

namespace velk::app {

/// Helper exit codes.
inline constexpr int kHelperOK = 0;
inline constexpr int kHelperMissingArgs = 2;
inline constexpr int kHelperUnchanged = 3;
inline constexpr int kHelperSwapFailed = 4;
inline constexpr int kHelperRolledBack = 5;

/// The line a helper prints instead of "ready" when it refuses the staged release, followed by
/// the reason.
inline constexpr std::string_view kHelperRefused = "refused: ";

struct helperArgs {
  int pid = 0;
  std::string target;
  std::string from;
  std::string okFile;
  std::string dataDir;
  bool relaunch = false;
  std::function<void()> ready;
  /// Instead of ready, when the staged release is refused: tells the launching application
  /// why (may be null).
  std::function<void(const std::string&)> refused;
  std::chrono::milliseconds bootTimeout{0};  // <= 0: 120 s
  std::chrono::milliseconds swapTimeout{0};  // <= 0: 20 s
  bool hidden = false;
  bool resume = false;
  /// "--ui-listen": the old program served its front end there; the program started after
  /// the swap (or the old one again) runs headless and serves it at the same address.
  std::string uiListen;
  std::string exe;
  std::string pub;
  std::function<void(const std::string&)> log;
  std::function<Result<std::unique_ptr<platform::ProcessWaiter>>(int pid)> openOld;
  std::function<Result<std::unique_ptr<platform::ChildProcess>>(
      const std::string& path, const std::vector<std::string>& args, const std::string& dir)>
      startProcess;
  std::function<WallTime()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  /// Told each step that a helper killed right there must survive ("swap:" + name after each
  /// file, "swapped", "started"); may be null. The real helper ends itself with SIGKILL at the
  /// step VELK_UPDATE_HELPER_KILL_AT names (the tests' way of killing it at a known point).
  std::function<void(const std::string&)> step;

  /// Empty reason: the boot was confirmed. Otherwise the reason and whether a retry may help.
  std::pair<std::string, bool> watchBoot(platform::ChildProcess& p) const;
};

/// Options after "--apply-update"; the operations get their real defaults.
helperArgs parseHelperArgs(const std::vector<std::string>& args);
int runHelper(helperArgs a);

/// A staged file as it was checked against the manifest, kept open: the file that is
/// installed must be this one, not another put under its name after the check.
struct checkedFile {
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  checkedFile() = default;
  checkedFile(const checkedFile&) = delete;
  checkedFile& operator=(const checkedFile&) = delete;
  checkedFile(checkedFile&& o) noexcept;
  checkedFile& operator=(checkedFile&& o) noexcept;
  ~checkedFile();
};

/// Checks every manifest file in the staging folder: a regular file of this user's, with the
/// manifest's size and SHA-256. Group and others lose the right to write it first, so nobody
/// else can change it after the check. The error text names the first file that differs.
Result<std::vector<checkedFile>> checkStaged(const std::string& staging,
                                             const release::Manifest& m);

/// With `checked` (in the order of `files`), each file must be the checked one when it lands
/// in the install folder; one that is not fails the swap like a failed rename.
Result<std::vector<std::string>> swapFiles(const std::string& staging, const std::string& target,
                                           const std::vector<release::FileEntry>& files,
                                           std::chrono::milliseconds timeout,
                                           const helperArgs& ops,
                                           const std::vector<checkedFile>* checked = nullptr);
void restoreBackups(const std::string& target, const std::vector<std::string>& names,
                    std::chrono::milliseconds timeout, const helperArgs& ops);
void removeBackups(const std::string& target, const std::vector<std::string>& names);
void clearStaged(const std::string& staging, const release::Manifest& m);
Status renameWithRetry(const std::string& from, const std::string& to,
                       std::chrono::milliseconds timeout, const helperArgs& ops);

/// The swap's journal in the install folder, written and synced before the first file is
/// touched and removed once the update is confirmed or undone. A helper holds kJournalLock for
/// as long as it lives, so a start that can take the lock knows nobody is seeing the update
/// through any more.
inline constexpr std::string_view kJournalFile = "update-journal.json";
inline constexpr std::string_view kJournalLock = "update-journal.lock";

struct updateJournal {
  struct File {
    std::string name;
    bool existed = false;  // a backup ".old" of it belongs to this swap
  };
  std::string version;  // the release being installed
  std::string from;     // the program it replaces
  std::string sha256;   // its package hash (for the failure record)
  std::string okFile;
  std::string dataDir;
  std::vector<File> files;
  bool swapped = false;  // every file is in place
};
Status writeJournal(const std::string& target, const updateJournal& j);
Result<updateJournal> readJournal(const std::string& target);

/// Runs first in a normal start, before anything a broken release could fail in. A journal
/// left by a helper that ended before the new version confirmed its boot is undone: the
/// previous files come back, the failure is recorded, and the restored program is started in
/// this process's place with "--update-rollback". A journal whose new version did confirm is
/// finished. Returns the exit code when this process is to end, nothing when the start goes on.
std::optional<int> RecoverUnfinishedUpdate(const std::vector<std::string>& args);

/// RecoverUnfinishedUpdate for the install folder `dir` and the program `exe` in it; `exec`
/// replaces the process (returns only with its failure).
std::optional<int> recoverUpdate(
    const std::string& dir, const std::string& exe, const std::vector<std::string>& args,
    const std::function<Error(const std::string&, const std::vector<std::string>&)>& exec);

/// The boot marker: written through path + ".tmp" and a rename.
Status writeUpdateOK(const std::string& path, const std::string& version);
bool readUpdateOK(const std::string& path, int pid);

}  // namespace velk::app
