#include "tunnel/server_cli.hpp"

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/format.hpp"
#include "common/text.hpp"
#include "tunnel/cert.hpp"
#include "tunnel/server.hpp"

namespace velk::tunnel {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kDefaultYears = 10;

constexpr std::string_view kEnvListen = "VELK_LISTEN";
constexpr std::string_view kEnvPassword = "VELK_PASSWORD";
constexpr std::string_view kEnvCertDir = "VELK_CERT_DIR";
constexpr std::string_view kDefaultListen = ":443";
constexpr std::string_view kDefaultCertDir = ".";
constexpr std::string_view kFlagMaxHandshakes = "max-handshakes";
constexpr std::string_view kFlagMaxHandshakesPerIP = "max-handshakes-per-ip";

// One option of a command. Values are kept as text; integer options are checked on parsing.
struct Option {
  std::string name;
  std::string usage;
  std::string value;  // starts as the default
  bool integer = false;
  // Text values are quoted in the usage text and integers are shown bare.
  std::string defaultText() const { return integer ? value : Quote(value); }
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  void Add(std::string name, std::string def, std::string usage, bool integer = false) {
    // emplace leaves an existing entry alone, so adding the same name twice keeps the first
    // definition.
    opts_.emplace(name, Option{name, std::move(usage), std::move(def), integer});
  }
  // The name must have been added before: at() throws std::out_of_range otherwise. The reference
  // stays valid as long as the FlagSet lives.
  const std::string& Get(const std::string& name) const { return opts_.at(name).value; }

  // Usage text of the command's options, sorted by name.
  std::string Defaults() const {
    std::string out = "Usage of " + name_ + ":\n";
    for (const auto& [name, o] : opts_) {
      out += "  -" + name + (o.integer ? " int" : " string") + "\n    \t" + o.usage;
      if (!o.value.empty()) out += " (default " + o.defaultText() + ")";
      out += "\n";
    }
    return out;
  }

  // Parses options; nullopt on success, else the exit status after printing to out/err.
  std::optional<int> Parse(const std::vector<std::string>& args, size_t from, std::ostream& out,
                           std::ostream& err) {
    for (size_t i = from; i < args.size(); ++i) {
      std::string_view a = args[i];
      // A lone "-" counts as a non-option argument too and ends the parsing.
      if (a.size() < 2 || a[0] != '-') break;  // first non-option argument
      // One or two dashes mean the same: "-listen" and "--listen" both give the body "listen".
      size_t dashes = a[1] == '-' ? 2 : 1;
      if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
      std::string_view body = a.substr(dashes);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        err << "bad flag syntax: " << a << "\n" << Defaults();
        return kExitUsage;
      }
      std::string name(body), value;
      bool hasValue = false;
      // The first '=' splits name from value, so "-host=a=b" sets host to "a=b". "-host=" sets an
      // empty value, which hasValue tells apart from a missing one.
      if (auto eq = body.find('='); eq != std::string_view::npos) {
        name = std::string(body.substr(0, eq));
        value = std::string(body.substr(eq + 1));
        hasValue = true;
      }
      auto it = opts_.find(name);
      if (it == opts_.end()) {
        // Help is looked for after the defined options, so a command that defines its own "h" or
        // "help" would take precedence.
        if (name == "h" || name == "help") {
          out << Defaults();
          return 0;
        }
        err << "flag provided but not defined: -" << name << "\n" << Defaults();
        return kExitUsage;
      }
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          err << "flag needs an argument: -" << name << "\n" << Defaults();
          return kExitUsage;
        }
        // The next argument is taken whatever it looks like: "-listen -x" sets listen to "-x".
        // Advancing i keeps it from being parsed as an option.
        value = args[++i];
      }
      if (it->second.integer) {
        int64_t v = 0;
        // The number is checked here but stored as text. The 32-bit range lets a caller narrow the
        // reparsed value to int without loss.
        if (!ParseInt(value, v) || v < INT32_MIN || v > INT32_MAX) {
          err << "invalid value " << Quote(value) << " for flag -" << name
              << ": parse error\n"
              << Defaults();
          return kExitUsage;
        }
      }
      // When an option is repeated, the last one wins.
      it->second.value = value;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  std::map<std::string, Option> opts_;
};

