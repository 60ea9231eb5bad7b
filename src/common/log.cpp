/*
 * Sends log messages to one process-wide sink that can be swapped at run time, with stderr as the
 * default.
 */
#include "common/log.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace velk {
namespace {

class StderrSink final : public LogSink {
 public:
  void Write(std::string_view level, std::string_view message) override {
    std::string line;
    line.reserve(level.size() + message.size() + 4);
    line += '[';
    line += level;
    line += "] ";
    line += message;
    line += '\n';
    // One call for the whole line keeps lines from different threads from mixing.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::atomic<std::shared_ptr<LogSink>>& current() {
  // Created on first use, so logging works even during static initialisation.
  static std::atomic<std::shared_ptr<LogSink>> sink{std::make_shared<StderrSink>()};
  return sink;
}

}  // namespace

void SetLogSink(std::shared_ptr<LogSink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  current().store(std::move(sink));
}

void Log(std::string_view level, std::string_view message) {
  // load returns an owning copy, so a sink replaced meanwhile lives until this Write returns.
  current().load()->Write(level, message);
}

}  // namespace velk
