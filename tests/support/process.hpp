#pragma once
// Test fixtures that start real peers (proxies, servers) as child processes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velk::test {

/// A child process, killed (SIGTERM, then SIGKILL) and reaped on destruction.
class Subprocess {
 public:
  Subprocess() = default;
  /// Starts argv[0] (searched in PATH) with stdout/stderr sent to `logFile` (or /dev/null).
  static Subprocess Start(const std::vector<std::string>& argv, const std::string& logFile = "");
  Subprocess(Subprocess&& o) noexcept;
  Subprocess& operator=(Subprocess&& o) noexcept;
  ~Subprocess();
  pid_t Pid() const { return pid_; }
  bool Running();
  void Stop();

 private:
  pid_t pid_ = -1;
};

/// A TCP port free on every address, below the ephemeral range (see process.cpp), for a
/// program the test starts to bind.
uint16_t FreePort();
/// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForPort(uint16_t port, int timeoutMs = 5000);
/// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};
/// Full path of an executable found in PATH or the usual sbin directories, or "".
std::string FindProgram(const std::string& name);

/// Standard output and exit status of a shell command line. Callers build it from trusted test
/// values (paths of the build and of temporary directories) only.
struct CommandResult {
  int exit = -1;
  std::string out;
};
CommandResult RunCommand(const std::string& cmd);
/// The standard output of RunCommand without its trailing line ends.
std::string CommandOutput(const std::string& cmd);

}  // namespace velk::test
