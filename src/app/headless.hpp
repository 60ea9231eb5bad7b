#pragma once
// The program without a window: the application core, its configuration and its log, running
// acceleration until SIGINT or SIGTERM.

#include <filesystem>

#include "app/cmdline.hpp"

namespace velk::app {

/// Where the single-instance lock lives: the data folder when VELK_DATA_DIR names one (a
/// separate profile), else $XDG_RUNTIME_DIR when set, else the data folder.
std::filesystem::path instanceDir(const std::filesystem::path& dataDir);

/// Runs the headless program; returns the exit code. SIGINT and SIGTERM must be blocked in
/// every thread (main does it before any thread starts): they are taken with sigwait.
int RunHeadless(const CommandLine& cl);

}  // namespace velk::app
