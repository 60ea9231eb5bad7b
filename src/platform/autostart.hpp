#pragma once
// Start at login. On Linux desktops the counterpart of a per-user Run value is an XDG autostart
// entry: a ".desktop" file in $XDG_CONFIG_HOME/autostart whose Exec line names the program.

#include <filesystem>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace velk::platform {

/// The entry's name, also its file name with ".desktop" appended.
inline constexpr std::string_view kAutoStartName = "VELK加速器";

struct AutoStartEnv {
  /// The autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
  std::filesystem::path dir;
  /// The running executable's full path; an error when it cannot be determined.
  std::function<Result<std::string>()> exe;
};

/// The current user's folder and /proc/self/exe.
AutoStartEnv DefaultAutoStartEnv();

/// On: writes the entry with Exec set to the executable path in double quotes (folder and
/// executable errors are returned). Off: removes it; a missing entry is not an error.
Status SetAutoStart(bool on, const AutoStartEnv& env);

/// Whether the entry exists and its Exec path, with one pair of surrounding double quotes
/// removed, is exactly the running executable (any non-empty Exec when the executable cannot
/// be determined). An entry marked Hidden counts as removed, as the desktops treat it.
bool AutoStartEnabled(const AutoStartEnv& env);

}  // namespace velk::platform
