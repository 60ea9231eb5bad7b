// Server deployment: the pieces of the remote side, the known-hosts record, and whole
// deployments through a real OpenSSH server on loopback whose systemctl stand-in runs the
// installed tunnel server, reached afterwards through a real tunnel client.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/deploy.hpp"
#include "app/egress.hpp"
#include "app/methods.hpp"
#include "../app/app_support.hpp"
#include "common/text.hpp"
#include "support/sshd.hpp"

namespace velk::app {
namespace {

using namespace std::chrono_literals;
using testing::AppDir;
using testing::readFile;
namespace fs = std::filesystem;

// ----- the pieces ------------------------------------------------------------------------------

TEST(DeployPieces, ValidHost) {
  // Each row is a host as a user may type it and the expected verdict. An IPv6 address passes with
  // or without brackets, and one trailing dot is allowed. The length limit lies between the last
  // two rows: 253 characters pass, 254 do not.
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"1.2.3.4", true},           {"[2001:db8::1]", true},   {"2001:db8::1", true},
      {"example.com", true},       {"example.com.", true},    {"a-b.c1", true},
      {"my_host.com", false},      {"my host", false},        {"-a.com", false},
      {"a-.com", false},           {"a..b", false},           {"a;rm -rf /", false},
      {std::string(253, 'a'), true},  // labels have no length limit of their own here
      {std::string(254, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validHost(c.host), c.ok);
  }
  // Two 63-character labels and a dot, 127 characters in all, well under the total limit.
  EXPECT_TRUE(validHost(std::string(63, 'a') + "." + std::string(63, 'b')));
}

TEST(DeployPieces, MarkersQuotingAndTexts) {
  const std::string out = "junk\n__ARCH= x86_64 \n__UID=0\n__SYSTEMD=\n__ARCH=other\n";
  EXPECT_EQ(markerVal(out, "ARCH"), "x86_64");
  EXPECT_EQ(markerVal(out, "UID"), "0");
  EXPECT_EQ(markerVal(out, "SYSTEMD"), "");
  EXPECT_EQ(markerVal(out, "HOME"), "");

  EXPECT_EQ(shellQuote("/home/o'neil/x y"), R"('/home/o'\''neil/x y')");
  EXPECT_EQ(shortErr(Error("  short  ")), "short");
  EXPECT_EQ(shortErr(Error(std::string(130, 'x'))), std::string(120, 'x') + "…");
  // A cut never splits a character: 119 ASCII bytes and a 3-byte character end before it.
  const std::string cjk = std::string(119, 'x') + "服务器";
  EXPECT_EQ(shortErr(Error(cjk)), std::string(119, 'x') + "…");
  EXPECT_TRUE(ValidUTF8(shortErr(Error(std::string(118, 'x') + "服务器"))));
  EXPECT_EQ(durationText(20s), "20s");
  EXPECT_EQ(durationText(300s), "5m0s");
  EXPECT_EQ(joinAddr("::1", 22), "[::1]:22");
  EXPECT_EQ(joinAddr("h", 2222), "h:2222");

  EXPECT_EQ(envFile(443, ""), "VELK_LISTEN=:443\nVELK_PASSWORD=\nVELK_CERT_DIR=/opt/velk-tunnel\n");
  EXPECT_EQ(kServiceUnit.size(), 922u);
  EXPECT_TRUE(kServiceUnit.starts_with("# 由 VELK加速器 的「部署服务器」生成；重新部署会覆盖\n"));
  EXPECT_NE(kServiceUnit.find("\nExecStart=/opt/velk-tunnel/velk-tunnel serve\n"),
            std::string_view::npos);

  const std::string script = installScript("'/h/.velk-deploy'", "example.com", 8443);
  EXPECT_TRUE(script.starts_with("set -eu\n"));
  EXPECT_NE(script.find("D='/h/.velk-deploy'\n"), std::string::npos);
  EXPECT_NE(script.find("--host 'example.com'"), std::string::npos);
  EXPECT_NE(script.find("ufw allow 8443/tcp"), std::string::npos);
  EXPECT_EQ(script.find("{{"), std::string::npos);
}

// Two names of one processor have to give the same bytes. For aarch64 only the presence of a value
// is checked, not its content. An unknown or empty name gives no value.
TEST(DeployPieces, ServerBuildsByProcessor) {
  ASSERT_TRUE(serverBinaryFor("x86_64"));
  EXPECT_EQ(*serverBinaryFor("x86_64"), *serverBinaryFor("amd64"));
  EXPECT_TRUE(serverBinaryFor("x86_64")->starts_with("\x7f" "ELF"));
  EXPECT_TRUE(serverBinaryFor("aarch64").has_value());
  EXPECT_FALSE(serverBinaryFor("armv7l").has_value());
  EXPECT_FALSE(serverBinaryFor("").has_value());
}

TEST(DeployPieces, KnownHostsFile) {
  test::TempDir dir;
  const fs::path file = knownHostsPath(dir.Path());
  // A file that does not exist yet loads as an empty record, which is the state before a first
  // deployment.
  EXPECT_TRUE(loadKnownHosts(file).empty());
  ASSERT_TRUE(saveKnownHosts(file, {{"1.2.3.4:22", "SHA256:abc"}, {"[::1]:22", "SHA256:def"}}));
  // The comparison covers the exact layout: an indent of two spaces, one entry per line and no
  // newline at the end.
  EXPECT_EQ(readFile(file), "{\n  \"1.2.3.4:22\": \"SHA256:abc\",\n  \"[::1]:22\": \"SHA256:def\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits before they are
  // compared with owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadKnownHosts(file).at("[::1]:22"), "SHA256:def");
  // Cut-off JSON, a wrong top-level type and a fingerprint that is not a string each load as an
  // empty record instead of raising an error.
  for (const char* bad : {"{", "[]", "{\"a\": 1}"}) {
    std::ofstream(file, std::ios::trunc) << bad;
    EXPECT_TRUE(loadKnownHosts(file).empty()) << bad;
  }
}

TEST(DeployPieces, KnownHostsCompareOneSpellingPerServer) {
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {"localhost:22", "localhost:22"},
      {"LOCALHOST:22", "localhost:22"},
      {"Example.COM.:2222", "example.com:2222"},
      {"[127.0.0.1]:22", "127.0.0.1:22"},
      {"[::ffff:127.0.0.1]:22", "127.0.0.1:22"},
      {"[[::ffff:127.0.0.1]]:22", "127.0.0.1:22"},  // as older builds wrote a bracketed IPv6
      {"[0:0:0:0:0:0:0:1]:22", "[::1]:22"},
      {"[2001:DB8:0:0::1]:022", "[2001:db8::1]:22"},
      {"1.2.3.4:22", "1.2.3.4:22"},
      {"no-port", ""},
      {"host:", ""},
      {"host:0", ""},
      {"host:65536", ""},
      {"host:+22", ""},
      {":22", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(normalHostKey(c.address), c.want);
  }
}

TEST(DeployPieces, PinFormat) {
  EXPECT_TRUE(validPin(std::string(42, 'A') + "_"));
  EXPECT_TRUE(validPin("abcdefghijklmnopqrstuvwxyz0123456789-_ABCDE"));
  const std::vector<std::string> bad = {
      std::string(42, 'A'),       std::string(44, 'A'),       std::string(42, 'A') + "=",
      std::string(42, 'A') + "+", std::string(42, 'A') + "/", std::string(42, 'A') + "\n",
      std::string(3 << 20, 'A'),
  };
  for (const std::string& b : bad) {
    EXPECT_FALSE(validPin(b)) << b.substr(0, 50);
  }
}

// Input errors are answered before any connection.
TEST(DeployInput, RefusedBeforeConnecting) {
  AppDir dir;
  auto app = dir.make();
  struct Case {
    DeployRequest req;
    std::string want;
  } cases[] = {
      {{" ", 22, "root", "pw", 443, "", false}, "请填写服务器的 IP 或域名"},
      {{"bad_host", 22, "root", "pw", 443, "", false},
       "服务器地址只能是 IP 或域名（字母、数字、点、横线）"},
      // White space is trimmed from the ends only; a space inside is not squeezed out.
      {{"my host.invalid", 22, "root", "pw", 443, "", false},
       "服务器地址只能是 IP 或域名（字母、数字、点、横线）"},
      {{" 1.2.3.4\t5 ", 22, "root", "pw", 443, "", false},
       "服务器地址只能是 IP 或域名（字母、数字、点、横线）"},
      {{" \t1.2.3.4\n", 70000, "root", "pw", 443, "", false}, "SSH 端口不对"},
      {{"1.2.3.4", 70000, "root", "pw", 443, "", false}, "SSH 端口不对"},
      {{"1.2.3.4", 22, "root", "", 443, "", false}, "请填写 SSH 密码"},
      {{"1.2.3.4", 22, "root", "pw", 65536, "", false}, "监听端口不对"},
      {{"1.2.3.4", 22, "root", "pw", 443, "12345678901", false},
       "连接密码至少 12 个字符（留空会自动生成）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = app->DeployServer(c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_FALSE(app->Deploying());
  }
  // Through the method table, with the front end's JSON (its calls wait for a loaded config).
  app->loadConfig();
  MethodTable t = BuildMethodTable(*app);
  auto r = t.Call("DeployServer", Json::parse(R"([{"host":"","ssh_port":22}])"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "请填写服务器的 IP 或域名");
  EXPECT_EQ(t.Call("DeployServer", Json::parse(R"([{"ssh_port":"x"}])")).error().kind,
            CallFailure::kBadArguments);
}

// ----- against a real sshd --------------------------------------------------------------------

class DeploySSH : public ::testing::Test {
 protected:
  // One server is shared by all tests of the suite. When it cannot start, the pointer stays null
  // and why_ holds the reason that SetUp gives for skipping. release() passes ownership to the raw
  // static pointer, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    server_ = test::SSHServer::Start(why_).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The shared server keeps its state from one test to the next, so every setting a test may
  // change is put back before the app starts. A new setter on the server used by a test needs its
  // default restored here too.
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << why_;
    server_->ResetInstall();
    server_->SetArch("");
    server_->SetSystemd(true);
    server_->SetSmallHome(false);
    app_->loadConfig();
    app_->startup(&shell_);
  }
  // gtest calls TearDown even when SetUp skipped, so shutdown() can also run on an app whose
  // startup() was never called.
  void TearDown() override { app_->shutdown(); }

  // A request that should succeed, which tests then alter. TunnelKey is left empty, so the
  // deployment generates a password or reuses the server's. Each call picks a new listen port, so
  // a test that redeploys has to reuse the same request object.
  DeployRequest request(bool root = true) const {
    DeployRequest r;
    r.Host = "127.0.0.1";
    r.SSHPort = server_->Port();
    r.User = root ? server_->RootUser() : server_->SudoUser();
    r.Password = server_->Password();
    r.ListenPort = test::FreePort();
    return r;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const auto& e : shell_.Events("deploy:progress")) out.push_back(e.get<std::string>());
    return out;
  }
  // Matches a whole progress message, not a part of one.
  bool saw(std::string_view text) const {
    for (const auto& p : progress()) {
      if (p == text) return true;
    }
    return false;
  }
  std::string knownHosts() const { return readFile(knownHostsPath(dir_.data)); }

  static test::SSHServer* server_;
  static std::string why_;
  AppDir dir_;
  testing::RecordingShell shell_;
  // Declared after dir_ and shell_ because its initializer uses dir_ and startup() is given a
  // pointer to shell_. Members are destroyed in reverse order, so the app goes before both.
  std::unique_ptr<App> app_ = dir_.make();
};
test::SSHServer* DeploySSH::server_ = nullptr;
std::string DeploySSH::why_;

TEST_F(DeploySSH, RootDeploysReadsBackAndImports) {
  DeployRequest req = request();
  req.Host = " 127.0.0.1\t";  // pasted with white space around it
  auto r = app_->DeployServer(req);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << server_->ServiceLog();
  EXPECT_EQ(r->Host, "127.0.0.1");
  EXPECT_EQ(r->Port, req.ListenPort);
  EXPECT_EQ(r->Arch, "x86_64");
  EXPECT_EQ(r->Pin.size(), 43u);
  EXPECT_EQ(r->Warning, "");  // the real tunnel client reached it
  EXPECT_EQ(r->Imported, 1);

  // The generated password came back and went into the line with the pin.
  const Json lines = Json::parse(r->Line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ip"], "127.0.0.1");
  EXPECT_EQ(lines[0]["port"], std::to_string(req.ListenPort));
  EXPECT_EQ(lines[0]["type"], "3");
  EXPECT_EQ(lines[0]["label"], "自建");
  EXPECT_EQ(lines[0]["pin"], r->Pin);
  const std::string env = readFile(server_->Opt() + "/velk-tunnel/env");
  EXPECT_EQ(env, envFile(req.ListenPort, lines[0]["password"].get<std::string>()));
  EXPECT_GE(lines[0]["password"].get<std::string>().size(), 12u);
  EXPECT_EQ(readFile(server_->Units() + "/velk-tunnel.service"), kServiceUnit);
  struct stat st {};
  ASSERT_EQ(::stat((server_->Opt() + "/velk-tunnel/env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((server_->Opt() + "/velk-tunnel/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(dir_.data.parent_path() / ".velk-deploy"));

  // The pool holds the tunnel line.
  const Json pool = app_->Lines();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0]["type"], "velk");
  EXPECT_EQ(pool[0]["pin"], r->Pin);

  const auto p = progress();
  ASSERT_GE(p.size(), 10u);
  EXPECT_EQ(p[0], "连接 " + req.User + "@127.0.0.1:" + std::to_string(req.SSHPort) + " …");
  EXPECT_TRUE(p[1].starts_with("首次连接这台服务器，已记录主机指纹 SHA256:"));
  EXPECT_EQ(p[2], "服务器架构 x86_64，以 root 安装");
  EXPECT_TRUE(p[3].starts_with("上传服务端程序（") && p[3].ends_with(" MB）…"));
  EXPECT_TRUE(saw("完成"));
  EXPECT_EQ(p.back(), "线路已加入线路池，正在后台验证");
  EXPECT_NE(knownHosts().find("\"127.0.0.1:" + std::to_string(req.SSHPort) + "\": \"SHA256:"),
            std::string::npos);
  app_->flushLog();
  EXPECT_NE(dir_.log().find("部署完成：127.0.0.1:" + std::to_string(req.ListenPort) +
                            "（x86_64）新增线路 1 条"),
            std::string::npos);
  EXPECT_EQ(dir_.log().find(server_->Password()), std::string::npos);

  // Redeploying keeps the certificate and the password; the line is already there.
  auto again = app_->DeployServer(req);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Pin, r->Pin);
  EXPECT_EQ(Json::parse(again->Line)[0]["password"], lines[0]["password"]);
  EXPECT_EQ(again->Imported, 0);
  EXPECT_EQ(progress().back(), "这条线路已经在线路池里了");
}

// Covers the other login path, a user without root rights, together with a connection password
// chosen by the caller, which has to reach both the line and the env file unchanged.
TEST_F(DeploySSH, SudoUserInstallsThroughSudo) {
  DeployRequest req = request(false);
  req.TunnelKey = "given-key-0123456789";
  auto r = app_->DeployServer(req);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << server_->ServiceLog();
  EXPECT_TRUE(saw("服务器架构 x86_64，通过 sudo 安装"));
  EXPECT_EQ(Json::parse(r->Line)[0]["password"], "given-key-0123456789");
  EXPECT_EQ(r->Warning, "");
  EXPECT_EQ(readFile(server_->Opt() + "/velk-tunnel/env"),
            envFile(req.ListenPort, "given-key-0123456789"));
  // A redeploy with an empty key reads the server's back through sudo.
  req.TunnelKey = "";
  auto again = app_->DeployServer(req);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Json::parse(again->Line)[0]["password"], "given-key-0123456789");
}

TEST_F(DeploySSH, Refusals) {
  // setup changes the request, the shared server or both. wantPrefix is compared with the start of
  // the message because the rest may vary, as with the system's reason for a failed connection.
  struct Case {
    std::string name;
    std::function<void(DeployRequest&)> setup;
    std::string wantPrefix;
    bool touched;  // whether the host may keep the upload folder
  };
  const Case cases[] = {
      {"unreachable host", [](DeployRequest& r) { r.SSHPort = test::FreePort(); },
       "SSH 连接失败：", false},
      {"wrong password", [](DeployRequest& r) { r.Password = "not-the-password"; },
       "SSH 连接失败：用户名或密码不对，或者服务器禁止了密码登录", false},
      {"no systemd",
       [](DeployRequest& r) {
         r.User = server_->SudoUser();
         server_->SetSystemd(false);
       },
       "服务器上没有 systemd，无法安装成系统服务（OpenVZ / 容器 / WSL 一类的环境不支持）", false},
      {"unknown processor", [](DeployRequest&) { server_->SetArch("armv7l"); },
       "服务器的架构 armv7l 暂不支持（目前支持 x86_64 / arm64）", false},
      {"full disk",
       [](DeployRequest& r) {
         r.User = server_->SudoUser();
         server_->SetSmallHome(true);
       },
       "上传服务端程序失败：cat: write error: No space left on device", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything is reset before each case, and setup runs last so that its changes hold. Without
    // the reset, the processor name or missing systemd of one case would decide the outcome of the
    // next.
    server_->ResetInstall();
    server_->SetArch("");
    server_->SetSystemd(true);
    server_->SetSmallHome(false);
    DeployRequest req = request();
    c.setup(req);
    auto r = app_->DeployServer(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.wantPrefix)) << r.error().Text();
    // The password must not leak into an error text either, since that text is shown to the user.
    EXPECT_EQ(r.error().Text().find(server_->Password()), std::string::npos);
    EXPECT_FALSE(fs::exists(server_->Opt() + "/velk-tunnel"));
    if (!c.touched) {
      EXPECT_FALSE(fs::exists(server_->Home(true) + "/.velk-deploy"));
      EXPECT_FALSE(fs::exists(server_->Home(false) + "/.velk-deploy"));
    }
    EXPECT_FALSE(app_->Deploying());
  }
  // The last case leaves the small home switched on.
  server_->SetSmallHome(false);
  server_->SetSystemd(true);
  EXPECT_TRUE(app_->Lines().empty());
}

// A fingerprint is recorded only after a login succeeds, so a failed one must not even create the
// file. ChangedHostKeyIsRefusedAndFileKept shows the other side: there the login works, the
// deployment stops later and the key stays recorded.
TEST_F(DeploySSH, WrongPasswordStoresNoHostKey) {
  DeployRequest req = request();
  req.Password = "nope";
  ASSERT_FALSE(app_->DeployServer(req));
  EXPECT_FALSE(fs::exists(knownHostsPath(dir_.data)));
}

TEST_F(DeploySSH, PortTakenFailsWithTheServiceOutput) {
  DeployRequest req = request();
  // Takes the listen port on all addresses first, so the installed service cannot bind it. The
  // sleep holds the port for 120 seconds, which the deployment has to stay within. Waiting for the
  // port below makes sure the holder is listening before the deployment begins.
  test::Subprocess holder = test::Subprocess::Start(
      {"python3", "-c",
       "import socket,time\ns=socket.socket()\ns.bind(('0.0.0.0'," +
           std::to_string(req.ListenPort) + "))\ns.listen()\ntime.sleep(120)"});
  ASSERT_TRUE(test::WaitForPort(static_cast<uint16_t>(req.ListenPort)));
  auto r = app_->DeployServer(req);
  // The streamed r->Warning is evaluated only if the deployment succeeded, which is when r holds a
  // value.
  ASSERT_FALSE(r) << r->Warning << "\n" << server_->ServiceLog();
  EXPECT_TRUE(r.error().Text().starts_with("安装失败：velk-tunnel did not start\n"))
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("velk-tunnel did not start"), std::string::npos);
}

