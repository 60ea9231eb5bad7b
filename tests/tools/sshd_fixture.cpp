// The deployment tests' OpenSSH server as a program of its own, for the browser tests: prints
// one JSON line ({"port", "user", "password"} or {"skip": reason}), then serves until its
// standard input closes and takes everything it set up away again.

#include <unistd.h>

#include <iostream>

#include "common/json.hpp"
#include "support/sshd.hpp"

int main() {
  std::string why;
  auto server = velk::test::SSHServer::Start(why);
  velk::Json out;
  if (!server) {
    out["skip"] = why;
    std::cout << out.dump() << std::endl;
    return 0;
  }
  out["port"] = server->Port();
  out["user"] = server->RootUser();
  out["password"] = server->Password();
  std::cout << out.dump() << std::endl;
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
