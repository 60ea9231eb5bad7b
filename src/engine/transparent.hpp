#pragma once
// Transparent TCP redirection: the redirect-context record, the component status report and the
// transparent listener that turns redirected connections into sessions.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/hostport.hpp"
#include "common/iopool.hpp"
#include "common/netio.hpp"
#include "common/taskgroup.hpp"
#include "engine/session.hpp"
#include "platform/procinfo.hpp"

namespace velk::engine {

/// Where redirected connections arrive: this address and [::1] on the same port.
inline constexpr std::string_view kTransparentListen = "127.0.0.1:1091";

/// A decoded redirect context: who opened the connection and where it was going.
struct RedirectContext {
  uint32_t PID = 0;
  uint8_t Protocol = 6;
  IP Addr;
  uint16_t Port = 0;
  /// "host:port", IPv6 in brackets, IPv4 dotted.
  std::string Dst() const;
};

/// Checks the "VKWR" record in the order of its refusals.
Result<RedirectContext> DecodeWFPRedirectContext(const Bytes& b);
/// The record the redirection layer would deliver for `c` (family from the address).
Bytes EncodeWFPRedirectContext(const RedirectContext& c);

/// The port of a "host:port" text; split and number errors unchanged.
Result<uint16_t> wfpListenPort(std::string_view addr);

/// State of the transparent-TCP component.
struct WFPDriverStatus {
  bool DriverFile = false;
  bool CatalogFile = false;
  bool InfFile = false;
  bool ControllerFile = false;
  bool ServicePresent = false;
  bool ServiceRunning = false;
  bool Available = false;
  std::string Message;
};
/// Fills Available and Message from the other fields.
void finishWFPStatus(WFPDriverStatus& s);
/// The status of this machine's component (without the application's fields).
WFPDriverStatus DetectVELKWFP();

/// The transparent listener: 127.0.0.1 and [::1] on one port. Each redirected connection whose
/// context decodes becomes a session (no reply, no prelude) handed to `onSession` on the
/// context it was moved to; any other connection is closed without a byte.
class transparentTCPInbound final : public Inbound,
                                    public std::enable_shared_from_this<transparentTCPInbound> {
 public:
  /// Reads a redirected connection's context record (the Linux inbound builds it from the
  /// original destination and the owner). Runs on the connection's io thread.
  using ContextQuery = std::function<Task<Result<Bytes>>(tcp::socket&)>;

  static Result<std::shared_ptr<transparentTCPInbound>> Open(
      IoPool& io, std::shared_ptr<TaskGroup> run, std::string_view addr,
      std::shared_ptr<platform::ProcessInfo> procs, SessionHandler onSession,
      ContextQuery query = {});
  ~transparentTCPInbound() override;

  Status Close() override;
  /// The IPv4 address actually bound ("127.0.0.1:1091").
  std::string Addr() const { return addr_; }

  /// The session for an accepted connection, or null once it is closed (a refused context).
  Task<std::shared_ptr<Session>> identify(tcp::socket s);

 private:
  transparentTCPInbound(IoPool& io, std::shared_ptr<TaskGroup> run,
                        std::shared_ptr<platform::ProcessInfo> procs);
  Task<void> acceptLoop(tcp::acceptor& ln);
  Task<void> serve(tcp::socket s);

  IoPool& io_;
  std::vector<std::unique_ptr<tcp::acceptor>> lns_;  // IPv4, IPv6; each on its own context
  std::string addr_;
  std::shared_ptr<TaskGroup> run_;
  std::shared_ptr<platform::ProcessInfo> procs_;
  SessionHandler onSession_;
  ContextQuery query_;
  std::once_flag closeOnce_;
  Status closed_;
  std::atomic<bool> closing_{false};
};

/// The Linux context query: the original destination (SO_ORIGINAL_DST) and its owner through
/// process identification, as a "VKWR" record.
transparentTCPInbound::ContextQuery linuxContextQuery(std::shared_ptr<platform::ProcessInfo> p);

}  // namespace velk::engine
