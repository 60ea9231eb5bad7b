#pragma once
// The update service client: the latest signed envelope of a channel, and a release package
// streamed to a writer with its size and hash checked. Calls block the calling thread (never an
// io thread of the engine): each runs its own event loop.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "release/manifest.hpp"
#include "release/pack.hpp"

namespace velk::release {

inline constexpr std::string_view kChannel = "stable";
/// The platform this build installs ("linux-amd64" or "linux-arm64").
std::string_view CurrentPlatform();
inline constexpr size_t kEnvelopeLimit = kMaxEnvelope;

/// The update service origin built into this program.
std::string DefaultBaseURL();
/// The release verification key built into this program.
std::string DefaultPublicKey();
/// Replaces it for the whole process; only a program's main does this, before anything runs
/// (builds made for the end-to-end test, whose key is generated with the build).
void SetDefaultPublicKey(std::string raw);
/// Hex digits of either case, surrounding white space ignored.
Result<std::string> DecodeHex(std::string_view text);

Status ValidBaseURL(std::string_view text);
bool isLoopbackHost(std::string_view host);

/// base + "/" + path, with one slash between them.
std::string URL(std::string_view base, std::string_view path);
std::string PackageURL(const Manifest& m, std::string_view base);
/// Empty when the manifest names no installer.
std::string InstallerURL(const Manifest& m, std::string_view base);

struct Fetched {
  std::string raw;  // the envelope exactly as received
  Manifest manifest;
};

class Client {
 public:
  std::string Base;
  std::string Channel{kChannel};
  std::string Platform{CurrentPlatform()};
  std::string Pub;
  std::string UserAgent;
  /// CA certificates (PEM) trusted besides the system's (tests with their own CA).
  std::string ExtraCAPem;
  /// Raised by the owner to abort whatever request runs (shutdown mid-download).
  std::shared_ptr<const std::atomic<bool>> Cancel;

  /// The latest envelope of the channel, verified, for the client's channel and platform.
  Result<Fetched> Fetch(const Context& ctx, std::string_view version) const;
  Result<Manifest> Latest(const Context& ctx, std::string_view version) const;
  /// Streams the package into `w`; progress gets (done, total).
  Status Download(const Context& ctx, const Manifest& m, Writer& w,
                  const std::function<void(int64_t, int64_t)>& progress = nullptr) const;

  /// GET Base + path: 404 is ErrNotPublished; the body is cut at `limit`.
  Result<std::string> get(const Context& ctx, std::string_view path, size_t limit) const;
};

Result<std::unique_ptr<Client>> NewClient(std::string_view base, std::string_view pub,
                                          std::string_view userAgent);

}  // namespace velk::release