TEST_F(DeploySSH, ChangedHostKeyIsRefusedAndFileKept) {
  // A first login records the key (the deployment then stops at the processor check).
  server_->SetArch("mips");
  DeployRequest req = request();
  ASSERT_FALSE(app_->DeployServer(req));
  const std::string before = knownHosts();
  ASSERT_NE(before.find("SHA256:"), std::string::npos);
  // The ASSERT above showed that a fingerprint was stored, so begin() has an entry to point to. It
  // is read before the key changes because the error message has to quote the old value.
  const std::string recorded = loadKnownHosts(knownHostsPath(dir_.data)).begin()->second;

  ASSERT_TRUE(server_->ChangeHostKey());
  auto r = app_->DeployServer(req);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().Text();
  EXPECT_TRUE(msg.starts_with("SSH 连接失败：服务器的主机指纹变了（记录的是 " + recorded + "，现在是 SHA256:"))
      << msg;
  EXPECT_NE(msg.find("删除 " + knownHostsPath(dir_.data).string() + " 里的记录再试"),
            std::string::npos);
  // The file must stay as it was: replacing the entry would let the next attempt accept the new
  // key without a word. The user has to delete the record, as the message says.
  EXPECT_EQ(knownHosts(), before);
}

// One server reached under other spellings of its name or address: a key known under any of
// them holds for all. The first spelling records the key, the server gets a new key, the second
// spelling must be refused and the record stay as it was.
TEST_F(DeploySSH, HostKeyHoldsUnderEverySpellingOfTheServer) {
  struct Case {
    std::string recordAs;
    std::string dialAs;
  } cases[] = {
      {"127.0.0.1", "localhost"},
      {"127.0.0.1", "LOCALHOST"},
      {"127.0.0.1", "[127.0.0.1]"},
      {"127.0.0.1", "::ffff:127.0.0.1"},
      {"127.0.0.1", "[::ffff:127.0.0.1]"},
      {"LOCALHOST", "127.0.0.1"},
      {"localhost", "Localhost"},
      {"[::ffff:127.0.0.1]", "localhost"},
  };
  server_->SetArch("mips");  // every deployment stops right after the login
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recordAs + " then " + c.dialAs);
    fs::remove(knownHostsPath(dir_.data));
    DeployRequest req = request();
    req.Host = c.recordAs;
    auto first = app_->DeployServer(req);
    ASSERT_FALSE(first);
    ASSERT_TRUE(first.error().Text().starts_with("服务器的架构 mips")) << first.error().Text();
    const std::string before = knownHosts();
    ASSERT_TRUE(server_->ChangeHostKey());
    req.Host = c.dialAs;
    auto r = app_->DeployServer(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("SSH 连接失败：服务器的主机指纹变了（记录的是 SHA256:"))
        << r.error().Text();
    EXPECT_EQ(knownHosts(), before);
  }
}

