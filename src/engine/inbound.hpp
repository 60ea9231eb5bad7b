#pragma once
// The main local listener: SOCKS5 and HTTP proxy on one loopback port, plus the SOCKS5 UDP
// relay.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "common/iopool.hpp"
#include "common/netio.hpp"
#include "common/taskgroup.hpp"
#include "engine/session.hpp"
#include "platform/procinfo.hpp"

namespace velk::engine {

class Stats;

/// Handshake budget of a new client connection.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};
/// A UDP association ends after this long without a datagram from the client.
inline constexpr std::chrono::seconds kUDPIdle{60};

/// Descriptors kept free for the rest of the program (the UI, the engine's own dials) by default:
/// this many, or an eighth of the limit when that is smaller.
inline constexpr long kDefaultDescriptorReserve = 256;
/// UDP associations one client program may hold at once, and all clients together.
inline constexpr int kDefaultUDPPerClient = 256;
inline constexpr int kDefaultUDPTotal = 1024;

/// What the engine lets its clients take: whose connections it serves, how close to the
/// descriptor limit it lets them go, and how many UDP associations they may hold. Shared by the
/// manager, whose setters change it at any time, and its listeners; thread-safe.
class ClientPolicy : public std::enable_shared_from_this<ClientPolicy> {
 public:
  /// Connections of other users (root included) are refused unless this is on: the proxy
  /// routes by its own user's rules and pays with its own user's lines.
  void SetAllowOtherUsers(bool on) { allowOthers_.store(on); }
  bool AllowOtherUsers() const { return allowOthers_.load(); }
  /// Whether the owner of a client connection may use the proxy. The first refusal of each user
  /// is logged.
  bool Permit(const platform::Owner& owner, std::string_view dst);

  /// Descriptors left free below the limit; negative restores the default.
  void SetDescriptorReserve(long n) { reserve_.store(n); }
  /// Whether one more client connection may be served without eating into the reserve. Counts
  /// the open descriptors only when an estimate says they may be near the limit.
  bool AdmitDescriptors();

  /// Bounds on UDP associations per client program and in all; below 1 restores the default.
  void SetUDPLimits(int perClient, int total);
  /// One association's place, given back when it goes.
  class UDPSlot {
   public:
    UDPSlot(std::shared_ptr<ClientPolicy> p, uint32_t client)
        : p_(std::move(p)), client_(client) {}
    UDPSlot(UDPSlot&& o) noexcept : p_(std::move(o.p_)), client_(o.client_) {}
    UDPSlot& operator=(UDPSlot&& o) noexcept {
      if (this != &o) {
        release();
        p_ = std::move(o.p_);
        client_ = o.client_;
      }
      return *this;
    }
    ~UDPSlot() { release(); }

   private:
    void release() noexcept;
    std::shared_ptr<ClientPolicy> p_;
    uint32_t client_;
  };
  /// A place for a new association of the client program `pid` (0: unidentified clients, who
  /// share one allowance); none when a bound is reached.
  std::optional<UDPSlot> AcquireUDP(uint32_t pid);
  /// Associations held now.
  int UDPCount() const;

 private:
  std::atomic<bool> allowOthers_{false};
  std::mutex refusedMu_;
  std::set<uint32_t> refusedUIDs_;  // users whose refusal was logged

  std::atomic<long> reserve_{-1};
  std::mutex fdMu_;
  bool counted_ = false;
  long openAtCount_ = 0;     // descriptors open at the last count
  long admittedSince_ = 0;   // connections let in since
  std::chrono::steady_clock::time_point countedAt_, loggedAt_;

  mutable std::mutex udpMu_;
  int udpPerClient_ = kDefaultUDPPerClient;
  int udpTotal_ = kDefaultUDPTotal;
  int udpHeld_ = 0;
  std::unordered_map<uint32_t, int> udpByClient_;
  std::chrono::steady_clock::time_point udpLoggedAt_;
};

/// Buffered reads over a connection during a protocol handshake. Past the deadline the
/// connection's reads are expired and reads fail with "i/o timeout". One watchdog timer covers
/// the whole handshake; the reader must live on the connection's (single-threaded) executor.
class HandshakeReader {
 public:
  HandshakeReader(Conn& c, TimePoint deadline);
  ~HandshakeReader();
  HandshakeReader(const HandshakeReader&) = delete;
  HandshakeReader& operator=(const HandshakeReader&) = delete;
  /// Reads exactly n bytes.
  Task<Result<std::string>> ReadFull(size_t n);
  /// Reads at most `max` more bytes (at least one) and appends them to `out`.
  Task<Status> ReadSome(std::string& out, size_t max);
  /// Pushes back bytes already taken (they are read again first).
  void Unread(std::string_view bytes) { buf_.insert(pos_, bytes); }
  /// Bytes read from the connection but not consumed.
  std::string Leftover() const { return buf_.substr(pos_); }

