#pragma once
// Attaching a redirected session's records to an outbound socket so the redirection layer
// recognises the engine's own connection and leaves it alone.

#include <cstddef>
#include <cstdint>

#include "common/error.hpp"

namespace velk::platform {

/// Called with 1..4096 bytes of records on a socket that has not connected yet.
Status AttachRedirectRecords(int fd, const uint8_t* records, size_t size);

}  // namespace velk::platform
