#pragma once
// The browser bridge: the front end's files, the service methods and the events on a loopback
// HTTP listener, for running without a window. It is also the application's shell context:
// events fan out to the page's event streams, and the window's dialogs become uploads and
// downloads.
//
// Nobody but the page opened from the printed address gets in: a per-run token, which the page
// keeps in its own origin's storage and sends in a header with every request of the service
// interface, and Host, Origin and content type are checked so other pages and rebound names are
// refused. No cookie is set or read: cookies ignore ports, so any other server on this host
// would receive one. Connections that have not shown the token have a short deadline and a
// bound of their own, so they never take the page's room, and the slow methods run apart from
// the quick ones.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/headless.hpp"
#include "app/methods.hpp"
#include "bridge/assets.hpp"
#include "common/error.hpp"

namespace velk::bridge {

/// A JSON text of the 4 MiB import limit must fit even when every byte needs a two-character
/// escape (quotes, backslashes, line ends), plus room for the rest of the call.
inline constexpr size_t kBodyLimit = 2 * (size_t{4} << 20) + (size_t{64} << 10);

/// The request header that carries the token.
inline constexpr std::string_view kTokenHeader = "X-Velk-Token";

struct BridgeOptions {
  /// "HOST:PORT" on a loopback address; port 0 picks a free one.
  std::string listen = "127.0.0.1:0";
  /// Where "exports" and "uploads" live.
  std::filesystem::path dataDir;
  AssetProvider assets = BuiltinAssets();
  /// Method calls run on this many threads; at most `callQueue` more wait (503 beyond). The
  /// methods that wait on the network or on many lines (imports, validation, benchmarks,
  /// deployment, updates) have threads and a queue of their own, so they never hold up the rest.
  size_t workers = 4;
  size_t slowWorkers = 4;
  size_t callQueue = 64;
  /// Per event stream: events and bytes waiting to be written before the stream is dropped.
  size_t eventQueue = 256;
  size_t eventBytes = size_t{1} << 20;
  std::chrono::milliseconds keepAlive{15000};
  /// Empty: a fresh random token. Tests may fix one.
  std::string token;
};

/// Files dropped on the page, one stored path per call.
using DropHandler = std::function<void(const std::vector<std::string>& paths)>;

/// The headless program's shell: a bridge on `listen` serving `assets` and the application's
/// method table, with dropped files handed to the application.
app::HeadlessShellFactory BridgeShellFactory(std::string listen,
                                             AssetProvider assets = BuiltinAssets());

/// Whether `hostPort` is an address the bridge may listen on: a loopback literal or
/// "localhost", with a port. The error reads like what the command line reports.
Status CheckLoopbackListen(std::string_view hostPort);

class Bridge final : public app::HeadlessShell {
 public:
  /// Binds the listener and starts serving `table` on the bridge's own thread.
  static Result<std::unique_ptr<Bridge>> Start(app::MethodTable table, BridgeOptions opt);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  /// "127.0.0.1:PORT" or "[::1]:PORT".
  const std::string& Addr() const;
  /// "http://127.0.0.1:PORT/".
  std::string URL() const override;
  /// The address the page opens first: URL() with "?token=…".
  std::string TokenURL() const override;

  /// Where `POST /api/drop` delivers stored files; set before the page can drop anything.
  void SetDropHandler(DropHandler h);

  /// Closes the listener and every connection; calls not yet begun are refused. Events
  /// emitted afterwards go nowhere. Idempotent.
  void Close() override;
  /// Close, then waits for the calls that run and ends the bridge's threads. Idempotent.
  void Stop() override;

  // EventSink: from any thread, never blocking on a client.
  void Emit(std::string_view name, const Json& data) override;
  Result<std::string> SaveFileDialog(const app::FileDialog& d) override;
  Result<std::string> OpenFileDialog(const app::FileDialog& d) override;
  Status OpenFolder(const std::filesystem::path& dir) override;

  /// Event streams open now.
  size_t EventClients() const;
  /// Open connections that have not shown the token yet, and those that have.
  size_t PendingConnections() const;
  size_t TrustedConnections() const;

 private:
  struct Impl;
  explicit Bridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::bridge