 private:
  Task<Status> fill();
  Conn& c_;
  net::steady_timer watchdog_;
  // Shared with the watchdog's handler, which may run after the reader is gone.
  struct watch {
    bool alive = true;
    bool expired = false;
  };
  std::shared_ptr<watch> watch_;
  std::string buf_;
  size_t pos_ = 0;
};

/// What a protocol handshake yields.
struct Handshake {
  int cmd = 0;  // 1 TCP request, 3 UDP ASSOCIATE
  std::string dst;
  std::string prelude;
  std::function<Task<void>(bool ok)> reply;
};

/// SOCKS5 exchange on a reader whose first byte (0x05) is still unread.
Task<Result<Handshake>> socks5Exchange(Conn& c, HandshakeReader& r);
/// HTTP proxy exchange; `first` was already taken from the reader.
Task<Result<Handshake>> httpProxyAccept(Conn& c, HandshakeReader& r, char first);
/// The header rewrite of forwarded plain requests.
std::string closeAfterResponse(std::string_view header, std::string_view rest);

/// A plain (non-CONNECT) proxy request as its origin server receives it.
struct OriginRequest {
  std::string dst;     // "host:port", the URL's port or the scheme's default
  std::string header;  // request line and header lines, each ending in CR LF
};
/// Reads a plain request's header (request line and header lines, each ending in CR LF): the
/// target must be an absolute http or https URL; none otherwise. The header comes back with the
/// target in origin form and a Host line taken from the URL when the client sent none.
std::optional<OriginRequest> originRequest(std::string_view header);

class socks5Inbound final : public Inbound, public std::enable_shared_from_this<socks5Inbound> {
 public:
  /// Opens the listener on `addr` (checked with ValidateListenAddr), one acceptor per context of
  /// `io`, and starts accepting. A connection stays on the context that accepted it; its
  /// sessions go to `onSession` there. Every task it starts belongs to `run`. `resolve` and
  /// `stats` serve UDP associations.
  static Result<std::shared_ptr<socks5Inbound>> Open(IoPool& io, std::shared_ptr<TaskGroup> run,
                                                      std::string_view addr,
                                                      std::shared_ptr<platform::ProcessInfo> procs,
                                                      SessionHandler onSession, Resolver resolve,
                                                      Stats* stats,
                                                      std::shared_ptr<ClientPolicy> policy);
  ~socks5Inbound() override;

  Status Close() override;
  /// The bound address ("127.0.0.1:1081").
  std::string Addr() const { return addr_; }

 private:
  socks5Inbound(IoPool& io, std::shared_ptr<TaskGroup> run,
                std::shared_ptr<platform::ProcessInfo> procs);
  Task<void> acceptLoop(tcp::acceptor& ln);
  /// `peer`: the client's address as accept gave it.
  Task<void> handshake(tcp::socket s, tcp::endpoint peer);
  /// The protocol exchange and the owner: the session, or null once the connection is closed.
  Task<std::shared_ptr<Session>> exchange(tcp::socket s, const tcp::endpoint& peer, int& cmd);
  Task<void> udpRelay(std::shared_ptr<Conn> control, uint32_t pid, std::string process);

  IoPool& io_;
  // One per context, each used only on its own context's thread.
  std::vector<std::unique_ptr<tcp::acceptor>> lns_;
  std::string addr_;
  // The bound address, which every accepted connection has as its local one (the listener is
  // on one loopback address, never a wildcard).
  tcp::endpoint local_;
  std::shared_ptr<TaskGroup> run_;
  std::shared_ptr<platform::ProcessInfo> procs_;
  // Set before accepting starts, read-only afterwards.
  SessionHandler onSession_;
  Resolver resolve_;
  Stats* stats_ = nullptr;
  std::shared_ptr<ClientPolicy> policy_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
};

/// The owner of the client connection `rem` -> `loc` (as the client's socket has them), through
/// process identification off the io thread; {0, ""} when it cannot be found.
Task<platform::Owner> findOwner(platform::ProcessInfo& procs, tcp::endpoint rem,
                                tcp::endpoint loc);

/// Checks a listen address: host:port, port 0..65535, a loopback host.
Status ValidateListenAddr(std::string_view addr);
bool isLoopbackAddr(std::string_view addr);

}  // namespace velk::engine
