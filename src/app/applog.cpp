/*
 * Turns log entries into single stamped lines and appends them to a file of limited size. Write
 * copies an entry into a bounded queue under mu_; run, on the writer's own thread, takes the whole
 * queue at once and does the file work with the lock released. Flush waits for the idle state that
 * run signals, and the destructor joins run once the queue is empty.
 */
#include "app/applog.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>

#include "common/text.hpp"

namespace velk::app {

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(TrimSpace(out));
}

void appendAppLog(const std::filesystem::path& dataDir, std::string_view level,
                  std::string_view message) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = dataDir / "logs";
  fs::create_directories(dir, ec);
  if (ec) return;
  const fs::path file = dir / "app.log";
  // A missing file sets ec, so the first entry skips rotation. The size is tested before the
  // append, so the file can pass the limit by one line.
  if (auto size = fs::file_size(file, ec); !ec && size > kLogRotateBytes) {
    fs::path old = file;
    old += ".1";
    fs::remove(old, ec);
    fs::rename(file, old, ec);
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " [" + oneLine(level) + "] " + oneLine(message) + "\n";
  std::FILE* f = std::fopen(file.c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

// writer_ is the last member declared, so the mutex, the queue and the flags exist before the
// thread starts to use them.
AppLogSink::AppLogSink(std::filesystem::path dataDir)
    : dir_(std::move(dataDir)), writer_([this] { run(); }) {}

AppLogSink::~AppLogSink() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void AppLogSink::Write(std::string_view level, std::string_view message) {
  {
    std::lock_guard lk(mu_);
    if (q_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    q_.emplace_back(std::string(level), std::string(message));
  }
  cv_.notify_one();
}

void AppLogSink::Flush() {
  std::unique_lock lk(mu_);
  drained_.wait(lk, [&] { return q_.empty() && !busy_; });
}

void AppLogSink::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
    // Stopping alone does not end the loop: entries queued before the destructor ran are still
    // written.
    if (q_.empty() && stop_) return;
    auto batch = std::move(q_);
    q_.clear();
    size_t dropped = dropped_;
    dropped_ = 0;
    // Set before the lock is released; otherwise Flush would see the emptied queue and return
    // while the batch is still being written.
    busy_ = true;
    lk.unlock();
    if (dropped > 0) {
      appendAppLog(dir_, "info", std::to_string(dropped) + " log lines dropped (writer too slow)");
    }
    for (const auto& [level, msg] : batch) appendAppLog(dir_, level, msg);
    lk.lock();
    busy_ = false;
    drained_.notify_all();
  }
}

namespace {

class engineWriter final : public LogSink {
 public:
  explicit engineWriter(std::shared_ptr<LogSink> out) : out_(std::move(out)) {}
  void Write(std::string_view, std::string_view message) override { out_->Write("engine", message); }

 private:
  std::shared_ptr<LogSink> out_;
};

}  // namespace

std::shared_ptr<LogSink> engineLogWriter(std::shared_ptr<LogSink> appLog) {
  return std::make_shared<engineWriter>(std::move(appLog));
}

}  // namespace velk::app
