#pragma once
// The program without a window: the application core, its configuration and its log, running
// until SIGINT, SIGTERM or Quit, with the front end served by a shell of its own when one is
// given.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/cmdline.hpp"
#include "common/error.hpp"

namespace velk::app {

/// The shell context of the headless program (the browser bridge): made once the application
/// object exists and before start-up, closed to new requests before the application shuts
/// down, stopped (waiting for requests in flight) before it is destroyed.
class HeadlessShell : public EventSink {
 public:
  /// Where the user opens the front end: printed, never logged (it may carry a secret).
  virtual std::string TokenURL() const = 0;
  /// The same address without secrets, for the log.
  virtual std::string URL() const = 0;
  virtual void Close() = 0;
  virtual void Stop() = 0;
};

using HeadlessShellFactory = std::function<Result<std::unique_ptr<HeadlessShell>>(App&)>;

/// Where the single-instance lock lives: the data folder when VELK_DATA_DIR names one (a
/// separate profile), else $XDG_RUNTIME_DIR when set, else the data folder.
std::filesystem::path instanceDir(const std::filesystem::path& dataDir);

/// Runs the headless program; returns the exit code. SIGINT and SIGTERM must be blocked in
/// every thread (main does it before any thread starts): they are taken with sigwait, and Quit
/// sends SIGTERM to the process. Without `makeShell` events go nowhere.
/// Blocks SIGINT and SIGTERM in the calling (main) thread and every thread it starts, and
/// hands the signals to it from threads that libraries started before main: RunHeadless waits
/// for them there. Call first thing in main.
void PrepareStopSignals();

int RunHeadless(const CommandLine& cl, const HeadlessShellFactory& makeShell = {});

/// The front end a headless program serves, kept in the data folder as "ui.json" (rw-------)
/// while it runs: where the user finds the address when the printed one is gone, and how the
/// program an update starts in its place serves the same page at the same address with the
/// same token, so that the open page carries on. Never on a command line: other users can read
/// those.
inline constexpr std::string_view kServedUIFile = "ui.json";
struct ServedUI {
  std::string listen;  // "127.0.0.1:PORT" or "[::1]:PORT"
  std::string token;
  std::string url;  // the address with the token, as printed
  int pid = 0;      // the program serving it
};
/// Address and token out of the shell's addresses.
std::optional<ServedUI> servedUIOf(const HeadlessShell& shell);
Status writeServedUI(const std::filesystem::path& dataDir, const ServedUI& ui);
/// Only a regular file of this user's that nobody else can read or write.
std::optional<ServedUI> readServedUI(const std::filesystem::path& dataDir);

/// What this process serves (set by RunHeadless), for the updater: a relaunch serves it again.
void PublishServedUI(std::optional<ServedUI> ui);
std::optional<ServedUI> PublishedServedUI();
/// The updater hands the page over to the program it installs: "ui.json" stays at exit.
void HandOverServedUI();

/// The token a start by the update helper (or the undoing of an update) takes over: the one
/// in "ui.json" when it was served at the address this start is told to serve. Empty
/// otherwise: a fresh token.
std::string relaunchUIToken(const CommandLine& cl, const std::filesystem::path& dataDir);

}  // namespace velk::app
