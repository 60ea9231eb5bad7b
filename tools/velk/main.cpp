// The desktop program's entry point. The window comes later; until then every start runs the
// headless program (engine, configuration, log) until SIGINT or SIGTERM.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "platform/limits.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--apply-update") {
    std::cerr << "velk: updates cannot be applied by this build\n";
    return 2;
  }
  velk::platform::RaiseOpenFileLimit();
  // Block the stop signals before any thread exists; the headless loop waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return velk::app::RunHeadless(args);
}
