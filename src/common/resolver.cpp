#include "common/resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/hostport.hpp"
#include "common/text.hpp"

namespace velk {
namespace {

using Addrs = std::vector<net::ip::address>;
using Strand = net::strand<net::any_io_executor>;

// Longest name DNS can carry (253 characters plus an optional final dot).
constexpr size_t kMaxName = 254;

std::mutex gServersMu;
std::string gServers = [] {
  const char* v = std::getenv("VELK_DNS_SERVERS");
  return std::string(v != nullptr ? v : "");
}();

std::string servers() {
  std::lock_guard lk(gServersMu);
  return gServers;
}

void libraryInit() {
  // Only Windows needs it, but the library asks for it once before any channel.
  static const int done = ares_library_init(ARES_LIB_INIT_ALL);
  (void)done;
}

struct ChannelFree {
  void operator()(ares_channeldata* c) const { ares_destroy(c); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelFree>;

struct AddrinfoFree {
  void operator()(ares_addrinfo* a) const { ares_freeaddrinfo(a); }
};

// RFC 6761: these names are the machine itself and are never asked of DNS.
bool isLocalhost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kLocal = "localhost";
  if (host.size() < kLocal.size()) return false;
  const auto tail = host.substr(host.size() - kLocal.size());
  if (!EqualFoldASCII(tail, kLocal)) return false;
  return host.size() == kLocal.size() || host[host.size() - kLocal.size() - 1] == '.';
}

// The texts the system resolver's failures already had (Error::FromCode), so callers and the
// friendly-error table see no difference.
Error lookupError(int status) {
  switch (status) {
    case ARES_ETIMEOUT:
      return Error("i/o timeout", ErrorKind::kTimeout);
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return Error("operation was canceled", ErrorKind::kCanceled);
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_EFORMERR:
    case ARES_EBADRESP:
    case ARES_ECONNREFUSED:
    case ARES_EBADFAMILY:
      return Error("no such host", ErrorKind::kNoSuchHost);
    default:
      return Error(ares_strerror(status));
  }
}

Result<Addrs> addresses(int status, const ares_addrinfo* res) {
  if (status != ARES_SUCCESS) return Fail(lookupError(status));
  Addrs out;
  for (auto* n = res != nullptr ? res->nodes : nullptr; n != nullptr; n = n->ai_next) {
    net::ip::address a;
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa{};
      std::memcpy(&sa, n->ai_addr, sizeof sa);
      net::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa.sin_addr, b.size());
      a = net::ip::address_v4(b);
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa{};
      std::memcpy(&sa, n->ai_addr, sizeof sa);
      net::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa.sin6_addr, b.size());
      a = net::ip::address_v6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  if (out.empty()) return Fail(lookupError(ARES_ENODATA));
  return out;
}

// One socket c-ares asked us to watch. c-ares owns the descriptor and closes it itself.
struct Watch {
  explicit Watch(const Strand& s) : d(s) {}
  ~Watch() { Close(); }
  // Stops watching before c-ares closes the socket; pending waits end as aborted.
  void Close() {
    closed = true;
    (void)d.release();
  }
  net::posix::stream_descriptor d;
  bool wantRead = false;
  bool wantWrite = false;
  bool readArmed = false;
  bool writeArmed = false;
  bool closed = false;
};

// One lookup on a channel of its own. A channel per lookup keeps lookups apart: nothing is
// shared between threads, a stuck name holds only its own channel, and ending a lookup is
// destroying its channel. It costs a read of resolv.conf and a socket per lookup, small
// beside the connection it is for.
//
// Everything after Start runs on a private strand, so the caller may be on any executor; the
// result is delivered through the caller's handler executor.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  using Handler = net::any_completion_handler<void(Result<Addrs>)>;

  explicit Lookup(const net::any_io_executor& ex)
      : strand_(net::make_strand(ex)), retry_(strand_), deadline_(strand_) {}

