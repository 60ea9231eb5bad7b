#pragma once
// Proving lines end to end: validation through the probe URL, latency probes and benchmarks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/netio.hpp"

namespace velk::engine {

class Line;

/// The result of one validation run.
struct ValidateOutcome {
  int OK = 0;
  int Failed = 0;
  int Demoted = 0;
  bool ProbeSuspect = false;

  Json ToJSON() const {
    Json j = Json::object();
    j["ok"] = OK;
    j["failed"] = Failed;
    j["demoted"] = Demoted;
    j["probe_suspect"] = ProbeSuspect;
    return j;
  }
};

/// One benchmarked line; times in milliseconds, 0 without a successful sample.
struct BenchResult {
  int ID = 0;
  int OK = 0;
  int Fail = 0;
  int64_t MinMs = 0;
  int64_t AvgMs = 0;
  int64_t P95Ms = 0;
  std::vector<int64_t> Samples;  // successful times, ascending; not serialised

  Json ToJSON() const {
    Json j = Json::object();
    j["id"] = ID;
    j["ok"] = OK;
    j["fail"] = Fail;
    j["min_ms"] = MinMs;
    j["avg_ms"] = AvgMs;
    j["p95_ms"] = P95Ms;
    return j;
  }
};

/// Sorts the successful samples and fills MinMs, AvgMs and P95Ms (all 0 without samples).
void summariseBench(BenchResult& r);

/// How a validation failed; decides whether the line is to blame.
enum class ValidateFailKind : int {
  // The probe answered without an IPv4 address, or the request could not be built.
  kNoAddress = 0,
  // No connection through the line was ever established.
  kNeverConnected = 1,
  // A connection through the line was established, then TLS, HTTP or a timeout failed.
  kAfterConnect = 2,
  // The caller's context ended.
  kCancelled = 3,
};

struct ValidateError {
  Error Err;
  ValidateFailKind Kind = ValidateFailKind::kNeverConnected;

  const std::string& Text() const { return Err.Text(); }
  const Error& Unwrap() const { return Err; }
};

template <class T>
using ValidateResult = tl::expected<T, ValidateError>;

inline constexpr std::chrono::seconds kValidateTimeout{10};
/// Body bytes a validation reads from the probe's answer.
inline constexpr size_t kProbeBodyLimit = 4096;
/// Redirects a validation follows.
inline constexpr int kProbeMaxRedirects = 10;

/// Fetches the probe URL through a line and extracts the line's egress IPv4 address.
struct Validator {
  std::string ProbeURL;
  SteadyClock::duration Timeout = kValidateTimeout;
  /// Extra trusted CA certificates (PEM) on top of the platform store; normally empty.
  std::string ExtraCAPem;

  /// The egress address on success. On success records the elapsed time as the line's latency,
  /// stores the egress and puts the line back into service; a failure records no latency.
  Task<ValidateResult<std::string>> Validate(Context ctx, std::shared_ptr<Line> line) const;
};

/// Checks a probe URL before it is used: parsable, http(s), with a host.
Status ValidateProbeURL(std::string_view text);

/// Value of the "X-Client-Flag" request header.
std::string clientFlag();

/// The first dotted IPv4 address standing as a word of its own in `text` that parses (every
/// part 0..255, no leading zeros); empty when there is none.
std::string FirstIPv4(std::string_view text);

/// "host:443" of the probe URL's host, or the built-in target when the URL has none.
std::string BenchmarkTarget(std::string_view probeURL);

/// Cuts `text` to at most `maxBytes` bytes on a character boundary, marking the cut with "…".
std::string cutErrorText(const std::string& text, size_t maxBytes);

/// Outcome of one latency probe: elapsed milliseconds, and the failure if it failed.
struct LatencyResult {
  int64_t Ms = 0;
  Status Err;
};

}  // namespace velk::engine
