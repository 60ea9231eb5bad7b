#pragma once
// A DNS server on 127.0.0.1 (UDP) for resolver tests, served by a thread of its own. Names it
// was told about get their A/AAAA records, a chosen error code, no answer at all, or an
// answer held back until the test releases it; any other name is NXDOMAIN.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::test {

class FakeDns {
 public:
  FakeDns();
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  /// "127.0.0.1:port", the form SetDNSServers takes.
  std::string Addr() const;

  /// Adds an A (dotted) or AAAA record for `name`.
  void Answer(const std::string& name, const std::string& ip);
  /// Answers every query for `name` with this response code (2 SERVFAIL, 5 REFUSED…).
  void Rcode(const std::string& name, uint8_t rcode);
  /// Never answers `name`.
  void Silent(const std::string& name);
  /// Holds queries for `name` until Release, which answers them as if they had just come.
  void Hold(const std::string& name);
  void Release(const std::string& name);
  /// How many queries for `name` arrived.
  int Queries(const std::string& name) const;

 private:
  struct Rule {
    std::vector<std::string> a, aaaa;  // raw 4- and 16-byte addresses
    int rcode = -1;                    // -1: NOERROR with the records, or NXDOMAIN without
    bool silent = false;
    bool hold = false;
  };
  struct Held {
    std::string query;
    sockaddr_in from{};
  };
  void serve();
  void answer(const std::string& query, const sockaddr_in& from);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Rule> rules_;
  std::map<std::string, int> queries_;
  std::map<std::string, std::vector<Held>> held_;
  std::thread thread_;
};

}  // namespace velk::test