  // `hex`: the executor the handler is to run on.
  void Start(std::string host, std::optional<TimePoint> deadline, Handler h,
             net::any_io_executor hex) {
    handler_.swap(h);  // Boost 1.81's move assignment recurses forever
    handlerEx_ = std::move(hex);
    auto slot = net::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.assign([w = weak_from_this(), s = strand_](net::cancellation_type t) {
        if (t == net::cancellation_type::none) return;
        net::post(s, [w] {
          if (auto self = w.lock()) self->finish(Fail("operation was canceled", ErrorKind::kCanceled));
        });
      });
    }
    net::post(strand_, [self = shared_from_this(), host = std::move(host), deadline]() mutable {
      self->begin(std::move(host), deadline);
    });
  }

 private:
  void begin(std::string host, std::optional<TimePoint> deadline) {
    if (finished_) return;  // cancelled before it began
    if (deadline) {
      if (SteadyClock::now() >= *deadline) return finish(Fail(lookupError(ARES_ETIMEOUT)));
      deadline_.expires_at(*deadline);
      deadline_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->finish(Fail(lookupError(ARES_ETIMEOUT)));
      });
    }
    localhost_ = isLocalhost(host);
    libraryInit();
    ares_options o{};
    o.sock_state_cb = &Lookup::onSockState;
    o.sock_state_cb_data = this;
    // Hosts file first, then DNS, whatever nsswitch.conf says; localhost names only the file.
    std::string lookups = localhost_ ? "f" : "fb";
    o.lookups = lookups.data();
    ares_channel c = nullptr;
    int st = ares_init_options(&c, &o, ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
    if (st != ARES_SUCCESS) return finish(Fail(Error(ares_strerror(st))));
    ch_.reset(c);
    if (auto list = servers(); !list.empty()) {
      st = ares_set_servers_ports_csv(c, list.c_str());
      if (st != ARES_SUCCESS) return finish(Fail(Error(ares_strerror(st))));
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one node per address, not one per socket type
    ares_getaddrinfo(c, host.c_str(), nullptr, &hints, &Lookup::onResult, this);
    pump();
  }

  // c-ares calls: the socket `fd` wants watching for reading/writing, or (0, 0) is closing.
  static void onSockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Lookup*>(data);
    if (readable == 0 && writable == 0) {
      if (auto it = self->watches_.find(fd); it != self->watches_.end()) {
        it->second->Close();
        self->watches_.erase(it);
      }
      return;
    }
    auto& w = self->watches_[fd];
    if (!w) {
      w = std::make_shared<Watch>(self->strand_);
      boost::system::error_code ec;
      w->d.assign(fd, ec);
      if (ec) {
        self->failed_ = Error::FromCode(ec);
        w->Close();
        return;
      }
    }
    w->wantRead = readable != 0;
    w->wantWrite = writable != 0;
  }

  static void onResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    std::unique_ptr<ares_addrinfo, AddrinfoFree> owned(res);
    auto* self = static_cast<Lookup*>(arg);
    if (self->finished_) return;  // the channel is being destroyed
    if (status != ARES_SUCCESS && self->localhost_ && status != ARES_ECANCELLED &&
        status != ARES_EDESTRUCTION) {
      self->result_ = Addrs{net::ip::address_v4::loopback(), net::ip::address_v6::loopback()};
      return;
    }
    self->result_ = addresses(status, res);
  }

  // After every call into c-ares: deliver a result, or watch what c-ares now waits for.
  void pump() {
    if (finished_) return;
    if (result_) return finish(std::move(*result_));
    if (failed_) return finish(Fail(std::move(*failed_)));
    for (auto& [fd, w] : watches_) arm(w, fd);
    timeval buf{};
    if (const timeval* tv = ares_timeout(ch_.get(), nullptr, &buf)) {
      retry_.expires_after(std::chrono::seconds(tv->tv_sec) +
                           std::chrono::microseconds(tv->tv_usec));
      retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      });
    }
  }

  void arm(const std::shared_ptr<Watch>& w, ares_socket_t fd) {
    if (w->closed) return;
    if (w->wantRead) armOne(w, fd, &Watch::readArmed, true);
    if (w->wantWrite) armOne(w, fd, &Watch::writeArmed, false);
  }

  // One wait per direction at a time; c-ares is told which direction became ready.
  void armOne(const std::shared_ptr<Watch>& w, ares_socket_t fd, bool Watch::*armed, bool read) {
    if (w.get()->*armed) return;
    w.get()->*armed = true;
    w->d.async_wait(read ? net::posix::descriptor_base::wait_read
                         : net::posix::descriptor_base::wait_write,
                    [self = shared_from_this(), w, fd, armed, read](boost::system::error_code ec) {
                      w.get()->*armed = false;
                      if (ec || w->closed) return;
                      if (read) {
                        self->process(fd, ARES_SOCKET_BAD);
                      } else {
                        self->process(ARES_SOCKET_BAD, fd);
                      }
                    });
  }

  void process(ares_socket_t readFd, ares_socket_t writeFd) {
    if (finished_) return;
    ares_process_fd(ch_.get(), readFd, writeFd);
    pump();
  }

  void finish(Result<Addrs> r) {
    if (finished_) return;
    finished_ = true;
    retry_.cancel();
    deadline_.cancel();
    // Ends the queries without waiting for any server; their callbacks see finished_.
    ch_.reset();
    for (auto& [fd, w] : watches_) w->Close();
    watches_.clear();
    if (!handler_) return;
    // Posted, not dispatched: the caller must not resume inside a c-ares callback chain.
    net::post(handlerEx_, [h = std::move(handler_), r = std::move(r)]() mutable {
      std::move(h)(std::move(r));
    });
  }

  Strand strand_;
  net::steady_timer retry_;     // c-ares's own retransmission timeouts
  net::steady_timer deadline_;  // the caller's deadline
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  Handler handler_;
  net::any_io_executor handlerEx_;
  std::optional<Result<Addrs>> result_;
  std::optional<Error> failed_;
  bool localhost_ = false;
  bool finished_ = false;
  Channel ch_;  // last: destroyed first, while the callbacks' state is still alive
};

