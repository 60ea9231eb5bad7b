#pragma once
// Country lookup for the lines' exit addresses: two public geolocation services asked in turn,
// first through the line and then directly. Results are cached per address for the life of
// the process; a found country goes into the line (and so into config.json).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/netio.hpp"
#include "common/taskgroup.hpp"
#include "engine/line.hpp"
#include "http/client.hpp"

namespace velk::app {

struct GeoServices;

inline constexpr std::string_view kGeoNoAddress = "线路地址没有可用的 IP";
inline constexpr std::string_view kGeoNotIP = "不是 IP 地址";
inline constexpr std::string_view kGeoUnexpectedAnswer = "无法识别的回答：";
/// Lookups one run keeps going at a time.
inline constexpr size_t kGeoParallel = 4;
/// Response bytes read at most; a parse error shows at most this many characters of them.
inline constexpr size_t kGeoBodyLimit = 4096;
inline constexpr size_t kGeoExcerptChars = 120;
inline constexpr std::chrono::seconds kGeoRequestTimeout{8};
inline constexpr std::chrono::seconds kGeoLineTimeout{12};
inline constexpr std::chrono::seconds kGeoDirectConnectTimeout{6};

struct GeoProvider {
  /// One "%s" receives the address.
  std::string url;
  /// Response body → upper-case two-letter code.
  std::function<Result<std::string>(std::string_view body)> parse;
};

/// What a run works with: the providers in the order they are asked, and their limits.
struct GeoProviders {
  std::vector<GeoProvider> list;
  /// CA certificates (PEM) trusted besides the system's.
  std::string extraCAPem;
  SteadyClock::duration requestTimeout = kGeoRequestTimeout;
  SteadyClock::duration lineTimeout = kGeoLineTimeout;
  SteadyClock::duration directConnectTimeout = kGeoDirectConnectTimeout;
  /// The dialler of the direct attempt; empty: TCP with directConnectTimeout.
  http::Dialer direct;
};

/// "{status, countryCode}" JSON: the code when status is "success".
Result<std::string> parseGeoJSON(std::string_view body);
/// A bare code on a line of its own.
Result<std::string> parseGeoText(std::string_view body);

/// The JSON service over plain HTTP, then the text service over HTTPS.
GeoProviders DefaultGeoProviders(const GeoServices& s);

/// The address to look up for `line`: its egress address, else its IP field (brackets
/// removed), else the first global unicast address that field resolves to.
Task<Result<std::string>> countryLookupIP(const Context& ctx, const engine::Line& line);

/// Asks the providers in order over connections made by `dial`; the first code found wins,
/// else the last provider's error.
Task<Result<std::string>> lookupCountryViaProviders(const Context& ctx, http::Dialer dial,
                                                    std::string address,
                                                    const GeoProviders& providers);

/// The background lookup runs of one application. Runs live on the executors `executor`
/// hands out (each call a serial executor); `onSet` runs on a thread of its own after a run
/// that set at least one country, as saving is blocking I/O the io threads must not do.
class CountryLookups : public std::enable_shared_from_this<CountryLookups> {
 public:
  using ExecutorSource = std::function<net::any_io_executor()>;
  static std::shared_ptr<CountryLookups> Create(ExecutorSource executor,
                                                std::function<void(int countriesSet)> onSet);
  ~CountryLookups();
  CountryLookups(const CountryLookups&) = delete;
  CountryLookups& operator=(const CountryLookups&) = delete;

  /// Starts one run over the lines whose country is empty and whose address is known;
  /// returns at once. Nothing to do, or stopped: no run.
  void geolocateAsyncWithProviders(const std::vector<engine::LinePtr>& lines,
                                   GeoProviders providers);
  /// Waits until every run started so far and its end-of-run work have finished.
  void Wait();
  /// Ends every run, waits for them and for end-of-run work; later runs never start.
  void Stop();

 private:
  struct Run;
  CountryLookups(ExecutorSource executor, std::function<void(int)> onSet);
  Task<void> run(std::vector<engine::LinePtr> lines, std::shared_ptr<const GeoProviders> p);
  /// Spawns `task` in the group and counts it as live until its frame ends.
  bool spawn(const net::any_io_executor& ex, Task<void> task, std::string name);
  static Task<void> tracked(std::shared_ptr<CountryLookups> self, Task<void> task);
  void runEnded(int countriesSet);
  void waitIdle(std::unique_lock<std::mutex>& lk);

  ExecutorSource executor_;
  std::function<void(int)> onSet_;
  std::shared_ptr<TaskGroup> tasks_ = TaskGroup::Create();
  std::mutex mu_;
  std::condition_variable idle_;
  size_t live_ = 0;
  bool stopped_ = false;
  std::vector<std::future<void>> ends_;
};

}  // namespace velk::app
