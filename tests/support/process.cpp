/*
 * Starts programs as child processes for the tests and gives them what they need around that: a
 * port to bind, a wait until they listen, a scratch folder and the output of shell commands. A
 * Subprocess is just a pid it owns, where -1 means there is nothing to signal or reap. Start
 * returns right after the fork, so a program that fails later shows up through Running,
 * WaitForPort or its log, not as an exception.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velk::test {

Subprocess Subprocess::Start(const std::vector<std::string>& argv, const std::string& logFile) {
  // Looked up before the fork, so a missing program is an exception here instead of an exit status
  // in the child. An empty argv throws from at(0).
  std::string exe = FindProgram(argv.at(0));
  if (exe.empty()) throw std::runtime_error("program not found: " + argv[0]);
  std::vector<char*> args;
  // The pointers lead into argv's own strings. The array is built before the fork, so the child
  // allocates nothing between fork and exec, which matters when other threads run.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int fd = ::open(logFile.empty() ? "/dev/null" : logFile.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::setpgid(0, 0);
    ::execv(exe.c_str(), args.data());
    ::_exit(127);
  }
  Subprocess p;
  p.pid_ = pid;
  return p;
}

Subprocess::Subprocess(Subprocess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
  if (this != &o) {
    Stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}
Subprocess::~Subprocess() { Stop(); }

// Asking also reaps: once the child has exited, waitpid collects it and pid_ becomes -1, so a
// later Stop cannot signal a pid the system has given to another process.
bool Subprocess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// Signals the group and then the pid itself, because the child may not have reached setpgid yet
// and then has no group of its own. It gets about a second, 100 rounds of 10 ms, before SIGKILL.
void Subprocess::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// A port that a program started later will bind itself. Taken below the kernel's ephemeral
// range: a port the kernel handed out for bind(0) would go to the next bind(0) or connect of
// any other test running at the same time, which then holds it when the program binds. Ports
// already handed out by this process are skipped; other processes pick at random.
uint16_t FreePort() {
  constexpr int kFirst = 10000;
  constexpr int kCount = 32768 - kFirst;
  static std::mutex mu;
  static std::set<uint16_t> given;
  static std::mt19937 pick(static_cast<uint32_t>(::getpid()) ^
                           static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::lock_guard lk(mu);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The range is 10000 to 32767: kCount is 22768, so the remainder is at most 22767.
    const auto port = static_cast<uint16_t>(kFirst + pick() % kCount);
    if (given.count(port) != 0) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // free on every address, as a ":port" listener needs
    a.sin_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!ok) continue;
    given.insert(port);
    return port;
  }
  throw std::runtime_error("FreePort: no free port below the ephemeral range");
}

// The probe is a real connection closed at once, so the server sees a client that sends nothing.
bool WaitForPort(uint16_t port, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (r == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}
void TempDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream(File(name), std::ios::binary) << content;
}

CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  // A command ended by a signal reports -1, the same as one that popen could not start.
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string CommandOutput(const std::string& cmd) {
  std::string out = RunCommand(cmd).out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string FindProgram(const std::string& name) {
  // A name with a slash is returned unchecked; if it does not exist, only the child's exit status
  // 127 tells.
  if (name.find('/') != std::string::npos) return name;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    pos = end + 1;
  }
  return "";
}

}  // namespace velk::test
