/*
 * Registers a sink with the process-wide logger and keeps what it receives under a mutex, so
 * threads can log while the test reads. Destruction sets a null sink rather than an earlier one,
 * so captures should not overlap.
 */
#pragma once
// Collects the process-wide log lines ("level message") while it lives.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace velk::test {

class LogCapture {
 public:
  LogCapture() { SetLogSink(sink_); }
  ~LogCapture() { SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  /// Every line containing `text`, one per line.
  std::string Matching(std::string_view text) const {
    std::string out;
    // Searches a snapshot, so logging is not blocked meanwhile; the level is part of each line and
    // can be matched too.
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out += l + "\n";
    }
    return out;
  }

 private:
  class Sink final : public LogSink {
   public:
    void Write(std::string_view level, std::string_view message) override {
      std::lock_guard lk(mu_);
      lines_.push_back(std::string(level) + " " + std::string(message));
    }
    std::vector<std::string> Lines() const {
      std::lock_guard lk(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };
  // Initialized before the constructor body runs, which hands it to the logger.
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace velk::test
