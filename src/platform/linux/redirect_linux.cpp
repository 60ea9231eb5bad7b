#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/error.hpp"
#include "platform/redirect.hpp"

namespace velk::platform {

namespace {
// Outbound sockets of redirected sessions carry this firewall mark; the nftables redirect rules
// return early for it. VELK_REDIRECT_MARK overrides it.
uint32_t redirectMark() {
  if (const char* v = std::getenv("VELK_REDIRECT_MARK")) {
    char* end = nullptr;
    unsigned long m = std::strtoul(v, &end, 0);
    if (end != v && *end == '\0' && m > 0 && m <= 0xFFFFFFFFul) return static_cast<uint32_t>(m);
  }
  return 0x564b;
}
}  // namespace

// Linux has no per-connection redirect context: the records only mark the connection as the
// engine's own, which SO_MARK expresses.
Status AttachRedirectRecords(int fd, const uint8_t*, size_t) {
  uint32_t mark = redirectMark();
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Fail(std::string("setsockopt SO_MARK: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace velk::platform
