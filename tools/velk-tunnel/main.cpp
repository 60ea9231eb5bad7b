// velk-tunnel: the Linux server of the tunnel protocol.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tunnel/server_cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto env = [](const std::string& name) -> std::string {
    const char* v = std::getenv(name.c_str());
    return v != nullptr ? std::string(v) : std::string();
  };
  return velk::tunnel::RunCLI(args, env, std::cout, std::cerr);
}
