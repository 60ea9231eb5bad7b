// The arm64 server carried for deployment, run under qemu-user: its command line answers and a
// real handshake from this machine's tunnel client succeeds.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/deploy.hpp"
#include "support/process.hpp"
#include "tunnel/client.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;

// Each step feeds the next: the carried bytes are written to a temporary directory, gen-cert fills
// that same directory, print-pin reads the pin from it, and the server then starts with it as
// VELK_CERT_DIR. The ASSERTs stop the test where a later step would have nothing to work with.
TEST(Arm64Server, RunsUnderQemuAndShakesHands) {
  const std::string_view bin = TunnelServer_arm64();
#ifdef VELK_ARM64_TUNNEL_BUILT
  ASSERT_FALSE(bin.empty()) << "VELK_ARM64_TUNNEL is on, yet the program carries no arm64 server";
#endif
  if (bin.empty()) GTEST_SKIP() << "this build carries no arm64 server (VELK_ARM64_TUNNEL=OFF)";
  std::string qemu = test::FindProgram("qemu-aarch64-static");
  if (qemu.empty()) qemu = test::FindProgram("qemu-aarch64");
  if (qemu.empty()) GTEST_SKIP() << "qemu-user is not installed";
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the E of ELF would become part of the escape.
  EXPECT_TRUE(bin.starts_with("\x7f" "ELF"));

  test::TempDir dir;
  const std::string exe = dir.File("velk-tunnel");
  // The temporary stream is closed at the end of the statement, so the whole program is on disk
  // before qemu opens it.
  std::ofstream(exe, std::ios::binary) << bin;
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  const auto help = test::RunCommand(qemu + " " + exe + " --help 2>&1");
  EXPECT_EQ(help.exit, 0) << help.out;
  EXPECT_NE(help.out.find("velk-tunnel serve"), std::string::npos) << help.out;

  ASSERT_EQ(test::RunCommand(qemu + " " + exe + " gen-cert --cert-dir " + dir.Path() +
                             " --host 127.0.0.1 >/dev/null 2>&1").exit, 0);
  const std::string pin =
      test::CommandOutput(qemu + " " + exe + " print-pin --cert-dir " + dir.Path());
  ASSERT_EQ(pin.size(), 43u);
  const uint16_t port = test::FreePort();
  test::Subprocess server = test::Subprocess::Start(
      {"env", "VELK_LISTEN=127.0.0.1:" + std::to_string(port), "VELK_PASSWORD=arm64-test-pass",
       "VELK_CERT_DIR=" + dir.Path(), qemu, exe, "serve"},
      dir.File("server.log"));
  ASSERT_TRUE(test::WaitForPort(port, 30000));

  net::io_context io;
  auto client = tunnel::Client::NewClient(
      io.get_executor(),
      tunnel::Config{"127.0.0.1:" + std::to_string(port), "arm64-test-pass", pin, ""});
  ASSERT_TRUE(client);
  // Carries the result out of the detached coroutine. io.run() returns only once the context has
  // no work left, and the value is set by then, so get() does not wait.
  std::promise<Status> done;
  net::co_spawn(io, [&]() -> Task<void> {
    const Context ctx = Context().WithTimeout(30s);
    auto s = co_await (*client)->Session(ctx);
    done.set_value(s ? Status{} : Status(Fail(s.error())));
    (*client)->Close();
  }, net::detached);
  io.run();
  const Status st = done.get_future().get();
  // gtest evaluates the streamed part only when the check fails, so st.error() is read only when
  // there is an error.
  EXPECT_TRUE(st) << st.error().Text() << "\n" << test::CommandOutput("cat " + dir.File("server.log"));
}

}  // namespace
}  // namespace velk::app
