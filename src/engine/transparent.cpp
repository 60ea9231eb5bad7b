#include "engine/transparent.hpp"

#include <cstring>
#include <future>

#include "common/format.hpp"
#include "common/text.hpp"
#include "engine/inbound.hpp"
#include "platform/facility.hpp"
#include "platform/transparent.hpp"

namespace velk::engine {

namespace {

// Record layout: magic, version, family, protocol, flags, PID (LE), port (BE), address.
constexpr std::string_view kMagic = "VKWR";
// Four bytes of magic, four single-byte fields, four of PID and two of port make 14, so an IPv4
// record is exactly 18 bytes and an IPv6 one 30.
constexpr size_t kHeaderLen = 14;
constexpr size_t kV4Len = kHeaderLen + 4;
constexpr size_t kV6Len = kHeaderLen + 16;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kFamily4 = 4;
constexpr uint8_t kFamily6 = 6;
constexpr uint8_t kProtoTCP = 6;

constexpr std::string_view kErrBadMagic = "wfp redirect context: bad magic or truncated header";
constexpr std::string_view kErrUnsupported =
    "wfp redirect context: unsupported version, protocol or flags";
constexpr std::string_view kErrV4Len = "wfp redirect context: invalid IPv4 length";
constexpr std::string_view kErrV6Len = "wfp redirect context: invalid IPv6 length";
constexpr std::string_view kErrFamily = "wfp redirect context: invalid address family";
constexpr std::string_view kErrInvalid = "wfp redirect context: invalid PID or destination";

constexpr std::string_view kErrListen4 = "listen for IPv4 WFP redirects at %s: %w";
constexpr std::string_view kErrListen6 = "listen for IPv6 WFP redirects at [::1]:%s: %w";

bool isMulticast(const IP& ip) {
  // The mask keeps the top four bits, so first bytes 224 to 239 match: 239 is 0xEF and gives 0xE0.
  if (ip.Is4()) return (ip.V4()[0] & 0xF0) == 0xE0;
  return ip.V16()[0] == 0xFF;
}

net::ip::address toAddress(const IP& ip) {
  if (ip.Is4()) return net::ip::address_v4(ip.V4());
  net::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip.V16().data(), b.size());
  return net::ip::address_v6(b);
}

}  // namespace

std::string RedirectContext::Dst() const { return JoinHostPort(Addr.String(), std::to_string(Port)); }

Result<RedirectContext> DecodeWFPRedirectContext(const Bytes& b) {
  // The length is tested first, which keeps the comparison and the fixed offsets up to b[13]
  // inside the buffer.
  if (b.size() < kHeaderLen || std::memcmp(b.data(), kMagic.data(), kMagic.size()) != 0) {
    return Fail(std::string(kErrBadMagic));
  }
  if (b[4] != kVersion || b[6] != kProtoTCP || b[7] != 0) return Fail(std::string(kErrUnsupported));
  RedirectContext c;
  switch (b[5]) {
    case kFamily4: {
      // The length must match exactly, so trailing bytes are refused as well as a short address.
      if (b.size() != kV4Len) return Fail(std::string(kErrV4Len));
      std::array<uint8_t, 4> a{};
      std::memcpy(a.data(), b.data() + kHeaderLen, a.size());
      c.Addr = IP::FromV4(a);
      break;
    }
    case kFamily6: {
      if (b.size() != kV6Len) return Fail(std::string(kErrV6Len));
      std::array<uint8_t, 16> a{};
      std::memcpy(a.data(), b.data() + kHeaderLen, a.size());
      c.Addr = IP::FromV6(a);
      break;
    }
    default:
      return Fail(std::string(kErrFamily));
  }
  // Assembling single bytes makes the result independent of the host's byte order: 39 05 00 00 in
  // hex is PID 1337, and the port bytes 01 BB give 443.
  c.PID = uint32_t(b[8]) | uint32_t(b[9]) << 8 | uint32_t(b[10]) << 16 | uint32_t(b[11]) << 24;
  c.Port = static_cast<uint16_t>(b[12] << 8 | b[13]);
  c.Protocol = kProtoTCP;
  // A well-formed record is still refused when it names no process or a destination that a TCP
  // connection cannot have.
  if (c.PID == 0 || c.Port == 0 || c.Addr.IsUnspecified() || isMulticast(c.Addr)) {
    return Fail(std::string(kErrInvalid));
  }
  return c;
}