TEST_F(DeploySSH, KnownHostsOfOlderBuildsKeepWorking) {
  server_->SetArch("mips");
  const std::string port = std::to_string(server_->Port());
  // Learn the server's key through a first login.
  DeployRequest req = request();
  ASSERT_FALSE(app_->DeployServer(req));
  const std::string fp = loadKnownHosts(knownHostsPath(dir_.data)).at("127.0.0.1:" + port);

  // An entry as an older build wrote it, under the spelling typed then, with the right key:
  // accepted without a first-contact notice, and the address is added beside it.
  ASSERT_TRUE(saveKnownHosts(knownHostsPath(dir_.data), {{"LOCALHOST:" + port, fp}}));
  req.Host = "localhost";
  auto ok = app_->DeployServer(req);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().Text().starts_with("服务器的架构 mips")) << ok.error().Text();
  const auto hosts = loadKnownHosts(knownHostsPath(dir_.data));
  EXPECT_EQ(hosts.at("LOCALHOST:" + port), fp);
  EXPECT_EQ(hosts.at("127.0.0.1:" + port), fp);
  for (const auto& p : progress()) {
    if (p.starts_with("首次连接")) {
      EXPECT_EQ(p, "首次连接这台服务器，已记录主机指纹 " + fp);  // only the very first login
    }
  }

  // An older entry under a bracketed mapped spelling with another key: refused by address.
  const std::string other = "SHA256:" + std::string(43, 'Q');
  ASSERT_TRUE(saveKnownHosts(knownHostsPath(dir_.data), {{"[[::ffff:127.0.0.1]]:" + port, other}}));
  req.Host = "127.0.0.1";
  auto refused = app_->DeployServer(req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("SSH 连接失败：服务器的主机指纹变了（记录的是 " +
                                                 other + "，现在是 " + fp + "）"))
      << refused.error().Text();
}

