#include "app/headless.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "app/applog.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/manager.hpp"

namespace velk::app {

namespace fs = std::filesystem;

fs::path dataDir() {
  fs::path dir;
  if (const char* v = std::getenv("VELK_DATA_DIR"); v != nullptr && *v != '\0') {
    dir = v;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    dir = fs::path(x) / "VELK加速器";
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    dir = fs::path(h) / ".config" / "VELK加速器";
  } else {
    dir = fs::current_path();
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

namespace {

template <class T>
bool getAs(const Json& doc, std::string_view key, T& out) {
  const Json* v = FindMember(doc, key);
  if (v == nullptr || v->is_null()) return false;
  try {
    out = v->get<T>();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

bool applyConfigFile(engine::Manager& m, const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  auto doc = ParseJSON(ss.str());
  if (!doc || !doc->is_object()) {
    Log("info", "config.json is not a JSON object; using defaults");
    return false;
  }
  std::string s;
  if (getAs(*doc, "listen", s)) (void)m.SetListen(s);
  if (getAs(*doc, "probe", s) && !TrimSpace(s).empty()) (void)m.SetProbe(s);
  if (const Json* lines = FindMember(*doc, "lines"); lines != nullptr && lines->is_array()) {
    for (const auto& l : *lines) {
      if (l.is_string()) (void)m.AddLineText(l.get<std::string>());
    }
  }
  if (const Json* rules = FindMember(*doc, "rules"); rules != nullptr && rules->is_object()) {
    for (auto it = rules->begin(); it != rules->end(); ++it) {
      if (it.value().is_string()) (void)m.SetRule(it.key(), it.value().get<std::string>());
    }
  }
  int64_t def = 0;
  if (getAs(*doc, "default_line", def) && def > 0) m.GetPool().SetDefault(def);
  bool b = false;
  if (getAs(*doc, "concurrent", b)) m.SetConcurrent(b);
  int64_t global = 0;
  getAs(*doc, "rate_global", global);
  std::map<std::string, int64_t> perProc;
  std::map<int64_t, int64_t> perLine;
  if (const Json* rp = FindMember(*doc, "rate_proc"); rp != nullptr && rp->is_object()) {
    for (auto it = rp->begin(); it != rp->end(); ++it) {
      if (it.value().is_number_integer()) perProc[it.key()] = it.value().get<int64_t>();
    }
  }
  if (const Json* rl = FindMember(*doc, "rate_line"); rl != nullptr && rl->is_object()) {
    for (auto it = rl->begin(); it != rl->end(); ++it) {
      int64_t id = 0;
      if (ParseInt(it.key(), id) && it.value().is_number_integer()) {
        perLine[id] = it.value().get<int64_t>();
      }
    }
  }
  m.GetStats().Limiter.Set(global, perProc, perLine);
  bool autoStart = false;
  getAs(*doc, "auto_start", autoStart);
  return autoStart;
}

int RunHeadless(const std::vector<std::string>&) {
  const fs::path dir = dataDir();
  auto sink = std::make_shared<AppLogSink>(dir);
  SetLogSink(sink);

  engine::Manager m("", "", false);
  applyConfigFile(m, dir / "config.json");
  if (auto st = m.Start(); !st) {
    Log("info", "start failed: " + st.error().Text());
    std::cerr << "velk: " << st.error().Text() << "\n";
    sink->Flush();
    SetLogSink(nullptr);
    return 1;
  }
  Log("info", "acceleration started on " + m.BoundAddr());
  std::cerr << "velk: listening on " << m.BoundAddr() << " (data folder " << dir.string()
            << ")\n";

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // The signals are blocked in main() before any thread starts, so sigwait sees them here.
  sigwait(&set, &sig);

  (void)m.Stop();
  Log("info", "acceleration stopped");
  sink->Flush();
  SetLogSink(nullptr);
  return 0;
}

}  // namespace velk::app
