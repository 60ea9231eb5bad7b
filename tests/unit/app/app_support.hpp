#pragma once
// Shared bits of the application tests: an App on a temporary data folder with its own key.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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
