#pragma once
// Copy buffers for relaying bytes, pooled per thread.

#include <array>
#include <cstddef>
#include <memory>

namespace velk {

/// Size of relay copy buffers.
inline constexpr size_t kRelayBuffer = 32 * 1024;

using RelayBuffer = std::array<char, kRelayBuffer>;
/// A copy buffer from the calling thread's pool; give it back once the bytes in it are written
/// (on any thread: it joins that thread's pool).
std::unique_ptr<RelayBuffer> TakeRelayBuffer();
void ReturnRelayBuffer(std::unique_ptr<RelayBuffer> b);

}  // namespace velk
