#pragma once
// Starting and watching other processes: the update helper and the program it relaunches.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace velk::platform {

/// A started process. Its end is collected by the object, so it never lingers as a zombie.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int PID() const = 0;
  /// True when it ended within `timeout`.
  virtual bool Wait(std::chrono::milliseconds timeout) = 0;
  virtual bool Exited() = 0;
  /// The exit code; -1 while it runs or when it ended by a signal.
  virtual int ExitCode() = 0;
  /// Terminates it and waits up to 10 s.
  virtual void Kill() = 0;
  /// The read end of its standard output when it was asked for, else -1. Owned by the object.
  virtual int StdoutFD() const = 0;
};

struct SpawnOptions {
  std::string path;
  std::vector<std::string> args;  // without the program
  std::string dir;                // working folder; empty: the current one
  bool captureStdout = false;
  /// A process group of its own, so signals for the launcher's group do not reach it.
  bool newGroup = true;
};

Result<std::unique_ptr<ChildProcess>> Spawn(const SpawnOptions& opt);

/// Waits for an unrelated process to end. A process that no longer exists gives null.
class ProcessWaiter {
 public:
  virtual ~ProcessWaiter() = default;
  virtual Status Wait(std::chrono::milliseconds timeout) = 0;
};
Result<std::unique_ptr<ProcessWaiter>> OpenProcess(int pid);

/// The running executable's full path with links resolved.
Result<std::string> SelfExePath();

}  // namespace velk::platform