net::ip::address toAddress(const IP& ip) {
  if (ip.Is4()) return net::ip::address_v4(ip.V4());
  net::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip.V16().data(), b.size());
  return net::ip::address_v6(b);
}

}  // namespace

Task<Result<Addrs>> LookupIP(std::string host, std::optional<TimePoint> deadline) {
  if (auto ip = IP::Parse(host)) co_return Addrs{toAddress(*ip)};
  if (host.empty() || host.size() > kMaxName) co_return Fail(lookupError(ARES_ENOTFOUND));
  auto ex = co_await net::this_coro::executor;
  auto op = std::make_shared<Lookup>(ex);
  auto init = [op, ex, h = std::move(host), deadline](auto handler) mutable {
    net::any_io_executor hex = net::get_associated_executor(handler, ex);
    op->Start(std::move(h), deadline, std::move(handler), std::move(hex));
  };
  // Named, not a temporary of the co_await: GCC 12 would destroy its captures twice.
  auto lookup = net::async_initiate<decltype(net::use_awaitable), void(Result<Addrs>)>(
      std::move(init), net::use_awaitable);
  co_return co_await std::move(lookup);
}

Status SetDNSServers(std::string_view list) {
  const std::string s(list);
  if (!s.empty()) {
    libraryInit();
    ares_channel c = nullptr;
    ares_options o{};
    if (ares_init_options(&c, &o, 0) != ARES_SUCCESS) return Fail("invalid DNS servers");
    Channel ch(c);
    if (ares_set_servers_ports_csv(c, s.c_str()) != ARES_SUCCESS) {
      return Fail("invalid DNS servers \"" + s + "\"");
    }
  }
  std::lock_guard lk(gServersMu);
  gServers = s;
  return {};
}

}  // namespace velk
