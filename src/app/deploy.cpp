// Server deployment: logs in over SSH, inspects the host, uploads the tunnel server matching
// its processor with its configuration and service unit, installs and starts it as root,
// reads back the password and the certificate pin, tries the server once from here and
// imports the resulting line.
#include "app/deploy.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <regex>
#include <utility>

#include "app/app.hpp"
#include "app/egress.hpp"
#include "app/methods.hpp"
#include "common/files.hpp"
#include "common/format.hpp"
#include "common/hostport.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/line.hpp"
#include "tunnel/client.hpp"

namespace velk::app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgressEvent = "deploy:progress";

constexpr std::string_view kErrNoHost = "请填写服务器的 IP 或域名";
constexpr std::string_view kErrBadHost = "服务器地址只能是 IP 或域名（字母、数字、点、横线）";
constexpr std::string_view kErrSSHPort = "SSH 端口不对";
constexpr std::string_view kErrNoPassword = "请填写 SSH 密码";
constexpr std::string_view kErrListenPort = "监听端口不对";
constexpr std::string_view kErrShortKey = "连接密码至少 12 个字符（留空会自动生成）";
constexpr std::string_view kErrBusy = "已经有一个部署在进行中";
// Texts with %w go through Errorf, which takes the Error itself; the other formats are filled by
// Sprintf.
constexpr std::string_view kErrConnect = "SSH 连接失败：%w";
constexpr std::string_view kErrProbe = "读取服务器信息失败：%w";
constexpr std::string_view kErrNotLinux = "无法识别服务器的系统信息（需要 Linux）";
constexpr std::string_view kErrArch = "服务器的架构 %s 暂不支持（目前支持 x86_64 / arm64）";
// This build was made without the server for the host's processor (a build option).
constexpr std::string_view kErrNoBuild = "这个版本没有带 %s 的服务端程序";
constexpr std::string_view kErrNoSystemd =
    "服务器上没有 systemd，无法安装成系统服务（OpenVZ / 容器 / WSL 一类的环境不支持）";
constexpr std::string_view kErrNoHome = "无法确定服务器上的家目录";
constexpr std::string_view kErrMkdir = "创建临时目录失败：%w";
constexpr std::string_view kErrUpload = "上传服务端程序失败：%w";
constexpr std::string_view kErrEnv = "写入配置失败：%w";
constexpr std::string_view kErrUnit = "写入服务单元失败：%w";
constexpr std::string_view kErrInstallStderr = "安装失败：%v\n%s";
constexpr std::string_view kErrInstall = "安装失败：%w";
constexpr std::string_view kErrReadKey = "读取连接密码失败：%v %q";
constexpr std::string_view kErrReadPin = "读取证书指纹失败：%w";
constexpr std::string_view kErrBadPin = "读到的证书指纹格式不对";
constexpr std::string_view kErrHostKeyChanged =
    "服务器的主机指纹变了（记录的是 %s，现在是 %s）。如果服务器确实重装过，删除 %s 里的记录再试";
constexpr std::string_view kErrBadLogin = "用户名或密码不对，或者服务器禁止了密码登录";
constexpr std::string_view kErrTimeout = "命令超时（%s）";
constexpr std::string_view kErrExitStatus = "退出码 %d";

constexpr std::string_view kProgConnect = "连接 %s@%s …";
// Ends in a blank because the fingerprint is appended to it directly.
constexpr std::string_view kProgNewHostKey = "首次连接这台服务器，已记录主机指纹 ";
constexpr std::string_view kProgArch = "服务器架构 %s，%s";
constexpr std::string_view kProgAsRoot = "以 root 安装";
constexpr std::string_view kProgViaSudo = "通过 sudo 安装";
constexpr std::string_view kProgUpload = "上传服务端程序（%s MB）…";
constexpr std::string_view kProgConfig = "写入配置 …";
constexpr std::string_view kProgInstall = "安装并启动服务 …";
constexpr std::string_view kProgReach = "从本机连一次 %s:%d …";
constexpr std::string_view kProgNote = "注意：%s";
constexpr std::string_view kProgDone = "完成";
constexpr std::string_view kProgImport = "加入线路池 …";
constexpr std::string_view kProgImported = "线路已加入线路池，正在后台验证";
constexpr std::string_view kProgImportFailed = "注意：线路没有加入线路池（%s），请手动导入";
constexpr std::string_view kProgAlreadyPooled = "这条线路已经在线路池里了";
constexpr std::string_view kWarnUnreachable =
    "服务已装好，但从本机连不上（%v）。请到服务商的控制台放行 %d 端口的 TCP，线路稍后验证即可用";
