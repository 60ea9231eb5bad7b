#pragma once
// The program without a window: the engine, its configuration and its log, until a signal.

#include <filesystem>
#include <string>
#include <vector>

namespace velk::engine {
class Manager;
}

namespace velk::app {

/// VELK_DATA_DIR, else $XDG_CONFIG_HOME/VELK加速器 (default ~/.config/VELK加速器); created when
/// missing.
std::filesystem::path dataDir();

/// Applies the engine settings of a config.json ("listen", "probe", "lines", "rules",
/// "default_line", "concurrent", "rate_global", "rate_proc", "rate_line"); each item that fails
/// is left out. Returns "auto_start", or false when the file is missing or unreadable.
bool applyConfigFile(engine::Manager& m, const std::filesystem::path& file);

/// Runs the headless program until SIGINT or SIGTERM; returns the exit code.
int RunHeadless(const std::vector<std::string>& args);

}  // namespace velk::app
