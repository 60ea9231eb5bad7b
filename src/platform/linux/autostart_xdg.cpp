/*
 * Writes, removes and checks a desktop entry that starts the program at login. Both public
 * operations work on one file path built from the environment's folder, and an empty folder makes
 * setting fail and checking answer false. Writing escapes the executable path in two layers;
 * checking parses the file, undoes those layers in reverse order and compares the result with the
 * running executable. The two directions must stay exact inverses, or an entry just written would
 * read as disabled.
 */
#include "platform/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "common/files.hpp"

namespace velk::platform {

namespace fs = std::filesystem;

namespace {

fs::path entryPath(const AutoStartEnv& env) {
  return env.dir / (std::string(kAutoStartName) + ".desktop");
}

// Inside a quoted Exec argument these four characters need a backslash; the backslash itself
// is then escaped once more as any string value's backslash.
std::string quoteExec(const std::string& path) {
  // First layer: quote the argument. For /opt/a$b, arg becomes "/opt/a\$b" with its quotes, and
  // the second loop doubles the backslash, giving "/opt/a\\$b". A backslash in the path ends up as
  // four.
  std::string arg = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c;
  }
  arg += '"';
  std::string out;
  for (char c : arg) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += v[i];
    }
  }
  return out;
}

// Undoes the first layer of quoteExec, after unescapeValue has undone the second; the caller has
// already removed the outer quotes.
std::string unquoteArg(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out += v[i];
  }
  return out;
}

struct entry {
  std::string exec;
  bool hidden = false;
};

// Returns nullopt only when the file cannot be opened; a file without an Exec key gives an empty
// exec. When a key is repeated, the last one wins.
std::optional<entry> readEntry(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  entry e;
  bool main = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Keys count only inside this group, so an Exec in another group of the file is ignored.
      main = line == "[Desktop Entry]";
      continue;
    }
    if (!main) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    size_t start = eq + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    const std::string value = unescapeValue(std::string_view(line).substr(start));
    if (key == "Exec") e.exec = value;
    if (key == "Hidden") e.hidden = value == "true";
  }
  return e;
}

}  // namespace

AutoStartEnv DefaultAutoStartEnv() {
  AutoStartEnv env;
  // A relative XDG_CONFIG_HOME is ignored and HOME is used; with neither usable, dir stays empty.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    env.dir = fs::path(x) / "autostart";
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    env.dir = fs::path(h) / ".config" / "autostart";
  }
  env.exe = []() -> Result<std::string> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail("executable path: " + ec.message());
    return p.string();
  };
  return env;
}

Status SetAutoStart(bool on, const AutoStartEnv& env) {
  if (env.dir.empty()) return Fail("autostart folder unknown: neither XDG_CONFIG_HOME nor HOME is set");
  const fs::path p = entryPath(env);
  std::error_code ec;
  if (!on) {
    // Removing a missing file returns false but leaves ec clear, so only real failures are
    // reported.
    if (!fs::remove(p, ec) && ec) return Fail("remove " + p.string() + ": " + ec.message());
    return {};
  }
  auto exe = env.exe();
  if (!exe) return Fail(exe.error());
  fs::create_directories(env.dir, ec);
  if (ec) return Fail("create " + env.dir.string() + ": " + ec.message());
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=" << kAutoStartName << "\n"
       << "Exec=" << quoteExec(*exe) << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomic(p.string(), text.str(), 0644);
}

bool AutoStartEnabled(const AutoStartEnv& env) {
  if (env.dir.empty()) return false;
  const auto e = readEntry(entryPath(env));
  if (!e || e->hidden) return false;
  std::string v = e->exec;
  auto exe = env.exe ? env.exe() : Result<std::string>(Fail("no executable"));
  if (!exe) return !v.empty();
  // The size check keeps a lone quote character from counting as a pair. An unquoted Exec is
  // compared without this unescaping.
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = unquoteArg(v.substr(1, v.size() - 2));
  return v == *exe;
}

}  // namespace velk::platform