Bytes EncodeWFPRedirectContext(const RedirectContext& c) {
  Bytes b(kMagic.begin(), kMagic.end());
  // The address alone decides the family byte and the record length, while the protocol is written
  // as given even though the decoder accepts only TCP.
  const bool v4 = c.Addr.Is4();
  b.push_back(kVersion);
  b.push_back(v4 ? kFamily4 : kFamily6);
  b.push_back(c.Protocol);
  b.push_back(0);
  // Shifts of 0, 8, 16 and 24 emit the low byte first, as the decoder expects; the port goes out
  // high byte first.
  for (int shift = 0; shift < 32; shift += 8) b.push_back(static_cast<uint8_t>(c.PID >> shift));
  b.push_back(static_cast<uint8_t>(c.Port >> 8));
  b.push_back(static_cast<uint8_t>(c.Port));
  if (v4) {
    const auto a = c.Addr.V4();
    b.insert(b.end(), a.begin(), a.end());
  } else {
    b.insert(b.end(), c.Addr.V16().begin(), c.Addr.V16().end());
  }
  return b;
}

Result<uint16_t> wfpListenPort(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  int64_t port = 0;
  // The range is checked before the narrowing cast, where 65536 would turn into 0. Port 0 itself
  // is accepted and lets Open take a port chosen by the system.
  if (!ParseInt(hp->port, port) || port < 0 || port > 65535) {
    return Fail(Errorf("strconv.Atoi: parsing %q: invalid syntax", hp->port));
  }
  return static_cast<uint16_t>(port);
}

void finishWFPStatus(WFPDriverStatus& s) {
  // The texts name this platform's own filter and controller.
  const platform::FacilityWords& w = platform::Facility();
  s.Available = s.DriverFile && s.CatalogFile && s.InfFile && s.ControllerFile;
  if (!s.DriverFile) {
    s.Message = w.filterMissing;
  } else if (!s.ControllerFile) {
    s.Message = w.controllerMissing;
  } else if (!s.CatalogFile || !s.InfFile) {
    s.Message = w.packageMissing;
  } else if (!s.ServicePresent) {
    s.Message = w.serviceAbsent;
  } else if (!s.ServiceRunning) {
    s.Message = w.serviceStopped;
  } else {
    s.Message = w.serviceRunning;
  }
}

WFPDriverStatus DetectVELKWFP() {
  const platform::RedirectComponents c = platform::ProbeRedirectComponents();
  WFPDriverStatus s;
  // The packet filter is the kernel's, driven by the nft program: there is no driver package to
  // sign, and nothing to start beyond the kernel's own interface.
  s.DriverFile = c.packetFilter;
  s.CatalogFile = true;
  s.InfFile = true;
  s.ControllerFile = c.controller;
  // One probe result feeds both service fields, so this path reports the service as absent or
  // running, not as present but stopped.
  s.ServicePresent = c.kernelFilter;
  s.ServiceRunning = c.kernelFilter;
  finishWFPStatus(s);
  return s;
}

transparentTCPInbound::transparentTCPInbound(IoPool& io, std::shared_ptr<TaskGroup> run,
                                             std::shared_ptr<platform::ProcessInfo> procs)
    : io_(io), run_(std::move(run)), procs_(std::move(procs)) {}

transparentTCPInbound::~transparentTCPInbound() = default;

