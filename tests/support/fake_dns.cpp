/*
 * A single background thread answers DNS queries on a loopback UDP socket, looking each name up in
 * rules that the test can change while it runs. serve() parses and counts a datagram, then drops
 * it, parks it or hands it to answer(), which parses it again and builds the packet. Release()
 * calls answer() from the caller's thread, so a held query is answered by the rules in force at
 * release. One mutex guards rules, counters and held queries, and nothing is sent under it. Query
 * names are lowered before the lookup while rule names are used as given, so register names in
 * lower case.
 */
#include "support/fake_dns.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <stdexcept>

namespace velk::test {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr size_t kHeader = 12;

struct Question {
  std::string name;  // lower case, dot separated
  uint16_t type = 0;
  size_t end = 0;  // offset just past the question
};

uint16_t get16(const std::string& b, size_t off) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[off]) << 8) | static_cast<uint8_t>(b[off + 1]));
}

void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xFF));
}

std::optional<Question> parse(const std::string& q) {
  if (q.size() < kHeader || get16(q, 4) != 1) return std::nullopt;
  Question out;
  size_t off = kHeader;
  while (off < q.size()) {
    const auto len = static_cast<uint8_t>(q[off++]);
    if (len == 0) break;
    // A plain label has at most 63 bytes; larger values mark compression pointers or reserved
    // forms, which are refused here.
    if (len > 63 || off + len > q.size()) return std::nullopt;
    if (!out.name.empty()) out.name += '.';
    for (size_t i = 0; i < len; ++i) {
      out.name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[off + i])));
    }
    off += len;
  }
  if (off + 4 > q.size()) return std::nullopt;
  out.type = get16(q, off);
  out.end = off + 4;
  return out;
}

}  // namespace

FakeDns::FakeDns() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in `sa` is zero, so the kernel picks a free one and getsockname reads it back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    throw std::runtime_error("fake dns: cannot bind 127.0.0.1:0");
  }
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeDns::~FakeDns() {
  // serve() wakes from poll at least every 20 ms and sees the flag. Joining before the close keeps
  // the thread off a closed descriptor.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string FakeDns::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeDns::Answer(const std::string& name, const std::string& ip) {
  std::lock_guard lk(mu_);
  char raw[16];
  if (::inet_pton(AF_INET, ip.c_str(), raw) == 1) {
    rules_[name].a.emplace_back(raw, 4);
  } else if (::inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
    rules_[name].aaaa.emplace_back(raw, 16);
  } else {
    throw std::invalid_argument("fake dns: bad address " + ip);
  }
}

void FakeDns::Rcode(const std::string& name, uint8_t rcode) {
  std::lock_guard lk(mu_);
  rules_[name].rcode = rcode;
}

void FakeDns::Silent(const std::string& name) {
  std::lock_guard lk(mu_);
  rules_[name].silent = true;
}

void FakeDns::Hold(const std::string& name) {
  std::lock_guard lk(mu_);
  rules_[name].hold = true;
}

void FakeDns::Release(const std::string& name) {
  std::vector<Held> held;
  {
    std::lock_guard lk(mu_);
    rules_[name].hold = false;
    // Taken out under the lock but answered after it, because answer() locks the same
    // non-recursive mutex.
    held.swap(held_[name]);
  }
  for (const auto& h : held) answer(h.query, h.from);
}

int FakeDns::Queries(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = queries_.find(name);
  return it == queries_.end() ? 0 : it->second;
}

void FakeDns::serve() {
  std::string buf(4096, '\0');
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::string query(buf.data(), static_cast<size_t>(n));
    auto q = parse(query);
    if (!q) continue;
    {
      std::lock_guard lk(mu_);
      // Counted before the silent and hold checks, so unanswered queries show up in Queries() too.
      ++queries_[q->name];
      auto it = rules_.find(q->name);
      if (it != rules_.end() && it->second.silent) continue;
      if (it != rules_.end() && it->second.hold) {
        held_[q->name].push_back(Held{query, from});
        continue;
      }
    }
    answer(query, from);
  }
}

void FakeDns::answer(const std::string& query, const sockaddr_in& from) {
  auto q = parse(query);
  if (!q) return;
  std::vector<std::string> records;
  int rcode = 3;  // NXDOMAIN
  {
    std::lock_guard lk(mu_);
    if (auto it = rules_.find(q->name); it != rules_.end()) {
      const Rule& r = it->second;
      // A name with a rule but no record of the asked type gets code 0 and an empty answer, not
      // NXDOMAIN.
      rcode = r.rcode >= 0 ? r.rcode : 0;
      if (r.rcode < 0 && q->type == kTypeA) records = r.a;
      if (r.rcode < 0 && q->type == kTypeAAAA) records = r.aaaa;
    }
  }
  // The flags that follow combine by OR: a query with RD set for an unknown name gives 0x8080 |
  // 0x0100 | 3 = 0x8183.
  std::string out = query.substr(0, 2);  // id
  // QR, the query's RD, RA, the response code.
  put16(out, static_cast<uint16_t>(0x8080 | (get16(query, 2) & 0x0100) | rcode));
  put16(out, 1);
  put16(out, static_cast<uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  out.append(query, kHeader, q->end - kHeader);
  for (const auto& rec : records) {
    // The top two bits mark a compression pointer and the rest is offset 12, where the echoed
    // question starts.
    put16(out, 0xC00C);  // the name in the question
    put16(out, q->type);
    put16(out, 1);  // IN
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, static_cast<uint16_t>(rec.size()));
    out += rec;
  }
  (void)::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

}  // namespace velk::test
