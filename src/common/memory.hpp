#pragma once
// Handing freed heap memory back to the system.

namespace velk {

/// Returns free pages of every heap arena to the system. The allocator keeps what a wave of
/// short-lived connections freed, scattered between live blocks, for good; a long-running
/// server calls this after such a wave. Takes milliseconds on a large heap; thread-safe. A
/// no-op where the allocator has no such call.
void ReturnFreeMemory();

}  // namespace velk
