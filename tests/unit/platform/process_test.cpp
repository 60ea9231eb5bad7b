#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

// Sockets are opened without close-on-exec (as Asio opens them): a started program must still
// not hold them, or it would keep our listening ports bound after we are gone.
TEST(Spawn, ChildInheritsNoDescriptorsBeyondTheStandardThree) {
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 3);
  SpawnOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", "[ -e /proc/self/fd/" + std::to_string(sock) + " ] && exit 7; exit 0"};
  auto child = Spawn(o);
  ::close(sock);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE((*child)->Wait(10s));
  EXPECT_EQ((*child)->ExitCode(), 0) << "the socket reached the child";
}

}  // namespace
}  // namespace velk::platform
