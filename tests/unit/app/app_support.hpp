#pragma once
// Shared bits of the application tests: an App on a temporary data folder with its own key.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "platform/linux/secret_linux.hpp"
#include "support/process.hpp"

namespace velk::app::testing {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/// A shell that records events and dialogs and answers them with prepared values.
class RecordingShell final : public EventSink {
 public:
  void Emit(std::string_view name, const Json& data) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(std::string(name), data);
    cv_.notify_all();
  }
  Result<std::string> SaveFileDialog(const FileDialog& d) override {
    std::lock_guard lk(mu_);
    dialogs_.push_back(d);
    return saveAnswer;
  }
  Result<std::string> OpenFileDialog(const FileDialog& d) override {
    std::lock_guard lk(mu_);
    dialogs_.push_back(d);
    return openPath;
  }
  Status SetClipboard(std::string_view text) override {
    std::lock_guard lk(mu_);
    clipboard = std::string(text);
    return {};
  }
  std::vector<std::pair<std::string, Json>> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  /// The payloads of the events named `name`, in order.
  std::vector<Json> Events(std::string_view name) const {
    std::lock_guard lk(mu_);
    std::vector<Json> out;
    for (const auto& [n, d] : events_) {
      if (n == name) out.push_back(d);
    }
    return out;
  }
  /// Waits until `n` events named `name` have arrived; false if they did not within a long while.
  bool WaitEvents(std::string_view name, size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] {
      size_t k = 0;
      for (const auto& e : events_) k += e.first == name;
      return k >= n;
    });
  }
  std::vector<FileDialog> Dialogs() const {
    std::lock_guard lk(mu_);
    return dialogs_;
  }

  Result<std::string> saveAnswer = std::string();
  std::string openPath;
  std::string clipboard;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<FileDialog> dialogs_;
};

/// A data folder, a key of its own and Apps on them.
struct AppDir {
  test::TempDir dir;
  std::filesystem::path data = std::filesystem::path(dir.Path()) / "data";
  std::shared_ptr<platform::SecretProtector> key =
      platform::NewKeyFileProtector(std::filesystem::path(dir.Path()) / "key" / "secret.key");

  AppDir() { std::filesystem::create_directories(data); }
  std::unique_ptr<App> make(std::shared_ptr<platform::SecretProtector> k = nullptr,
                            bool resume = false) const {
    AppOptions o;
    o.dataDir = data;
    o.secrets = k ? k : key;
    o.resumeAccel = resume;
    return App::NewApp(o);
  }
  void writeConfig(const std::string& text) const {
    std::ofstream(data / "config.json", std::ios::binary | std::ios::trunc) << text;
  }
  std::string config() const { return readFile(data / "config.json"); }
  std::string log() const { return readFile(data / "logs" / "app.log"); }
};

}  // namespace velk::app::testing