Result<std::shared_ptr<transparentTCPInbound>> transparentTCPInbound::Open(
    IoPool& io, std::shared_ptr<TaskGroup> run, std::string_view addr,
    std::shared_ptr<platform::ProcessInfo> procs, SessionHandler onSession, ContextQuery query) {
  if (auto st = ValidateListenAddr(addr); !st) return Fail(st.error());
  auto port = wfpListenPort(addr);
  if (!port) return Fail(port.error());
  // The constructor is private, which rules out make_shared. Shared ownership is required because
  // the coroutines call shared_from_this.
  std::shared_ptr<transparentTCPInbound> in(
      new transparentTCPInbound(io, std::move(run), std::move(procs)));
  in->onSession_ = std::move(onSession);
  // The procs argument has been moved from by now, so the default query takes its reference from
  // the member.
  in->query_ = query ? std::move(query) : linuxContextQuery(in->procs_);

  // Each step runs only if the one before succeeded, so the returned code is that of the first
  // failure. The acceptor is stored either way, in the order IPv4, IPv6.
  auto listen = [&](net::io_context& ctx, const tcp::endpoint& ep) {
    auto ln = std::make_unique<tcp::acceptor>(ctx.get_executor());
    boost::system::error_code ec;
    ln->open(ep.protocol(), ec);
    if (!ec) ln->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) ln->set_option(net::ip::v6_only(true), ec);
    if (!ec) ln->bind(ep, ec);
    if (!ec) ln->listen(net::socket_base::max_listen_connections, ec);
    in->lns_.push_back(std::move(ln));
    return ec;
  };
  if (auto ec = listen(io.At(0), tcp::endpoint(net::ip::address_v4::loopback(), *port))) {
    return Fail(Errorf(kErrListen4, addr, Error::FromCode(ec)));
  }
  // A port of 0 takes the one the system chose for IPv4 for IPv6 too.
  const uint16_t bound = in->lns_[0]->local_endpoint().port();
  in->addr_ = "127.0.0.1:" + std::to_string(bound);
  // The modulo puts the IPv6 listener on the second context, or on the first again when the pool
  // has just one.
  if (auto ec = listen(io.At(1 % io.Size()),
                       tcp::endpoint(net::ip::address_v6::loopback(), bound))) {
    boost::system::error_code ignored;
    in->lns_[0]->close(ignored);
    return Fail(Errorf(kErrListen6, std::to_string(bound), Error::FromCode(ec)));
  }
  // Accepting starts only once both addresses are bound, so a failed IPv6 bind leaves no loop
  // running.
  for (auto& ln : in->lns_) {
    if (!in->run_->Spawn(ln->get_executor(), in->acceptLoop(*ln), "transparent accept")) {
      return Fail("engine stopping");
    }
  }
  return in;
}

Task<void> transparentTCPInbound::acceptLoop(tcp::acceptor& ln) {
  // This reference keeps the inbound, and with it the acceptor passed by reference, alive while
  // the loop is suspended.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, s] = co_await ln.async_accept(kAwait);
    if (ec) {
      // A closed listener ends the loop. Other accept errors, such as running out of descriptors,
      // may pass, and the 50 ms pause keeps them from spinning the thread.
      if (ec == net::error::operation_aborted || !ln.is_open() || closing_) co_return;
      net::steady_timer t(ln.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(kAwait);
      continue;
    }
    // Both listeners feed every context: a connection moves once, before anything is pending.
    auto& ctx = io_.Next();
    boost::system::error_code mec;
    // The protocol has to be read before the release, which leaves the socket without a
    // descriptor; assign needs it to tell IPv4 from IPv6.
    const auto proto = s.local_endpoint(mec).protocol();
    if (!mec) {
      // From here until assign succeeds the descriptor belongs to this function, which is why a
      // failed assign closes it by hand.
      const int fd = s.release(mec);
      if (!mec) {
        tcp::socket moved(ctx.get_executor());
        moved.assign(proto, fd, mec);
        if (mec) {
          ::close(fd);
          continue;
        }
        run_->Spawn(ctx.get_executor(), serve(std::move(moved)), "transparent session");
        continue;
      }
    }
    // Reached when the endpoint could not be read or the release failed: the session then runs on
    // the listener's own context.
    run_->Spawn(ln.get_executor(), serve(std::move(s)), "transparent session");
  }
}