// The last three places take the warning, the import error and the summary of the tested
// addresses.
constexpr std::string_view kLogDone = "部署完成：%s:%d（%s）新增线路 %d 条 %s %s%s";
constexpr std::string_view kLineLabel = "自建";
constexpr std::string_view kTunnelLineType = "3";

constexpr auto kSSHTimeout = 15s;
constexpr auto kProbeTimeout = 20s;
constexpr auto kMkdirTimeout = 10s;
constexpr auto kUploadTimeout = 300s;
constexpr auto kConfigTimeout = 20s;
constexpr auto kInstallTimeout = 120s;
constexpr auto kReadBackTimeout = 15s;
constexpr auto kReachTimeout = 15s;
// What a server sends back is bounded before any of it is kept, shown or stored: a hostile
// or broken host must not put megabytes into the pool, the configuration or a message.
constexpr size_t kCommandOutputLimit = 256 * 1024;
constexpr size_t kReadBackLimit = 4096;
constexpr size_t kMaxArchBytes = 64;
constexpr size_t kMaxUIDBytes = 10;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kMaxTunnelKeyBytes = 1024;
constexpr size_t kPinLength = 43;  // unpadded base64url of a SHA-256
constexpr size_t kMaxErrLineBytes = 512;
constexpr size_t kMaxShownStderrBytes = 4096;
constexpr std::string_view kErrOutputTooLong = "输出超过 %d 字节";
constexpr std::string_view kErrKeyTooLong = "连接密码超过 %d 字节";
constexpr std::string_view kErrKeyNotOneLine = "连接密码里有换行或控制字符";

// Runs as root. Every step can run again: folders with -p, files replaced by a move, the user
// and the certificate made only when missing (so the pin survives a redeployment).
constexpr std::string_view kInstallTemplate = R"SH(set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
D={{TMP}}
O=/opt/velk-tunnel
install -d -m 0755 -o root -g root "$O"
if ! id -u velk-tunnel >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin velk-tunnel 2>/dev/null ||
    useradd --system --no-create-home --shell /bin/false velk-tunnel
fi
install -m 0755 "$D/velk-tunnel" "$O/velk-tunnel.tmp"
mv -f "$O/velk-tunnel.tmp" "$O/velk-tunnel"
install -m 0600 "$D/env" "$O/env.tmp"
if [ -z "$(sed -n "s/^VELK_PASSWORD=//p" "$O/env.tmp")" ]; then
  K=""
  if [ -f "$O/env" ]; then K="$(sed -n "s/^VELK_PASSWORD=//p" "$O/env" | head -n 1)"; fi
  if [ -z "$K" ]; then K="$("$O/velk-tunnel" gen-key)"; fi
  # Through the environment: a command line is visible to every user of the host.
  (umask 077; K="$K" awk '/^VELK_PASSWORD=/ { print "VELK_PASSWORD=" ENVIRON["K"]; next } { print }' "$O/env.tmp" >"$O/env.new")
  mv -f "$O/env.new" "$O/env.tmp"
fi
mv -f "$O/env.tmp" "$O/env"
if [ ! -s "$O/cert.pem" ] || [ ! -s "$O/key.pem" ]; then
  "$O/velk-tunnel" gen-cert --cert-dir "$O" --host {{CERT_HOST}} >/dev/null
fi
chown root:velk-tunnel "$O/cert.pem" "$O/key.pem"
chmod 0644 "$O/cert.pem"
chmod 0640 "$O/key.pem"
install -m 0644 "$D/velk-tunnel.service" /etc/systemd/system/velk-tunnel.service
systemctl daemon-reload
systemctl enable velk-tunnel >/dev/null 2>&1 || true
systemctl restart velk-tunnel
sleep 1
if ! systemctl is-active --quiet velk-tunnel; then
  journalctl -u velk-tunnel -n 15 --no-pager >&2 || true
  echo "velk-tunnel did not start" >&2
  exit 5
fi
if command -v ufw >/dev/null 2>&1 && ufw status 2>/dev/null | grep -q "Status: active"; then
  ufw allow {{LISTEN}}/tcp >/dev/null 2>&1 || true
fi
if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
  firewall-cmd --permanent --add-port={{LISTEN}}/tcp >/dev/null 2>&1 || true
  firewall-cmd --reload >/dev/null 2>&1 || true
fi
rm -rf "$D"
)SH";

// Prints just the text after the equals sign. The install script leaves env owned by root with
// mode 0600, so a login other than root has to run this through sudo.
constexpr std::string_view kReadKeyCommand =
    R"(sed -n "s/^VELK_PASSWORD=//p" /opt/velk-tunnel/env)";
