#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/error.hpp"
#include "platform/redirect.hpp"
#include "platform/transparent.hpp"

namespace velk::platform {

// Outbound sockets of redirected sessions carry this firewall mark; the nftables redirect rules
// return early for it.
uint32_t RedirectMark() {
  if (const char* v = std::getenv("VELK_REDIRECT_MARK")) {
    char* end = nullptr;
    unsigned long m = std::strtoul(v, &end, 0);
    if (end != v && *end == '\0' && m > 0 && m <= 0xFFFFFFFFul) return static_cast<uint32_t>(m);
  }
  return 0x564b;
}

// Linux has no per-connection redirect context: the records only mark the connection as the
// engine's own, which SO_MARK expresses.
Status AttachRedirectRecords(int fd, const uint8_t*, size_t) {
  const uint32_t mark = RedirectMark();
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return Fail(std::string("setsockopt SO_MARK: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace velk::platform
