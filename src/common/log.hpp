#pragma once
// The process-wide log sink. Components log through Logf; the application installs the sink
// that writes the log file. Sinks must not block: the relay path may log.

#include <memory>
#include <string_view>

namespace velk {

class LogSink {
 public:
  virtual ~LogSink() = default;
  /// `level` is one of "info", "engine", "update".
  virtual void Write(std::string_view level, std::string_view message) = 0;
};

/// Replaces the sink (null restores the default, which writes to standard error).
void SetLogSink(std::shared_ptr<LogSink> sink);
void Log(std::string_view level, std::string_view message);

}  // namespace velk