// DeployServer runs this as the login user, without sudo: the install script leaves the folder and
// the program at 0755 and the certificate at 0644.
constexpr std::string_view kPrintPinCommand =
    "/opt/velk-tunnel/velk-tunnel print-pin --cert-dir /opt/velk-tunnel";

// The search goes on behind the inserted text. shellQuote depends on this: its replacement
// contains the quote being replaced, and looking at it again would never end. The text to find
// must not be empty.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string withoutSpace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (!IsSpaceRune(r)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// The last line of the trimmed text, cut to a length a message can carry.
std::string lastLine(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  const size_t nl = t.rfind('\n');
  const std::string_view line = TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1));
  if (line.size() <= kMaxErrLineBytes) return std::string(line);
  return std::string(TruncateUTF8(line, kMaxErrLineBytes)) + "…";
}

// The end of a long text, from a character boundary, marked as cut.
std::string lastPart(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t from = text.size() - limit;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "…" + std::string(text.substr(from));
}

// Printable text of at most `limit` bytes: no control characters, valid UTF-8.
bool plainText(std::string_view s, size_t limit) {
  if (s.size() > limit || !ValidUTF8(s)) return false;
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A processor name as `uname -m` prints it.
bool archName(std::string_view s) {
  return !s.empty() && s.size() <= kMaxArchBytes &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.';
         });
}

bool userID(std::string_view s) {
  return !s.empty() && s.size() <= kMaxUIDBytes &&
         s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::mutex hookMu;
DeployCommandHook& commandHook() {
  static DeployCommandHook hook;
  return hook;
}

// The command of a step, as a test may have rewritten it.
std::string stepCommand(std::string_view step, std::string command) {
  std::lock_guard lk(hookMu);
  if (commandHook()) return commandHook()(step, std::move(command));
  return command;
}

/// Root runs the command as it is; anyone else through sudo, which reads the SSH password from
/// standard input so that it never shows in a process list.
std::string asRoot(bool root, std::string_view command) {
  // The command becomes one quoted argument of bash, so its pipes, redirections and line breaks
  // are handled by the root shell and not by the login shell. The empty -p keeps sudo's prompt out
  // of stderr, which runSSH reads for its error text.
  const std::string inner = "bash -c " + shellQuote(command);
  return root ? inner : "sudo -S -p '' " + inner;
}

}  // namespace

// ----- records ----------------------------------------------------------------------------

Result<DeployRequest> DeployRequest::FromJSON(const Json& j) {
  if (!j.is_object()) return Fail("deploy: the request must be an object");
  DeployRequest r;
  // A missing or null member leaves the record's default in place; only a present value of another
  // type is an error. The num reader below follows the same rule.
  auto str = [&](const char* key, std::string& out) -> Status {
    const Json* v = FindMember(j, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return Fail(Sprintf("deploy: %q must be a string", key));
    out = v->get<std::string>();
    return {};
  };
  auto num = [&](const char* key, int64_t& out) -> Status {
    const Json* v = FindMember(j, key);
    if (v == nullptr || v->is_null()) return {};
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
      return {};
    }
    if (v->is_number_unsigned()) {
      out = static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), uint64_t(INT64_MAX)));
      return {};
    }
    // A whole number written as a float is accepted, so 443.0 gives 443 while 443.5 is refused.
    if (v->is_number_float()) {
      const double d = v->get<double>();
      if (d == double(int64_t(d)) && d > -9.2e18 && d < 9.2e18) {
        out = int64_t(d);
        return {};
      }
    }
    return Fail(Sprintf("deploy: %q must be an integer", key));
  };
  if (auto st = str("host", r.Host); !st) return Fail(st.error());
  if (auto st = num("ssh_port", r.SSHPort); !st) return Fail(st.error());
  if (auto st = str("user", r.User); !st) return Fail(st.error());
  if (auto st = str("password", r.Password); !st) return Fail(st.error());
  if (auto st = num("listen_port", r.ListenPort); !st) return Fail(st.error());
  if (auto st = str("tunnel_key", r.TunnelKey); !st) return Fail(st.error());
  if (const Json* v = FindMember(j, "multi_ip"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Fail("deploy: \"multi_ip\" must be a boolean");
    r.MultiIP = v->get<bool>();
  }
  return r;
}

Json DeployIPResult::ToJSON() const {
  Json j = Json::object();
  j["ip"] = IP;
  if (!Egress.empty()) j["egress"] = Egress;
  j["status"] = Status;
  if (!Err.empty()) j["err"] = Err;
  return j;
}