// Log lines carry the local time like the server's other output: "2006/01/02 15:04:05 msg".
class Logger {
 public:
  explicit Logger(std::ostream& err) : err_(err) {}
  void Print(const std::string& msg) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills a local buffer. Plain localtime shares a static one, which threads logging
    // at the same time could overwrite.
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    // Held until the flush, so lines from different threads do not mix.
    std::lock_guard lk(mu_);
    err_ << stamp << ' ' << msg;
    if (msg.empty() || msg.back() != '\n') err_ << '\n';
    err_.flush();
  }
  // Does not end the process: it logs and hands back the failure status for the caller to return.
  int Fatal(const std::string& msg) {
    Print(msg);
    return kExitFailure;
  }

 private:
  std::mutex mu_;
  std::ostream& err_;
};

// An unset lookup function, an empty variable and one holding just whitespace all give the
// default.
std::string envTrimmed(const EnvLookup& env, std::string_view name, std::string_view def) {
  std::string v(TrimSpace(env ? env(std::string(name)) : std::string()));
  return v.empty() ? std::string(def) : v;
}

struct ServeLimits {
  size_t maxHandshakes = 0;
  size_t maxHandshakesPerSource = 0;
};

int runServe(const std::string& listen, const std::string& certDir, const std::string& psk,
             const ServeLimits& limits, Logger& log) {
  if (auto st = CheckServerPassword(psk); !st) return log.Fatal(st.error().Text());
  auto pair = LoadCertDir(certDir);
  if (!pair) return log.Fatal(pair.error().Text());

  ServerConfig cfg;
  cfg.Addr = listen;
  cfg.PSK = psk;
  cfg.Cert = *pair;
  cfg.MaxHandshakes = limits.maxHandshakes;
  cfg.MaxHandshakesPerSource = limits.maxHandshakesPerSource;
  cfg.Log = [&log](const std::string& line) { log.Print(line); };

  // One context per core, each run by one thread: a connection and everything it starts stay
  // on the context it was accepted onto. The first also runs the listener and the signals.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<net::io_context>> ios;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  Workers workers;
  for (unsigned i = 0; i < n; ++i) {
    ios.push_back(std::make_unique<net::io_context>(1));
    work.push_back(net::make_work_guard(*ios.back()));
    workers.push_back(ios.back()->get_executor());
  }
  net::io_context& io = *ios.front();
  net::signal_set signals(io, SIGINT, SIGTERM);
  net::cancellation_signal stop;
  std::optional<Status> result;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop.emit(net::cancellation_type::terminal);
  });
  log.Print(Sprintf("%s %s 监听 %s，证书指纹 %s", kServerName, kServerVersion, listen,
                    pair->pin));
  net::co_spawn(io, Serve(std::move(cfg), workers),
                net::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, Status st) {
                  if (e) st = Fail("tunnel: server task failed");
                  result = std::move(st);
                  for (auto& c : ios) c->stop();
                }));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < n; ++i) pool.emplace_back([&ios, i] { ios[i]->run(); });
  io.run();
  for (auto& t : pool) t.join();
  work.clear();
  // Tasks left on a worker may hold objects of the first context (the listener's log budget):
  // the first goes last.
  while (ios.size() > 1) ios.pop_back();

  if (result && !*result && !result->error().Is(ErrorKind::kCanceled)) {
    return log.Fatal(result->error().Text());
  }
  return 0;
}

}  // namespace

std::string UsageText() {
  return "velk-tunnel — VELK 隧道服务端\n"
         "\n"
         "用法：\n"
         "  velk-tunnel serve                             启动服务（环境变量 VELK_LISTEN、"
         "VELK_PASSWORD、VELK_CERT_DIR）\n"
         "  velk-tunnel gen-cert --cert-dir DIR --host H  生成自签名证书并打印指纹\n"
         "  velk-tunnel print-pin --cert-dir DIR          打印证书指纹\n"
         "  velk-tunnel gen-key                           生成一个连接密码\n"
         "  velk-tunnel version                           打印版本\n";
}

