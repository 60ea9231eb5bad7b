#pragma once
// Writing to a socket whose peer has reset it must fail with EPIPE, never end the process.
// Asio sends with MSG_NOSIGNAL, but splice() into a socket has no such flag, so the programs
// ignore the signal process-wide. Header-only: the static tunnel server links no platform code.

#ifndef _WIN32
#include <signal.h>
#endif

namespace velk {

/// Call at the start of main, before any thread exists (threads inherit the disposition, and
/// changing it later would race with their writes).
inline void IgnoreSIGPIPE() {
#ifndef _WIN32
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
#endif
}

}  // namespace velk
