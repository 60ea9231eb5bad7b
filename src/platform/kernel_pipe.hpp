#pragma once
// Moving stream bytes between two sockets inside the kernel (no copy through user space).
// Platforms without such a facility return null from NewKernelPipe and relays copy instead.

#include <cstddef>
#include <memory>

namespace velk::platform {

/// Outcome of one transfer step on non-blocking descriptors.
struct PipeIO {
  size_t n = 0;          // bytes moved
  bool wouldBlock = false;
  bool eof = false;      // only from Fill: the source has ended
  int error = 0;         // errno-style code; 0 when none
};

class KernelPipe {
 public:
  virtual ~KernelPipe() = default;
  /// Moves up to `max` bytes from the socket `fd` into the pipe.
  virtual PipeIO Fill(int fd, size_t max) = 0;
  /// Moves buffered bytes from the pipe to the socket `fd`.
  virtual PipeIO Drain(int fd) = 0;
  /// Bytes held in the pipe.
  virtual size_t Buffered() const = 0;
  /// Bytes the pipe can hold.
  virtual size_t Capacity() const = 0;
};

/// An empty pipe from the calling thread's pool (null when unsupported or out of descriptors).
/// Give it back with ReleaseKernelPipe once it is empty, on any thread; a pipe holding bytes is
/// destroyed. The process keeps a bounded number of idle pipes across all threads.
std::unique_ptr<KernelPipe> NewKernelPipe();
void ReleaseKernelPipe(std::unique_ptr<KernelPipe> p);
/// Closes the idle pipes of every thread's pool (their descriptors come back).
void TrimKernelPipes();

}  // namespace velk::platform
