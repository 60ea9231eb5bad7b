#pragma once
// The application log: "logs/app.log" in the data folder, one "%s [%s] %s\n" line per entry
// (local time, level, message), rotated to "app.log.1" above 2 MiB.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"

namespace velk::app {

/// Size above which app.log is rotated.
inline constexpr std::uintmax_t kLogRotateBytes = 2 * 1024 * 1024;

/// CR and LF become blanks; surrounding white space goes.
std::string oneLine(std::string_view s);

/// Appends one line to <dataDir>/logs/app.log (owner only), rotating first when needed.
/// Failures are silent: a line that cannot be written is lost.
void appendAppLog(const std::filesystem::path& dataDir, std::string_view level,
                  std::string_view message);

/// Makes the "logs" folder of the data folder and every file in it private to the user.
void restrictAppLogs(const std::filesystem::path& dataDir);

/// A log sink that hands lines to a writer thread, so a slow disk never stalls the caller.
/// When the queue is full, lines are dropped (and counted) rather than waited for.
class AppLogSink final : public LogSink {
 public:
  explicit AppLogSink(std::filesystem::path dataDir);
  ~AppLogSink() override;
  AppLogSink(const AppLogSink&) = delete;
  AppLogSink& operator=(const AppLogSink&) = delete;

  void Write(std::string_view level, std::string_view message) override;
  /// Waits until every queued line is written.
  void Flush();

 private:
  void run();
  static constexpr size_t kMaxQueued = 10000;

  std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  std::deque<std::pair<std::string, std::string>> q_;
  size_t dropped_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  std::thread writer_;
};

/// The process-wide log output: every line written to it goes to `appLog` with level
/// "engine", whatever level its writer named.
std::shared_ptr<LogSink> engineLogWriter(std::shared_ptr<LogSink> appLog);

}  // namespace velk::app
