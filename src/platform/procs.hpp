#pragma once
// The running processes with their executables, and the icons of programs.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velk::platform {

struct ProcEntry {
  uint32_t pid = 0;
  /// The executable's file name, as process identification names the process; the kernel's
  /// short name where the executable cannot be read (kernel threads).
  std::string name;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  /// Every process; empty when the list cannot be read at all.
  virtual std::vector<ProcEntry> Snapshot() = 0;
  /// The full path of the process's executable; "" when it cannot be read.
  virtual std::string ExePathOf(uint32_t pid) = 0;
  /// The program's icon as PNG (at most 256 × 256): from its desktop entry through the icon
  /// theme, else the icon of its file type; "" when there is none. Never needs a display.
  /// Blocking (file system); safe from several threads.
  virtual std::string IconPNG(const std::string& exePath) = 0;
};

/// The implementation for this OS.
std::unique_ptr<ProcessSource> NewProcessSource();

}  // namespace velk::platform
