// velk-tunnel: the Linux server of the tunnel protocol.

#include <sys/resource.h>
#ifdef VELK_STATIC_BINARY
#include <nss.h>
#endif

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/sigpipe.hpp"
#include "tunnel/server_cli.hpp"

// Every session and every relayed stream holds descriptors: a busy server (or a flood of
// bogus connections waiting out their deadlines) must not run out at the usual soft limit.
static void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

int main(int argc, char** argv) {
#ifdef VELK_STATIC_BINARY
  // A static binary must not load the host's NSS modules (they need the host's own glibc);
  // the built-in "files" and "dns" lookups cover /etc/hosts, DNS and numeric addresses.
  __nss_configure_lookup("hosts", "files dns");
#endif
  velk::IgnoreSIGPIPE();
  raiseOpenFileLimit();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
  return velk::tunnel::RunCLI(args, env, std::cout, std::cerr);
}