// Empty warning, ips, note and import_error are left out, so their presence tells the reader that
// there is something to show. "imported" is written even when it is 0.
Json DeployResult::ToJSON() const {
  Json j = Json::object();
  j["line"] = Line;
  j["host"] = Host;
  j["port"] = Port;
  j["pin"] = Pin;
  j["arch"] = Arch;
  if (!Warning.empty()) j["warning"] = Warning;
  if (!IPs.empty()) {
    Json ips = Json::array();
    for (const auto& r : IPs) ips.push_back(r.ToJSON());
    j["ips"] = std::move(ips);
  }
  if (!Note.empty()) j["note"] = Note;
  j["imported"] = Imported;
  if (!ImportError.empty()) j["import_error"] = ImportError;
  return j;
}

// ----- small helpers ----------------------------------------------------------------------

bool validHost(std::string_view text) {
  // Brackets come off for the address test alone, which lets a bracketed IPv6 address parse. The
  // name test below sees the text as it was given.
  std::string_view bare = text;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (IP::Parse(bare)) return true;
  // Labels start and end with a letter or digit, and one closing dot is allowed: "a-b.example."
  // passes, while "-a.example", "a..b" and "a_b" fail. Being static, the pattern is compiled once.
  static const std::regex kName(
      R"(^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*\.?$)");
  // The length is tested first, so the pattern runs on at most 253 bytes.
  return text.size() < 254 && std::regex_match(text.begin(), text.end(), kName);
}

// Takes the first line that starts with the marker, so a login banner around the probe's output
// does no harm: "__UID=0" yields "0" for UID. A missing marker and an empty value both give an
// empty string, and DeployServer treats them alike.
std::string markerVal(std::string_view output, std::string_view name) {
  const std::string prefix = "__" + std::string(name) + "=";
  for (std::string_view line : Split(output, "\n")) {
    if (line.substr(0, prefix.size()) == prefix) {
      return std::string(TrimSpace(line.substr(prefix.size())));
    }
  }
  return {};
}

std::string shortErr(const Error& err) {
  constexpr size_t kMax = 120;
  std::string s = err.Text();
  if (s.size() > kMax) s = std::string(TruncateUTF8(s, kMax)) + "…";
  return std::string(TrimSpace(s));
}

// Nothing is expanded between single quotes, but a quote cannot be escaped there. Each one
// therefore closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(std::string_view s) {
  return "'" + replaceAll(std::string(s), "'", "'\\''") + "'";
}

