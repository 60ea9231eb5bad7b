/*
 * Raises the soft descriptor limit to the hard one, doing nothing when it cannot be read or is
 * already there.
 */
#include <sys/resource.h>

#include "platform/limits.hpp"

namespace velk::platform {

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace velk::platform