Task<void> transparentTCPInbound::serve(tcp::socket s) {
  auto self = shared_from_this();
  auto sess = co_await identify(std::move(s));
  if (!sess) co_return;
  // Identification suspends, so shutdown may have begun since the accept; the session is then
  // closed instead of handed over.
  if (closing_ || run_->Cancelled()) {
    sess->Client->Close();
    co_return;
  }
  co_await onSession_(std::move(sess));
}

Task<std::shared_ptr<Session>> transparentTCPInbound::identify(tcp::socket s) {
  // The query only borrows the socket, so it is still owned here and can be closed if the record
  // is missing or refused.
  auto raw = co_await query_(s);
  if (!raw) {
    boost::system::error_code ec;
    s.close(ec);
    co_return nullptr;
  }
  auto ctx = DecodeWFPRedirectContext(*raw);
  if (!ctx) {
    boost::system::error_code ec;
    s.close(ec);
    co_return nullptr;
  }
  auto sess = std::make_shared<Session>();
  sess->PID = ctx->PID;
  std::string name = procs_ ? procs_->processNameOf(ctx->PID) : std::string();
  sess->Process = name.empty() ? "unknown" : std::move(name);
  sess->Dst = ctx->Dst();
  // Only the redirected connection's own identity travels with it: the dialler marks the
  // session's outbound socket with it, and nothing ever reads it back.
  sess->RedirectRecords = std::move(*raw);
  sess->Client = std::make_shared<TcpConn>(std::move(s));
  co_return sess;
}

Status transparentTCPInbound::Close() {
  // Concurrent callers block until the first has finished, and later calls do nothing but return
  // the same status.
  std::call_once(closeOnce_, [&] {
    // Set before the acceptors close, so a loop woken by the close already sees it.
    closing_ = true;
    // Each acceptor is closed on its own thread, where its accept is pending.
    std::vector<std::promise<void>> done(lns_.size());
    for (size_t i = 0; i < lns_.size(); ++i) {
      tcp::acceptor& ln = *lns_[i];
      // The promises are captured by reference from this stack frame; the wait at the end keeps
      // them alive until each close has run.
      auto doClose = [&ln, &done, i, self = shared_from_this()] {
        boost::system::error_code ec;
        ln.close(ec);
        done[i].set_value();
      };
      auto& ctx = net::query(ln.get_executor(), net::execution::context);
      // On the acceptor's own thread the close runs inline, since posting it and then waiting
      // would block the thread that has to run it.
      if (io_.Current() == &ctx) {
        doClose();
      } else {
        net::post(ln.get_executor(), doClose);
      }
    }
    for (auto& d : done) d.get_future().wait();
  });
  return closed_;
}

// The returned lambda is a coroutine that reads its capture from the closure, so the function
// object must outlive the call. For accepted connections serve ensures this by holding the inbound
// that stores it.
transparentTCPInbound::ContextQuery linuxContextQuery(std::shared_ptr<platform::ProcessInfo> p) {
  return [procs = std::move(p)](tcp::socket& s) -> Task<Result<Bytes>> {
    boost::system::error_code e1, e2;
    const tcp::endpoint rem = s.remote_endpoint(e1);
    const tcp::endpoint loc = s.local_endpoint(e2);
    if (e1 || e2) co_return Fail(Error::FromCode(e1 ? e1 : e2));
    // A connection that reached the listener without being redirected has no original
    // destination and is refused here.
    auto orig = platform::OriginalDestination(s.native_handle(), loc.address().is_v6());
    if (!orig) co_return Fail(orig.error());
    // The client's socket still has the destination it asked for: look it up by that pair.
    const tcp::endpoint asked(toAddress(orig->first), orig->second);
    platform::Owner owner;
    if (procs) owner = co_await findOwner(*procs, rem, asked);
    RedirectContext c;
    // A PID of 0 is not an error here: the record is still encoded, and the decoder's refusal then
    // closes the connection.
    c.PID = owner.pid;
    c.Addr = orig->first;
    c.Port = orig->second;
    co_return EncodeWFPRedirectContext(c);
  };
}

}  // namespace velk::engine