// A colon in the host marks an IPv6 address, which needs brackets to keep its own colons apart
// from the port: "::1" and 443 give "[::1]:443".
std::string joinAddr(std::string_view host, int64_t port) {
  const std::string p = std::to_string(port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

// Fractions of a second are dropped. For 5430 seconds h is 1, m is 90 % 60 = 30 and s is 30, so
// the text is "1h30m30s"; 90 seconds give "1m30s" without an hour part.
std::string durationText(std::chrono::milliseconds d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const int64_t h = s / 3600, m = s / 60 % 60;
  s %= 60;
  if (h > 0) return Sprintf("%dh%dm%ds", h, m, s);
  if (m > 0) return Sprintf("%dm%ds", m, s);
  return Sprintf("%ds", s);
}

const std::string_view kHostProbe =
    "echo \"__ARCH=$(uname -m)\"; "
    "echo \"__UID=$(id -u)\"; "
    "echo \"__SYSTEMD=$(command -v systemctl)\"; "
    "echo \"__HOME=$HOME\"; "
    "echo \"__IPS=$(ip -o -4 addr show scope global 2>/dev/null | "
    "awk '{split($4, a, \"/\"); printf \"%s,\", a[1]}')\"; "
    "echo \"__LOCAL=$(ip -4 route show table all type local 2>/dev/null | "
    "awk '{print ($1 == \"local\") ? $2 : $1}' | sort -u | awk '{printf \"%s,\", $0}')\"";

// The paths have to agree with kInstallTemplate. systemd itself reads the EnvironmentFile before
// it drops to the service user, so env can stay readable by root alone. ProtectSystem=strict makes
// the file system read-only for the service, which is why the script creates the certificate and
// the key before the start.
const std::string_view kServiceUnit =
    "# 由 VELK加速器 的「部署服务器」生成；重新部署会覆盖\n"
    "# 以专用的系统用户 velk-tunnel 运行，只保留绑定 1024 以下端口的能力\n"
    "# 不用 DynamicUser：私钥要让固定的组 velk-tunnel 能读，动态用户每次启动都会换 UID\n"
    "[Unit]\n"
    "Description=VELK Tunnel\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/opt/velk-tunnel/velk-tunnel serve\n"
    "EnvironmentFile=/opt/velk-tunnel/env\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "LimitNOFILE=65536\n"
    "User=velk-tunnel\n"
    "Group=velk-tunnel\n"
    "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectControlGroups=yes\n"
    "RestrictNamespaces=yes\n"
    "LockPersonality=yes\n"
    "RestrictAddressFamilies=AF_INET AF_INET6\n"
    "MemoryMax=256M\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// An empty password still needs its line: "VELK_PASSWORD=" with nothing behind it tells the
// install script to keep the host's existing password or generate one, and its awk step rewrites
// that line but would not add it. DeployServer removes white space from the password first, so a
// line break cannot start another setting.
std::string envFile(int64_t listenPort, std::string_view password) {
  return Sprintf("VELK_LISTEN=:%d\nVELK_PASSWORD=%s\nVELK_CERT_DIR=%s\n", listenPort, password,
                 kRemoteDir);
}

// The folder arrives already quoted and the host is quoted here; quoting either twice would put
// literal quotes into the value. The port is a plain number and needs none.
std::string installScript(std::string_view quotedTmp, std::string_view certHost,
                          int64_t listenPort) {
  std::string s(kInstallTemplate);
  s = replaceAll(std::move(s), "{{TMP}}", quotedTmp);
  s = replaceAll(std::move(s), "{{CERT_HOST}}", shellQuote(certHost));
  return replaceAll(std::move(s), "{{LISTEN}}", std::to_string(listenPort));
}

// There are two kinds of no: nullopt for a processor that is not supported, and an empty view for
// one whose program was not built in. DeployServer gives each its own message.
std::optional<std::string_view> serverBinaryFor(std::string_view arch) {
  if (arch == "x86_64" || arch == "amd64") return TunnelServer_x86_64();
  if (arch == "aarch64" || arch == "arm64") return TunnelServer_arm64();
  return std::nullopt;
}

// ----- known hosts ------------------------------------------------------------------------

std::filesystem::path knownHostsPath(const std::filesystem::path& dataDir) {
  return dataDir / kKnownHostsFile;
}

bool validPin(std::string_view pin) {
  return pin.size() == kPinLength && std::all_of(pin.begin(), pin.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

void SetDeployCommandHookForTest(DeployCommandHook hook) {
  std::lock_guard lk(hookMu);
  commandHook() = std::move(hook);
}

std::string normalHost(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (auto ip = IP::Parse(host)) return ip->String();
  std::string name(host);
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

std::string normalHostKey(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  int64_t port = 0;
  const std::string_view digits = address.substr(colon + 1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
      digits.size() > 5 || !ParseInt(digits, port) || port < 1 || port > 65535) {
    return {};
  }
  const std::string host = normalHost(address.substr(0, colon));
  if (host.empty()) return {};
  return joinAddr(host, port);
}

// A missing or unparsable file gives an empty map, and sshConnect then takes each host as new.
std::map<std::string, std::string> loadKnownHosts(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  auto text = ReadFile(file.string());
  if (!text) return out;
  auto j = ParseJSON(*text);
  if (!j || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    // One value that is not a string discards the whole map, including the entries already read.
    if (!it.value().is_string()) return {};
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Status saveKnownHosts(const std::filesystem::path& file,
                      const std::map<std::string, std::string>& hosts) {
  Json j = Json::object();
  for (const auto& [addr, fp] : hosts) j[addr] = fp;
  std::error_code ec;
  // The error code is not looked at, since a folder that could not be made shows up as a failed
  // write on the next line.
  std::filesystem::create_directories(file.parent_path(), ec);
  return WriteFileAtomic(file.string(), MarshalJSON(j, 2), 0600);
}

// ----- SSH --------------------------------------------------------------------------------

Result<std::unique_ptr<ssh::Connection>> sshConnect(const std::filesystem::path& knownHosts,
                                                    std::string_view address,
                                                    std::string_view host, uint16_t port,
                                                    std::string_view user,
                                                    std::string_view password,
                                                    const Progress& progress,
                                                    std::chrono::milliseconds timeout) {
  auto hosts = loadKnownHosts(knownHosts);
  // The names this server goes by here: as typed, and the address reached (known once the
  // connection stands). A key recorded under any spelling of either must match.
  std::vector<std::string> names;
  auto addName = [&](std::string n) {
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) {
      names.push_back(std::move(n));
    }
  };
  std::string typed = normalHostKey(address);
  addName(typed.empty() ? joinAddr(normalHost(host), port) : std::move(typed));
  bool known = false;
  ssh::ConnectOptions opt;
  opt.host = std::string(host);
  opt.port = port;
  opt.user = std::string(user);
  opt.password = std::string(password);
  opt.timeout = timeout;
  opt.checkHostKey = [&](const std::string& fp, const std::string& peer) -> Status {
    if (!peer.empty()) addName(joinAddr(peer, port));
    for (const auto& [recorded, recordedFP] : hosts) {
      const std::string n = normalHostKey(recorded);
      if (std::find(names.begin(), names.end(), n) == names.end()) continue;
      if (recordedFP != fp) {
        return Fail(Sprintf(kErrHostKeyChanged, recordedFP, fp, knownHosts.string()));
      }
      known = true;
    }
    return {};
  };
  auto conn = ssh::Connection::Connect(opt);
  if (!conn) {
    if (conn.error().Text().find(ssh::kErrUnableToAuthenticate) != std::string::npos) {
      return Fail(Error::Wrapped(std::string(kErrBadLogin), conn.error()));
    }
    return Fail(conn.error());
  }
  // Names not yet on record get the key, so that a later login under another spelling of the
  // same server is held to it.
  bool added = false;
  for (const std::string& n : names) {
    const bool recorded = std::any_of(hosts.begin(), hosts.end(),
                                      [&](const auto& e) { return normalHostKey(e.first) == n; });
    if (!recorded) {
      hosts[n] = (*conn)->Fingerprint();
      added = true;
    }
  }
  if (added) {
    if (auto st = saveKnownHosts(knownHosts, hosts); !st) {
      Log("info", "known hosts not saved: " + st.error().Text());
    }
  }
  if (!known && progress) progress(std::string(kProgNewHostKey) + (*conn)->Fingerprint());
  return conn;
}

SSHOutput runSSH(ssh::Connection& conn, std::string_view command,
                 std::optional<std::string_view> input, std::chrono::milliseconds timeout,
                 std::optional<Error>& err, size_t outLimit) {
  ssh::ExecOutcome r = conn.Exec(command, input, timeout, outLimit);
  err.reset();
  if (r.timedOut) {
    err = Error(Sprintf(kErrTimeout, durationText(timeout)), ErrorKind::kTimeout);
  } else if (!r.Succeeded()) {
    if (std::string line = lastLine(r.err); !line.empty()) {
      err = Error(std::move(line));
    } else if (r.exitStatus) {
      err = Error(Sprintf(kErrExitStatus, *r.exitStatus));
    } else if (r.transport) {
      err = *r.transport;
    } else {
      err = Error("ssh: the command died of signal " + lastLine(r.exitSignal));
    }
  } else if (r.outCut) {
    err = Error(Sprintf(kErrOutputTooLong, outLimit));
  }
  return {std::move(r.out), std::move(r.err)};
}

// ----- the deployment ---------------------------------------------------------------------

void App::deployProgress(const std::string& text) {
  emit(kProgressEvent, Json(text));
}

Result<DeployResult> App::DeployServer(const DeployRequest& in) {
  // Only the ends are trimmed: a space inside is a typing error, not part of a name to repair.
  const std::string host(TrimSpace(in.Host));
  if (host.empty()) return Fail(std::string(kErrNoHost));
  if (!validHost(host)) return Fail(std::string(kErrBadHost));
  int64_t sshPort = in.SSHPort < 1 ? 22 : in.SSHPort;
  if (sshPort > 65535) return Fail(std::string(kErrSSHPort));
  std::string user = withoutSpace(in.User);
  if (user.empty()) user = "root";
  if (in.Password.empty()) return Fail(std::string(kErrNoPassword));
  const int64_t listen = in.ListenPort < 1 ? 443 : in.ListenPort;
  if (listen > 65535) return Fail(std::string(kErrListenPort));
  std::string key = withoutSpace(in.TunnelKey);
  if (!key.empty() && key.size() < 12) return Fail(std::string(kErrShortKey));

  bool idle = false;
  if (!deploying_.compare_exchange_strong(idle, true)) return Fail(std::string(kErrBusy));
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{deploying_};

  const Progress progress = [this](const std::string& s) { deployProgress(s); };
  const std::string address = joinAddr(host, sshPort);
  progress(Sprintf(kProgConnect, user, address));

  std::string dialHost = host;
  while (dialHost.size() > 1 && dialHost.front() == '[' && dialHost.back() == ']') {
    dialHost = dialHost.substr(1, dialHost.size() - 2);
  }
  auto connected = sshConnect(knownHostsPath(dataDir_), address, dialHost,
                              static_cast<uint16_t>(sshPort), user, in.Password, progress,
                              kSSHTimeout);
  if (!connected) return Fail(Errorf(kErrConnect, connected.error()));
  ssh::Connection& conn = **connected;

  std::optional<Error> err;
  const SSHOutput probe = runSSH(conn, stepCommand("probe", std::string(kHostProbe)),
                                 std::nullopt, kProbeTimeout, err, kCommandOutputLimit);
  if (err) return Fail(Errorf(kErrProbe, *err));
  const std::string arch = markerVal(probe.out, "ARCH");
  const std::string uid = markerVal(probe.out, "UID");
  const std::string systemd = markerVal(probe.out, "SYSTEMD");
  const std::string home = markerVal(probe.out, "HOME");
  const std::vector<std::string> serverIPs = parseServerIPs(probe.out);
  if (arch.empty() || uid.empty()) return Fail(std::string(kErrNotLinux));
  // Whatever a host answers is shown, logged and used in commands: it must look like what a
  // Linux host prints.
  if (!archName(arch) || !userID(uid) || !plainText(systemd, kMaxPathBytes)) {
    return Fail(std::string(kErrNotLinux));
  }
  if (!plainText(home, kMaxPathBytes)) return Fail(std::string(kErrNoHome));
  const auto binary = serverBinaryFor(arch);
  if (!binary) return Fail(Sprintf(kErrArch, arch));
  if (binary->empty()) {
    return Fail(Sprintf(kErrNoBuild, arch));
  }
  if (systemd.empty()) return Fail(std::string(kErrNoSystemd));
  if (home.empty() || home.front() != '/') return Fail(std::string(kErrNoHome));
  const bool root = uid == "0";
  progress(Sprintf(kProgArch, arch, root ? kProgAsRoot : kProgViaSudo));

  const std::string tmp = (std::filesystem::path(home) / ".velk-deploy").string();
  const std::string qtmp = shellQuote(tmp);
  runSSH(conn, "umask 077; mkdir -p " + qtmp + " && chmod 700 " + qtmp, std::nullopt,
         kMkdirTimeout, err);
  if (err) return Fail(Errorf(kErrMkdir, *err));

  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(binary->size()) / 1048576.0);
  progress(Sprintf(kProgUpload, mb));
  auto upload = [&](std::string_view name, std::string_view bytes,
                    std::chrono::milliseconds limit) {
    runSSH(conn, "umask 077; cat > " + shellQuote(tmp + "/" + std::string(name)), bytes, limit,
           err);
    return !err;
  };
  if (!upload("velk-tunnel", *binary, kUploadTimeout)) return Fail(Errorf(kErrUpload, *err));
  progress(std::string(kProgConfig));
  if (!upload("env", envFile(listen, key), kConfigTimeout)) return Fail(Errorf(kErrEnv, *err));
  if (!upload("velk-tunnel.service", kServiceUnit, kConfigTimeout)) {
    return Fail(Errorf(kErrUnit, *err));
  }

  const std::string script = installScript(qtmp, host, listen);
  const std::string sudoInput = in.Password + "\n";
  const std::optional<std::string_view> asRootInput =
      root ? std::nullopt : std::optional<std::string_view>(sudoInput);
  progress(std::string(kProgInstall));
  const SSHOutput installed = runSSH(conn, stepCommand("install", asRoot(root, script)),
                                     asRootInput, kInstallTimeout, err, kCommandOutputLimit);
  if (err) {
    const std::string_view stderrText = TrimSpace(installed.err);
    if (!stderrText.empty()) {
      return Fail(Sprintf(kErrInstallStderr, *err, lastPart(stderrText, kMaxShownStderrBytes)));
    }
    return Fail(Errorf(kErrInstall, *err));
  }

  if (key.empty()) {
    const std::string command =
        root ? std::string(kReadKeyCommand) : asRoot(false, kReadKeyCommand);
    const SSHOutput read = runSSH(conn, stepCommand("read-key", command), asRootInput,
                                  kReadBackTimeout, err, kReadBackLimit);
    key = std::string(TrimSpace(read.out));
    if (!err && key.size() > kMaxTunnelKeyBytes) {
      err = Error(Sprintf(kErrKeyTooLong, kMaxTunnelKeyBytes));
    } else if (!err && !key.empty() && !plainText(key, kMaxTunnelKeyBytes)) {
      err = Error(std::string(kErrKeyNotOneLine));
    }
    if (err || key.empty()) {
      const Error cause = err ? *err : Error("");
      // Whatever came back may be the tunnel password itself: its size is shown, never it.
      const std::string shown =
          read.out.empty() ? std::string() : Sprintf("已隐去 %d 字节", read.out.size());
      return Fail(Sprintf(kErrReadKey, cause, shown));
    }
  }
  const SSHOutput pinOut = runSSH(conn, stepCommand("print-pin", std::string(kPrintPinCommand)),
                                  std::nullopt, kReadBackTimeout, err, kReadBackLimit);
  if (err) return Fail(Errorf(kErrReadPin, *err));
  const std::string pin(TrimSpace(pinOut.out));
  if (!validPin(pin)) return Fail(std::string(kErrBadPin));

  DeployResult res;
  res.Host = host;
  res.Port = listen;
  res.Pin = pin;
  res.Arch = arch;
  engine::LineSpec spec;
  spec.IP = host;
  spec.Port = std::to_string(listen);
  spec.Password = key;
  spec.Type.value = std::string(kTunnelLineType);
  spec.Label = std::string(kLineLabel);
  spec.Pin = pin;
  std::vector<Json> lines{spec.ToJSON()};
  progress(Sprintf(kProgReach, host, listen));

  const DeployRunner runner{[this]() -> net::io_context& { return eng_->IOContext(); },
                            lineTasks_};
  std::optional<DeployIPResult> reach;
  if (!in.MultiIP) {
    auto client = tunnel::Client::NewClient(eng_->IOContext().get_executor(),
                                            tunnel::Config{joinAddr(dialHost, listen), key, pin, ""});
    if (!client) return Fail(client.error());
    auto c = *client;
    auto session = runner.Run(
        [](std::shared_ptr<tunnel::Client> cl) -> Task<Result<std::shared_ptr<tunnel::Session>>> {
          const Context ctx = Context().WithTimeout(kReachTimeout);
          co_return co_await cl->Session(ctx);
        }(c));
    c->Close();
    reach = DeployIPResult{host, "", "ok", ""};
    if (!session) {
      reach->Status = "unreachable";
      reach->Err = "context canceled";
    } else if (!*session) {
      reach->Status = "unreachable";
      reach->Err = session->error().Text();
    }
  } else {
    DeployParams p{host, listen, key, eng_->Probe(), lines.front()};
    MultiIPOutcome out = deployMultiIP(runner, pin, serverIPs, progress, p);
    lines = std::move(out.lines);
    res.IPs = std::move(out.results);
    if (!res.IPs.empty()) reach = res.IPs.front();
    if (!out.note.empty()) {
      res.Note = std::move(out.note);
      progress(Sprintf(kProgNote, res.Note));
    }
  }
  if (reach && reach->Status == "unreachable") {
    res.Warning = Sprintf(kWarnUnreachable, reach->Err, listen);
    progress(Sprintf(kProgNote, res.Warning));
  } else {
    progress(std::string(kProgDone));
  }

  Json arr = Json::array();
  for (auto& l : lines) arr.push_back(std::move(l));
  res.Line = MarshalJSON(arr);
  progress(std::string(kProgImport));
  auto imported = AddLines(res.Line);
  if (!imported) {
    // A JSON import that adds nothing is an error even when every line was a duplicate; a
    // redeployment would then ask for a manual import of a line the pool already holds.
    if (eng_->LastSkipped() < static_cast<int>(lines.size())) {
      res.ImportError = imported.error().Text();
    }
  } else {
    res.Imported = imported->added;
  }
  if (res.Imported > 0) {
    progress(std::string(kProgImported));
  } else if (!res.ImportError.empty()) {
    progress(Sprintf(kProgImportFailed, res.ImportError));
  } else {
    progress(std::string(kProgAlreadyPooled));
  }
  appendAppLog("info", Sprintf(kLogDone, host, listen, arch, res.Imported, res.Warning,
                               res.ImportError, ipSummary(res.IPs)));
  return res;
}

// The handler keeps a reference to app, so app must outlive the table. A malformed request is
// answered as bad arguments before anything starts, while an error from the deployment itself goes
// through Failed. The handler returns only when the deployment is over; progress reaches the front
// end through events in the meantime.
void RegisterDeployMethods(MethodTable& t, App& app) {
  Bind(t, "DeployServer", [&app](Json req) -> CallResult {
    auto r = DeployRequest::FromJSON(req);
    if (!r) return tl::unexpected(CallError{CallFailure::kBadArguments, r.error().Text()});
    auto res = app.DeployServer(*r);
    if (!res) return tl::unexpected(Failed(res.error().Text()));
    return res->ToJSON();
  });
}

}  // namespace velk::app
