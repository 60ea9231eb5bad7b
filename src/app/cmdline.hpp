#pragma once
// The program's command line (arguments without the program path).

#include <optional>
#include <string>
#include <vector>

namespace velk::app {

struct CommandLine {
  /// "--apply-update" as the first argument: update-helper mode; the rest go to the helper.
  bool applyUpdate = false;
  std::vector<std::string> helperArgs;

  /// "--help" / "--version": print and exit before anything touches a folder or starts.
  bool help = false;
  bool version = false;

  bool hidden = false;       // "--hidden": start with the window hidden
  bool resumeAccel = false;  // "--resume-accel": start acceleration at the end of boot
  bool headless = false;     // "--headless": run without a window
  /// "--ui-listen" value: where the headless program serves the front end (set, possibly
  /// empty, when the option was given).
  std::optional<std::string> uiListen;
  // Kept for the post-update boot confirmation.
  std::string updatedFrom;     // "--updated-from" value
  std::string updateRollback;  // "--update-rollback" value
  std::string updateOkFile;    // "--update-ok-file" value
};

/// Unknown arguments are ignored; an option that takes a value and comes last gets none.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

/// What "--help" prints: the options a user may give.
std::string HelpText();

}  // namespace velk::app
