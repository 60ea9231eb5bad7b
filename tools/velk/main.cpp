// The desktop program's entry point. The window comes later; until then every start runs the
// headless program ("--headless" says so explicitly).

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/cmdline.hpp"
#include "app/headless.hpp"
#include "common/sigpipe.hpp"
#include "platform/limits.hpp"

int main(int argc, char** argv) {
  velk::IgnoreSIGPIPE();
  const velk::app::CommandLine cl =
      velk::app::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (cl.applyUpdate) {
    std::cerr << "velk: --apply-update: this build cannot apply updates\n";
    return 2;
  }
  velk::platform::RaiseOpenFileLimit();
  // Block the stop signals before any thread exists; the headless program waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return velk::app::RunHeadless(cl);
}