/// Rewrites remote commands of named deployment steps while it lives.
class CommandHook {
 public:
  explicit CommandHook(std::map<std::string, std::string> steps) {
    SetDeployCommandHookForTest([steps = std::move(steps)](std::string_view step, std::string cmd) {
      auto it = steps.find(std::string(step));
      return it == steps.end() ? cmd : it->second;
    });
  }
  ~CommandHook() { SetDeployCommandHookForTest(nullptr); }
  CommandHook(const CommandHook&) = delete;
  CommandHook& operator=(const CommandHook&) = delete;
};

// A hostile server answers the read-backs with megabytes or with text of the wrong form: the
// deployment fails with a short message and nothing of it reaches the pool or the configuration.
TEST_F(DeploySSH, ReadBacksAreBounded) {
  const std::string threeMB = "head -c 3145728 /dev/zero | tr '\\0' A";
  struct Case {
    std::string name;
    std::string step;
    std::string command;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"3 MB pin", "print-pin", threeMB, "读取证书指纹失败：输出超过 4096 字节"},
      {"pin of the wrong form", "print-pin",
       "echo 'this-is-no-pin-but-it-is-longer-than-forty-characters'", "读到的证书指纹格式不对"},
      {"pin of 43 characters outside base64url", "print-pin",
       "echo '" + std::string(42, 'a') + "='", "读到的证书指纹格式不对"},
      {"3 MB password", "read-key", threeMB, "读取连接密码失败：输出超过 4096 字节 "},
      {"password of 2000 bytes", "read-key", "head -c 2000 /dev/zero | tr '\\0' k",
       "读取连接密码失败：连接密码超过 1024 字节 "},
      {"two passwords", "read-key", "printf 'first-password-1\\nsecond-password-2\\n'",
       "读取连接密码失败：连接密码里有换行或控制字符 "},
      {"3 MB probe", "probe", "echo __ARCH=x86_64; echo __UID=0; " + threeMB,
       "读取服务器信息失败：输出超过 262144 字节"},
      {"long processor name", "probe",
       "echo __ARCH=" + std::string(100, 'x') + "; echo __UID=0; echo __SYSTEMD=/bin/systemctl; "
       "echo __HOME=/root",
       "无法识别服务器的系统信息（需要 Linux）"},
      {"user id of letters", "probe",
       "echo __ARCH=x86_64; echo __UID=root; echo __SYSTEMD=/bin/systemctl; echo __HOME=/root",
       "无法识别服务器的系统信息（需要 Linux）"},
      {"3 MB of service output", "install", threeMB + " >&2; exit 5", "安装失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->ResetInstall();
    CommandHook hook(std::map<std::string, std::string>{{c.step, c.command}});
    auto r = app_->DeployServer(request());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.wantPrefix)) << r.error().Text().substr(0, 300);
    EXPECT_LT(r.error().Text().size(), 8192u);
    EXPECT_TRUE(app_->Lines().empty());
    app_->saveConfig();
    EXPECT_LT(fs::file_size(dir_.data / "config.json"), 64u * 1024);
    EXPECT_FALSE(app_->Deploying());
  }
  // The service output shown is its end, where the reason is.
  CommandHook hook(std::map<std::string, std::string>{
      {"install", threeMB + " >&2; echo >&2; echo 'velk-tunnel did not start' >&2; exit 5"}});
  auto r = app_->DeployServer(request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("安装失败：velk-tunnel did not start\n…"))
      << r.error().Text().substr(0, 200);
  EXPECT_TRUE(r.error().Text().ends_with("velk-tunnel did not start"));
}

