#include "tunnel/server_cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "tunnel/cert.hpp"
#include "tunnel/server.hpp"

namespace velk::tunnel {
namespace {

struct CliRun {
  int code = -1;
  std::string out;
  std::string err;
};

CliRun runCLI(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  std::ostringstream out, err;
  CliRun r;
  r.code = RunCLI(
      args,
      [&env](const std::string& k) {
        auto it = env.find(k);
        return it == env.end() ? std::string() : it->second;
      },
      out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(TunnelCLI, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string errHas;
  };
  const Case cases[] = {
      {{}, "velk-tunnel serve"},
      {{"launch"}, "velk-tunnel gen-cert --cert-dir DIR --host H"},
      {{"serve", "--nope"}, "flag provided but not defined: -nope"},
      {{"gen-cert", "--cert-dir"}, "flag needs an argument: -cert-dir"},
      {{"gen-cert", "-years=ten"}, "invalid value \"ten\" for flag -years"},
      {{"print-pin", "---cert-dir=x"}, "bad flag syntax"},
      {{"serve", "--max-handshakes", "0"}, "invalid value \"0\" for flag -max-handshakes"},
      {{"serve", "--max-handshakes-per-ip=-5"},
       "invalid value \"-5\" for flag -max-handshakes-per-ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    auto r = runCLI(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(TunnelCLI, HelpAndVersionSpellings) {
  for (const char* h : {"help", "-h", "--help"}) {
    SCOPED_TRACE(h);
    auto r = runCLI({h});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, UsageText());
  }
  for (const char* v : {"version", "-v", "--version"}) {
    SCOPED_TRACE(v);
    auto r = runCLI({v});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "velk-tunnel " + std::string(kServerVersion) + "\n");
  }
  const std::string usage = UsageText();
  for (const char* part : {"VELK_LISTEN", "VELK_PASSWORD", "VELK_CERT_DIR",
                           "print-pin --cert-dir DIR", "gen-key", "version"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
  // A command's own help lists its options with their defaults, taken from the environment.
  auto r = runCLI({"serve", "-h"}, {{"VELK_LISTEN", " 127.0.0.1:8443 "}});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("监听地址 (default \"127.0.0.1:8443\")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-max-handshakes int"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(default 1024)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-max-handshakes-per-ip int"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(default 64)"), std::string::npos) << r.out;
}

TEST(TunnelCLI, GenCertWritesFilesAndPrintPinAgrees) {
  test::TempDir tmp;
  const std::string dir = tmp.File("a/b");
  struct Case {
    const char* name;
    std::vector<std::string> genArgs;
    std::map<std::string, std::string> env;
    std::vector<std::string> pinArgs;
  };
  const Case cases[] = {
      {"two dashes, separate values", {"gen-cert", "--cert-dir", dir, "--host", "1.2.3.4, example"},
       {}, {"print-pin", "--cert-dir", dir}},
      {"one dash with =", {"gen-cert", "-cert-dir=" + dir, "-years=2"}, {}, {"print-pin",
       "-cert-dir=" + dir}},
      {"folder from the environment", {"gen-cert"}, {{"VELK_CERT_DIR", "  " + dir + "\t"}},
       {"print-pin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gen = runCLI(c.genArgs, c.env);
    ASSERT_EQ(gen.code, 0) << gen.err;
    const std::string cert = readFile(dir + "/cert.pem");
    auto pin = PinFromPEM(cert);
    ASSERT_TRUE(pin) << pin.error().Text();
    EXPECT_EQ(gen.out, *pin + "\n");
    EXPECT_EQ(modeOf(dir + "/key.pem"), 0600u);
    EXPECT_EQ(modeOf(dir + "/cert.pem"), 0644u);
    EXPECT_TRUE(LoadCertDir(dir)) << "the written pair loads";

    auto printed = runCLI(c.pinArgs, c.env);
    EXPECT_EQ(printed.code, 0) << printed.err;
    EXPECT_EQ(printed.out, *pin + "\n");
  }
}

TEST(TunnelCLI, GenKeyPrintsAPasswordFromTheAlphabet) {
  auto a = runCLI({"gen-key"});
  auto b = runCLI({"gen-key"});
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(a.out.size(), kGeneratedKeyLength + 1);
  EXPECT_EQ(a.out.back(), '\n');
  EXPECT_EQ(a.out.find_first_not_of(kKeyAlphabet), kGeneratedKeyLength);
  EXPECT_NE(a.out, b.out);
}

TEST(TunnelCLI, ServeRefusesBadPasswordOrMissingCertificate) {
  test::TempDir tmp;
  struct Case {
    const char* name;
    std::string password;
    std::string errHas;
  };
  const Case cases[] = {
      {"none", "", "缺少连接密码：请在环境变量 VELK_PASSWORD 里设置"},
      {"11 bytes", "abcdefghijk", "连接密码太短（至少 12 个字符）"},
      // Spaces count: the password is not trimmed.
      {"padded", "   abcdefgh ", "读不到证书 " + tmp.File("cert.pem") + "："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runCLI({"serve", "--cert-dir", tmp.Path(), "--listen", "127.0.0.1:0"},
                    {{"VELK_PASSWORD", c.password}});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
  }
}

TEST(TunnelCLI, ServeRunsUntilInterrupted) {
  test::TempDir tmp;
  ASSERT_EQ(runCLI({"gen-cert", "--cert-dir", tmp.Path()}).code, 0);
  std::string pin = runCLI({"print-pin", "--cert-dir", tmp.Path()}).out;
  ASSERT_FALSE(pin.empty());
  pin.pop_back();
  const uint16_t port = test::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  CliRun r;
  std::thread th([&] {
    r = runCLI({"serve"}, {{"VELK_LISTEN", listen},
                           {"VELK_PASSWORD", "twelve-bytes"},
                           {"VELK_CERT_DIR", tmp.Path()}});
  });
  const bool up = test::WaitForPort(port, 10000);
  // The server's signal handler is installed before it listens, so the signal reaches it.
  if (up) ::kill(::getpid(), SIGTERM);
  th.join();
  ASSERT_TRUE(up);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("velk-tunnel " + std::string(kServerVersion) + " 监听 " + listen +
                       "，证书指纹 " + pin),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace velk::tunnel
