#pragma once
// The command line of the tunnel server: serve, gen-cert, print-pin, gen-key, version, help.
// Options take one or two leading dashes ("-listen" or "--listen") and their value either
// after "=" or as the next argument; option parsing stops at the first other argument.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace velk::tunnel {

/// Looks up an environment variable; "" when unset.
using EnvLookup = std::function<std::string(const std::string&)>;

/// Runs the command in `args` (without the program name) and returns the exit status: 0 on
/// success, 1 when the command fails (the reason is logged to `err`), 2 for usage errors.
/// "serve" blocks until SIGINT or SIGTERM.
int RunCLI(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
           std::ostream& err);

/// The usage text printed by "help" and on usage errors.
std::string UsageText();

}  // namespace velk::tunnel
