/*
 * Turns log calls into lines of a size-rotated file without making callers wait for the disk.
 * Write queues a copy of each entry under a mutex, and one writer thread takes the whole queue as
 * a batch and appends it line by line through appendAppLog. Destruction stops that thread only
 * after the queue is empty. A small adapter feeds engine output into the same sink.
 */
#include "app/applog.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>

#include "common/files.hpp"
#include "common/text.hpp"

namespace velk::app {

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Each character is replaced singly, so "a\r\nb" gets two blanks; a trailing newline is
    // trimmed below.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(TrimSpace(out));
}

namespace fs = std::filesystem;

// The log names the destinations and programs of the user's connections: the folder and its
// files are the user's alone.
void restrictAppLogs(const fs::path& dataDir) {
  std::error_code ec;
  const fs::path dir = dataDir / "logs";
  if (!fs::exists(dir, ec) || !MakePrivateDir(dir.string())) return;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    RestrictFileMode(e.path().string(), kOwnerOnlyFile);
  }
}

void appendAppLog(const fs::path& dataDir, std::string_view level, std::string_view message) {
  const fs::path dir = dataDir / "logs";
  if (!MakePrivateDir(dir.string())) return;
  std::error_code ec;
  const fs::path file = dir / "app.log";
  // A missing file sets ec and skips rotation; a file of exactly 2097152 bytes is not rotated yet.
  if (auto size = fs::file_size(file, ec); !ec && size > kLogRotateBytes) {
    fs::path old = file;
    old += ".1";
    fs::remove(old, ec);
    fs::rename(file, old, ec);
    RestrictFileMode(old.string(), kOwnerOnlyFile);
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " [" + oneLine(level) + "] " + oneLine(message) + "\n";
  (void)AppendFileMode(file.string(), line, kOwnerOnlyFile);
}

// writer_ is the last member declared, so the mutex, conditions and queue exist before run()
// starts.
AppLogSink::AppLogSink(std::filesystem::path dataDir)
    : dir_(std::move(dataDir)), writer_([this] { run(); }) {
  // Logs an older build left readable to others (the rotated one too) are closed at start.
  restrictAppLogs(dir_);
}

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
  // An empty queue is not enough: run() empties it before the batch reaches the file, and busy_
  // covers that gap.
  drained_.wait(lk, [&] { return q_.empty() && !busy_; });
}

void AppLogSink::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
    // Stopping with entries still queued falls through and writes them first.
    if (q_.empty() && stop_) return;
    auto batch = std::move(q_);
    // A moved-from deque has unspecified contents, so it is emptied explicitly.
    q_.clear();
    size_t dropped = dropped_;
    dropped_ = 0;
    busy_ = true;
    // File work happens unlocked, so Write can keep queueing meanwhile.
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