int RunCLI(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
           std::ostream& err) {
  if (args.empty()) {
    err << UsageText();
    return kExitUsage;
  }
  Logger log(err);
  const std::string& cmd = args[0];
  const std::string certDirDefault = envTrimmed(env, kEnvCertDir, kDefaultCertDir);

  if (cmd == "serve") {
    FlagSet fs("serve");
    fs.Add("listen", envTrimmed(env, kEnvListen, kDefaultListen), "监听地址");
    fs.Add("cert-dir", certDirDefault, "证书目录（cert.pem / key.pem）");
    fs.Add(std::string(kFlagMaxHandshakes), std::to_string(kDefaultMaxHandshakes),
           "同时未完成登录的连接上限，超出时断开最早的一个", true);
    fs.Add(std::string(kFlagMaxHandshakesPerIP), std::to_string(kDefaultMaxHandshakesPerSource),
           "每个来源地址（IPv6 按 /64）同时未完成登录的连接上限", true);
    if (auto rc = fs.Parse(args, 1, out, err)) return *rc;
    ServeLimits limits;
    for (auto [name, into] : {std::pair{kFlagMaxHandshakes, &limits.maxHandshakes},
                              std::pair{kFlagMaxHandshakesPerIP, &limits.maxHandshakesPerSource}}) {
      int64_t v = 0;
      ParseInt(fs.Get(std::string(name)), v);
      if (v < 1) {
        err << "invalid value " << Quote(fs.Get(std::string(name))) << " for flag -" << name
            << ": must be at least 1\n"
            << fs.Defaults();
        return kExitUsage;
      }
      *into = static_cast<size_t>(v);
    }
    // The password is used exactly as given: trimming would silently change it.
    const std::string psk = env ? env(std::string(kEnvPassword)) : std::string();
    return runServe(fs.Get("listen"), fs.Get("cert-dir"), psk, limits, log);
  }
  if (cmd == "gen-cert") {
    FlagSet fs("gen-cert");
    fs.Add("cert-dir", certDirDefault, "证书目录");
    fs.Add("host", "", "写进证书的主机名或 IP（多个用逗号分开）");
    fs.Add("years", std::to_string(kDefaultYears), "有效期（年）", true);
    if (auto rc = fs.Parse(args, 1, out, err)) return *rc;
    int64_t years = kDefaultYears;
    ParseInt(fs.Get("years"), years);
    auto pem = GenerateSelfSigned(std::chrono::system_clock::now(),
                                  ParseHostList(fs.Get("host")), static_cast<int>(years));
    if (!pem) return log.Fatal(pem.error().Text());
    if (auto st = WriteCertFiles(fs.Get("cert-dir"), *pem); !st) {
      return log.Fatal(st.error().Text());
    }
    auto pin = PinFromPEM(pem->cert);
    if (!pin) return log.Fatal(pin.error().Text());
    out << *pin << "\n";
    return 0;
  }
  if (cmd == "print-pin") {
    FlagSet fs("print-pin");
    fs.Add("cert-dir", certDirDefault, "证书目录");
    if (auto rc = fs.Parse(args, 1, out, err)) return *rc;
    // Only the certificate is needed for the pin; the key is not read.
    const std::string path = CertDirFile(fs.Get("cert-dir"), kCertFile);
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      return log.Fatal(Sprintf("读不到证书 %s：open %s: %s", path, path, std::strerror(errno)));
    }
    std::stringstream ss;
    ss << f.rdbuf();
    auto pin = PinFromPEM(ss.str());
    if (!pin) return log.Fatal(pin.error().Text());
    out << *pin << "\n";
    return 0;
  }
  if (cmd == "gen-key") {
    out << RandomKey(kGeneratedKeyLength) << "\n";
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    out << kServerName << " " << kServerVersion << "\n";
    return 0;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    out << UsageText();
    return 0;
  }
  err << UsageText();
  return kExitUsage;
}

}  // namespace velk::tunnel