TEST_F(DeploySSH, RemoteCommands) {
  // Connects without the app, to test the remote command layer by itself with the unprivileged
  // user.
  auto conn = sshConnect(knownHostsPath(dir_.data), "127.0.0.1:" + std::to_string(server_->Port()),
                         "127.0.0.1", server_->Port(), server_->SudoUser(), server_->Password(),
                         {}, 15s);
  ASSERT_TRUE(conn) << conn.error().Text();
  // One variable serves all the calls. The last check, made after a timeout has set it, shows that
  // a successful runSSH clears the error of the call before.
  std::optional<Error> err;
  // Standard input of several SSH windows arrives whole.
  const std::string big(5 * 1024 * 1024 + 7, 'z');
  auto out = runSSH(**conn, "wc -c", big, 60s, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(TrimSpace(out.out)), std::to_string(big.size()));

  // With several lines on standard error, the last one becomes the error text and the exit code 3
  // is not mentioned. The next command prints nothing, so there the exit code is the text.
  out = runSSH(**conn, "echo one >&2; echo two >&2; exit 3", std::nullopt, 10s, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "two");
  runSSH(**conn, "exit 4", std::nullopt, 10s, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "退出码 4");

  runSSH(**conn, "sleep 30", std::nullopt, 1s, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "命令超时（1s）");
  // The connection is still usable after a killed command.
  out = runSSH(**conn, "echo ok", std::nullopt, 10s, err);
  EXPECT_FALSE(err) << err->Text();
  EXPECT_EQ(out.out, "ok\n");
}

}  // namespace
}  // namespace velk::app
