// The line list as the front end manages it: import, validation queue, edits, exports, files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <future>
#include <optional>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>

#include "app/app.hpp"
#include "app/methods.hpp"
#include "app/textdecode.hpp"
#include "common/files.hpp"
#include "common/run_wait.hpp"
#include "common/format.hpp"
#include "common/text.hpp"
#include "engine/subscription.hpp"
#include "engine/validate.hpp"

namespace velk::app {

namespace {

using namespace std::chrono_literals;
using engine::LinePtr;

constexpr size_t kMiB = 1024 * 1024;
/// Largest text one import takes, and largest dropped text file read.
constexpr size_t kImportLimit = 4 * kMiB;
constexpr std::string_view kErrTooLarge = "内容太大（%d MB），一次最多导入 %d MB 的线路文本";
constexpr std::string_view kErrFileTooLarge = "文件超过 %d MB";
constexpr std::string_view kDroppedUnread = "拖入的文件没有读取：";
// Line files and configuration exports keep the passwords in the clear (that is what makes
// them importable elsewhere); the file lives where the user puts it, so the dialog says so.
constexpr std::string_view kPlainPasswordsNotice =
    "注意：这个文件里的线路密码是明文，拿到文件的人都能使用这些线路。请妥善保管，不用时删除。";

// Validation timeouts: 20 s plus 0.4 s per line, at most two minutes.
constexpr auto kValidateBase = 20s;
constexpr auto kValidatePerLine = 400ms;
constexpr auto kValidateMax = 120s;
// Equals validateTimeout(1): the 20 s base plus 400 ms for the one line that revalidateEdited
// checks.
constexpr auto kEditValidateTimeout = 20400ms;
constexpr auto kSubscriptionTimeout = 20s;
constexpr auto kBenchTimeout = 60s;
constexpr auto kFastestProbePerLine = 4s;
constexpr auto kFastestProbeRun = 30s;
// Keep-fastest switches only for a clear gain: more than 80 ms and more than 1.5 times faster.
constexpr int64_t kFastestMarginMs = 80;

constexpr std::string_view kErrBadEndpoint = "地址或端口不对：地址要有 IP 或域名，端口是 1–65535";
constexpr std::string_view kErrBadType = "线路类型不对（0=SOCKS5 1=HTTP 2=HTTPS 3=VELK）";
constexpr std::string_view kErrBadCountry = "地区代码不对";
constexpr std::string_view kErrNoLine = "线路 #%d 不存在";
constexpr std::string_view kErrSameEndpoint = "和线路 #%d 是同一个地址、端口和账号";
constexpr std::string_view kErrTunnelPassword = "VELK 线路需要连接密码";
constexpr std::string_view kEditedLog = "线路 #%d 已修改（端点变了，重新验证）";

constexpr std::string_view kErrNothingToExport = "没有可导出的线路";
constexpr std::string_view kErrUnknownFormat = "不认识的导出格式";
constexpr std::string_view kTextSkippedHeader =
    "# 线路 %s 的账号 / 密码 / 名称里有逗号或井号，通用文本写不了，已跳过；要完整分享请用「VELK "
    "线路文件」格式\n";

constexpr std::string_view kConfigFilterName = "JSON 配置 (*.json)";
constexpr std::string_view kConfigFilterPattern = "*.json";

// The allowance grows with the batch until the cap: 10 lines get 20 s + 4 s = 24 s, 250 lines
// reach exactly 120 s, and larger batches stay there. The explicit template argument is needed
// because the two values compared have different duration types.
std::chrono::milliseconds validateTimeout(size_t lines) {
  return std::min<std::chrono::milliseconds>(
      kValidateBase + kValidatePerLine * static_cast<int64_t>(lines), kValidateMax);
}

/// Runs engine work on its io threads and waits for it; none when `group` was cancelled first
/// or cancels it meanwhile.
template <class T>
std::optional<T> runCancellable(TaskGroup& group, net::io_context& io, Task<T> task) {
  return RunAndWait(group, io.get_executor(), std::move(task), "lines");
}

// The fetch refers to its arguments until it ends; this frame owns them.
Task<Result<std::string>> fetchSubscription(Context ctx, std::string url) {
  co_return co_await engine::FetchSubscription(ctx, url);
}

// Narrows ids from the front end to the int the engine calls take. Values outside 1..INT32_MAX are
// dropped rather than truncated onto another line's number, and repeats are dropped with the first
// position kept: {3, 3, 0, 5} becomes {3, 5}. The result can be empty, which callers have to allow
// for.
std::vector<int> lineIDs(const std::vector<int64_t>& ids) {
  std::vector<int> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    if (id > 0 && id <= INT32_MAX && std::find(out.begin(), out.end(), id) == out.end()) {
      out.push_back(static_cast<int>(id));
    }
  }
  return out;
}

// `defaultID` is passed in so that a whole listing compares against one reading of the default.
// The record carries the account and password in the clear, so it must not be written to the log.
Json lineView(const engine::Line& l, int64_t defaultID) {
  // Taken once, so that the text and the age reported below describe the same error.
  const auto err = l.LastError();
  Json j = Json::object();
  j["id"] = l.ID.load();
  j["addr"] = l.Address();
  j["type"] = std::string(engine::LineTypeString(l.Type));
  // A line whose last check failed is not shown healthy even once the pool tries it again.
  j["healthy"] = l.ShownHealthy();
  j["state"] = std::string(engine::LineStateName(l.State()));
  j["expired"] = l.Expired();
  j["egress_ip"] = l.EgressIP();
  j["default"] = l.ID.load() == defaultID;
  j["label"] = l.Label;
  j["ip"] = l.IP;
  j["port"] = l.Port;
  j["account"] = l.Account;
  j["password"] = l.Password;
  j["end_time"] = l.EndTime;
  j["latency"] = l.LatencyMS();
  j["history"] = l.HistorySnapshot();
  j["cooldown"] = l.CooldownLeft();
  j["fails"] = l.Fails.load();
  j["last_err"] = err.text;
  j["err_ago"] = err.ageSeconds;
  j["insecure"] = l.Insecure;
  j["pin"] = l.Pin;
  j["country"] = l.CountryCode();
  return j;
}

/// The rules as config.json writes them: process -> "block" | "direct" | line id.
std::map<std::string, std::string> ruleTargets(const engine::RuleSet& rules) {
  // Keyed by process, so a later rule for the same process replaces an earlier one, and the output
  // is sorted by name. Rules with kNone are left out, since the written form has no word for them.
  std::map<std::string, std::string> out;
  for (const auto& r : rules.Snapshot()) {
    switch (r.Action) {
      case engine::Action::kBlock: out[r.Process] = "block"; break;
      case engine::Action::kDirect: out[r.Process] = "direct"; break;
      case engine::Action::kLine: out[r.Process] = std::to_string(r.LineID); break;
      case engine::Action::kNone: break;
    }
  }
  return out;
}

/// A field the plain text form cannot carry: it would split the line or start a label.
bool breaksTextForm(std::string_view s) { return s.find_first_of(",#\r\n") != std::string::npos; }

// Writes type, address, account and password separated by commas, then an optional label after
// '#'. A type code of 2 with Insecure set starts the line with "2!". Nothing is escaped here, so
// the caller must first turn away lines whose fields fail breaksTextForm, as ExportLines does.
std::string textLine(const engine::Line& l) {
  const int code = static_cast<int>(l.Type);
  std::string out = std::to_string(code);
  if (l.Insecure && l.Type != engine::LineType::kVELK) out += '!';
  // Address() brackets an IPv6 host, the one form the text parser reads back.
  out += ',' + l.Address() + ',' + l.Account + ',' + l.Password;
  if (!l.Label.empty()) out += '#' + l.Label;
  out += '\n';
  return out;
}

// ----- the portable configuration record

struct PortableConfig {
  std::string listen;
  std::string probe;
  bool concurrent = false;
  // 0 means that the record names no default; ImportConfig applies only positive values.
  int64_t defaultLine = 0;
  std::vector<engine::LineSpec> lines;
  std::map<std::string, std::string> rules;
};

// Marks the failure as kInvalid, so a key of the wrong type can be told apart from an I/O error.
Error recordError(std::string_view key, std::string_view want) {
  return Error(Sprintf("json: cannot unmarshal into %s of type %s", key, want),
               ErrorKind::kInvalid);
}

// Reads the whole record before anything is applied. A key that is absent or null keeps its
// default, while a key of the wrong type fails the whole decode. ImportConfig depends on this: it
// clears the current lines only after this has succeeded, so a malformed file leaves them alone.
Result<PortableConfig> decodePortable(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  PortableConfig c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return Fail(recordError("config", "object"));
  const std::pair<const char*, std::string*> strings[] = {{"listen", &c.listen},
                                                          {"probe", &c.probe}};
  for (const auto& [key, field] : strings) {
    if (const Json* v = FindMember(*doc, key); v != nullptr && !v->is_null()) {
      if (!v->is_string()) return Fail(recordError(key, "string"));
      *field = v->get<std::string>();
    }
  }
  if (const Json* v = FindMember(*doc, "concurrent"); v != nullptr && !v->is_null()) {
    if (!v->is_boolean()) return Fail(recordError("concurrent", "bool"));
    c.concurrent = v->get<bool>();
  }
  if (const Json* v = FindMember(*doc, "default_line"); v != nullptr && !v->is_null()) {
    if (!v->is_number_integer()) return Fail(recordError("default_line", "int"));
    // An unsigned number above INT64_MAX would turn negative in the conversion, so it is held at
    // INT64_MAX. ImportConfig then ignores it unless the pool really has a line with that number.
    c.defaultLine =
        v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX ? INT64_MAX : v->get<int64_t>();
  }
  if (const Json* v = FindMember(*doc, "lines"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Fail(recordError("lines", "array"));
    for (const Json& item : *v) {
      // One entry that cannot be decoded fails the import. An entry that decodes but is not
      // Valid() gets through here and is skipped later, in ImportConfig.
      auto spec = engine::LineSpec::FromJSON(item);
      if (!spec) return Fail(spec.error());
      c.lines.push_back(std::move(*spec));
    }
  }
  if (const Json* v = FindMember(*doc, "rules"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Fail(recordError("rules", "object"));
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A null target counts as no rule, in line with the null handling of the other keys; any
      // other non-string is an error.
      if (it.value().is_null()) continue;
      if (!it.value().is_string()) return Fail(recordError("rules", "string"));
      c.rules[it.key()] = it.value().get<std::string>();
    }
  }
  return c;
}

// ----- dropped files

std::string fileName(std::string_view path) {
  // Both separators count, so "C:\Games\Run.exe" and "/home/u/Run.exe" both give "Run.exe". A path
  // without a separator is returned whole.
  const size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Returns the last suffix in lower case with its dot: "A.TXT" gives ".txt". A dot that belongs to
// a folder does not count, so "dir.d/readme" gives an empty string.
std::string extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t sep = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return ToLowerASCII(path.substr(dot));
}

// Owns one descriptor, so that each early return in readDroppedText closes it. Copying is deleted
// because two owners would close the same number twice, and the second close could hit a
// descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// At most kImportLimit bytes of the file, decoded; larger files are refused unread.
Result<std::string> readDroppedText(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Sprintf("open %s: %s", path, ErrnoText(errno)));
  // The buffer is one byte larger than the limit, which is how an oversized file is noticed
  // without asking for its size: a file of exactly 4 MiB fills all but the last byte and passes,
  // one byte more fills it and is refused below.
  std::string data(kImportLimit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    // A signal that interrupts the read is no failure; the same read is tried again. A short read
    // also just continues, since only a return of 0 means the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Sprintf("read %s: %s", path, ErrnoText(errno)));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kImportLimit) return Fail(Sprintf(kErrFileTooLarge, kImportLimit / kMiB));
  data.resize(got);
  return decodeText(data);
}

}  // namespace

Json App::ImportResult::ToJSON() const {
  Json j = Json::object();
  j["added"] = added;
  j["skipped"] = skipped;
  j["bad"] = bad;
  return j;
}

// ----- background work --------------------------------------------------------------------

bool App::spawnLineTask(std::function<void()> fn) {
  std::lock_guard lk(workersMu_);
  if (workersEnded_) return false;
  // Finished workers are joined here, so the list holds only the few still running.
  std::erase_if(workers_, [](const lineWorker& w) { return w.done->load(); });
  // Shared between the thread and its list entry, so it stays valid for whichever ends last. It is
  // set after `fn` returns, which means that joining a worker marked done waits only for the
  // thread to exit.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(lineWorker{std::jthread([fn = std::move(fn), done] {
                                  fn();
                                  done->store(true);
                                }),
                                done});
  return true;
}

// The order matters. New tasks are refused first, then the waits of running ones are cancelled,
// and only then are the threads joined; joining before the cancel could wait out a full validation
// timeout.
void App::endLineTasks() {
  std::vector<lineWorker> running;
  {
    std::lock_guard lk(workersMu_);
    workersEnded_ = true;
    // The list is moved out so that the joins happen without workersMu_. A worker that calls
    // spawnLineTask while ending needs that mutex, and joining it with the lock held would
    // deadlock.
    running = std::move(workers_);
  }
  lineTasks_->CancelAll();
  running.clear();  // joins
}

// ----- listing and the default line -------------------------------------------------------

Json App::Lines() {
  auto& pool = eng_->GetPool();
  // Read once before the loop, so that a default changed meanwhile cannot mark two lines of one
  // listing.
  const int64_t def = pool.Default();
  Json out = Json::array();
  for (const auto& l : pool.List()) out.push_back(lineView(*l, def));
  return out;
}

std::string App::LineSummary() {
  auto& pool = eng_->GetPool();
  const size_t n = pool.Size();
  if (n == 0) return "无线路";
  // A default number that is no longer in the pool falls through to the automatic text instead of
  // showing a missing line.
  if (const int64_t def = pool.Default(); def > 0) {
    if (auto l = pool.Get(def)) return Sprintf("#%d %s", def, l->Address());
  }
  return Sprintf("自动 · %d 条", n);
}

// The returned list shows the change to the caller, so no "lines:changed" is emitted.
// CycleDefaultLine does emit it, because it returns only a summary text.
Json App::SetDefaultLine(int64_t id) {
  eng_->GetPool().SetDefault(id);
  saveConfig();
  refreshTray();
  return Lines();
}

std::string App::CycleDefaultLine() {
  auto& pool = eng_->GetPool();
  const auto lines = pool.List();
  if (!lines.empty()) {
    const int64_t def = pool.Default();
    // Stays 0 when no listed line is the default, so cycling starts at the first line. Otherwise
    // it moves one on and wraps: with three lines and the default at index 2, (2 + 1) % 3 gives 0.
    // The check for an empty list above keeps lines[next] in range.
    size_t next = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i]->ID.load() == def) next = (i + 1) % lines.size();
    }
    pool.SetDefault(lines[next]->ID.load());
    saveConfig();
    refreshTray();
    emit("lines:changed", Json());
  }
  return LineSummary();
}

Json App::MoveLine(int64_t id, int64_t step) {
  // The configuration is written only when the pool reports that the order changed; a refused move
  // still returns the current list.
  if (eng_->GetPool().Move(id, step)) saveConfig();
  return Lines();
}

Json App::ReorderLines(const std::vector<int64_t>& ids) {
  if (eng_->GetPool().Reorder(ids)) saveConfig();
  return Lines();
}

// Work already under way may still hold the removed line through its LinePtr. keepFastestWith
// therefore checks the pool again before it makes a measured line the default.
void App::DeleteLine(int64_t id) {
  eng_->GetPool().Remove(id);
  saveConfig();
  refreshTray();
}

// Chooses from latencies already recorded and measures nothing. Unlike keepFastest it asks for no
// margin, since the user requested the switch. Without a usable line the default stays as it is.
Json App::UseFastest() {
  LinePtr best;
  int64_t bestMs = 0;
  for (const auto& l : eng_->GetPool().List()) {
    if (!l->ShownHealthy() || l->Expired() || l->Direct || l->InCooldown()) continue;
    const int64_t ms = l->LatencyMS();
    // A latency of 0 or less is not taken as a measurement; accepting it would make an unmeasured
    // line win. The strict comparison leaves ties with the line listed first.
    if (ms > 0 && (!best || ms < bestMs)) {
      best = l;
      bestMs = ms;
    }
  }
  if (best) {
    eng_->GetPool().SetDefault(best->ID.load());
    saveConfig();
    refreshTray();
  }
  return Lines();
}

bool App::SetAutoFastest(bool on) {
  autoFastest_.store(on);
  saveConfig();
  return on;
}

// Supplies the measurements for keepFastest in place of its own network probe; an empty function
// brings that probe back.
void App::setLatencyProbe(std::function<LatencyMap()> probe) {
  std::unique_lock lk(mu_);
  latencyProbe_ = std::move(probe);
}

// Runs one round of the keep-fastest option: measures the lines, then leaves the decision to
// keepFastestWith. It acts only when a default line is set, because with 0 there is no chosen line
// to replace. The caller is blocked while the probe runs.
void App::keepFastest() {
  if (!autoFastest_.load() || !eng_->Running()) return;
  auto& pool = eng_->GetPool();
  const int64_t def = pool.Default();
  if (def == 0) return;
  const LinePtr current = pool.Get(def);
  if (!current || current->Direct) return;

  std::function<LatencyMap()> probe;
  {
    std::shared_lock lk(mu_);
    // Copied under the lock and called after it is released, so a slow probe does not hold up
    // users of mu_ and may itself take that mutex.
    probe = latencyProbe_;
  }
  LatencyMap measured;
  if (probe) {
    measured = probe();
  } else {
    const Context ctx = Context().WithTimeout(kFastestProbeRun);
    // A cancelled run yields an empty map, for which keepFastestWith changes nothing, so shutdown
    // cannot move the default.
    measured = runCancellable(*lineTasks_, eng_->IOContext(),
                              eng_->probeLinesAsync(ctx, engine::BenchmarkTarget(eng_->Probe()),
                                                    kFastestProbePerLine))
                   .value_or(LatencyMap{});
  }
  keepFastestWith(current, measured);
}

void App::keepFastestWith(const LinePtr& current, const LatencyMap& measured) {
  auto& pool = eng_->GetPool();
  LinePtr best;
  int64_t bestMs = 0;
  for (const auto& [line, ms] : measured) {
    // Lines whose probe failed are not in the map: a time to fail is no latency.
    if (!line || line->Direct || line->Expired()) continue;
    // Equal latencies: the earlier line, so the choice does not depend on the map's order.
    if (!best || ms < bestMs || (ms == bestMs && line->ID.load() < best->ID.load())) {
      best = line;
      bestMs = ms;
    }
  }
  if (!best || best == current) return;
  // A line removed while it was measured keeps its old number; never make that the default.
  if (pool.Get(best->ID.load()) != best) return;
  // A current line missing from the map failed its probe. It is then replaced without any margin,
  // and the event reports `from` as 0.
  const auto cur = measured.find(current);
  const int64_t from = cur == measured.end() ? 0 : cur->second;
  // Both conditions must hold; from * 2 > bestMs * 3 is the factor 1.5 in whole numbers. With a
  // best of 100 ms, 180 stays (not above 180) and 181 switches. With a best of 200 ms, 290 passes
  // the 80 ms margin but stays, as 580 is not above 600; 301 switches.
  if (cur != measured.end() && !(from > bestMs + kFastestMarginMs && from * 2 > bestMs * 3)) {
    return;
  }
  pool.SetDefault(best->ID.load());
  saveConfig();
  refreshTray();
  emit("lines:changed", Json());
  Json ev = Json::object();
  ev["line"] = best->ID.load();
  ev["latency"] = bestMs;
  ev["from"] = from;
  emit("auto:fastest", ev);
}

// ----- import -----------------------------------------------------------------------------

Result<App::ImportResult> App::AddLines(std::string_view text) {
  if (text.size() > kImportLimit) {
    // The division rounds down, so one is added: text one byte over 4 MiB is reported as 5 MB, not
    // as the 4 MB that would have been allowed.
    return Fail(Sprintf(kErrTooLarge, text.size() / kMiB + 1, kImportLimit / kMiB));
  }
  // New lines are recognised by object, not by number. This copy of the list also keeps the old
  // line objects alive until the end, so a new line cannot be allocated at an address already in
  // `known` and be mistaken for an old one.
  const auto before = eng_->GetPool().List();
  std::unordered_set<const engine::Line*> known;
  known.reserve(before.size());
  for (const auto& l : before) known.insert(l.get());

  auto added = eng_->AddLineText(text);
  ImportResult r;
  r.added = added ? *added : 0;
  r.skipped = eng_->LastSkipped();
  r.bad = eng_->LastBad();
  if (!added) return Fail(added.error());

  saveConfig();
  refreshTray();
  std::vector<int64_t> fresh;
  for (const auto& l : eng_->GetPool().List()) {
    // Direct lines are left out of the validation queue.
    if (!l->Direct && !known.contains(l.get())) fresh.push_back(l->ID.load());
  }
  if (!fresh.empty()) validateNewLines(fresh);
  return r;
}

// Fetches the text, remembers the address and imports the lines like pasted text. There are two
// levels of failure: an empty optional means that the work was cancelled at shutdown, an error
// inside it means that the fetch itself failed. In both cases the remembered address stays
// unchanged.
Result<App::ImportResult> App::ImportSubscription(std::string_view url) {
  const Context ctx = Context().WithTimeout(kSubscriptionTimeout);
  auto body =
      runCancellable(*lineTasks_, eng_->IOContext(), fetchSubscription(ctx, std::string(url)));
  if (!body) return Fail("context canceled", ErrorKind::kCanceled);
  if (!*body) return Fail(body->error());
  {
    // The block ends before AddLines is called, because validateNewLines locks mu_ again on this
    // thread and the mutex is not recursive.
    std::unique_lock lk(mu_);
    cfg_.Subscription = std::string(TrimSpace(url));
    keptSubscription_.clear();  // the user's new value replaces one that could not be opened
  }
  return AddLines(**body);
}

std::string App::LastSubscription() const {
  std::shared_lock lk(mu_);
  return cfg_.Subscription;
}

// ----- validation -------------------------------------------------------------------------

void App::validateNewLines(const std::vector<int64_t>& ids) {
  {
    std::unique_lock lk(mu_);
    // The ids are queued before validating_ is tested. The other way round, a drain could finish
    // between the two steps and leave them waiting with nobody to take them.
    pendingValidate_.insert(pendingValidate_.end(), ids.begin(), ids.end());
  }
  bool idle = false;
  if (!validating_.compare_exchange_strong(idle, true)) return;  // the running drain takes them
  // When shutdown refuses the worker, the flag is given back, since no drain will run to clear it.
  if (!spawnLineTask([this] { drainPendingValidation(); })) validating_.store(false);
}

// Validates queued lines batch by batch; validating_ ensures that one drain runs at a time. Ids
// that arrive during a batch wait in pendingValidate_ and form the next one, so a burst of imports
// does not start a burst of threads.
void App::drainPendingValidation() {
  for (;;) {
    std::vector<int64_t> ids;
    {
      std::unique_lock lk(mu_);
      // Swapping empties the queue in one step and lets mu_ go before the long validation starts.
      ids.swap(pendingValidate_);
    }
    if (!ids.empty()) {
      const std::vector<int> batch = lineIDs(ids);
      const Context ctx = Context().WithTimeout(validateTimeout(ids.size()));
      // Not explicit: a probe that fails every line is suspected instead of the lines.
      auto done = runCancellable(*lineTasks_, eng_->IOContext(),
                                 eng_->validateLinesAsync(ctx, batch, false));
      if (!done) {
        validating_.store(false);  // shutdown
        return;
      }
      saveConfig();
      emit("lines:changed", Json());
      startCountryLookup();
      continue;
    }
    // An import may queue ids after the empty swap above but before this store. Its caller saw the
    // flag still set and left the work to this drain, so the queue is looked at once more after
    // the flag is cleared.
    validating_.store(false);
    {
      std::shared_lock lk(mu_);
      if (pendingValidate_.empty()) return;
    }
    // Reset for each attempt, because a failed exchange writes the current value into it. Only the
    // thread that sets the flag goes on.
    bool idle = false;
    if (!validating_.compare_exchange_strong(idle, true)) return;  // another drain took over
  }
}

// Blocks until the check ends and returns the refreshed list. A cancelled run leaves lastValidate_
// and the saved configuration as they were.
Json App::ValidateAll() {
  const Context ctx = Context().WithTimeout(validateTimeout(eng_->GetPool().Size()));
  auto out = runCancellable(*lineTasks_, eng_->IOContext(), eng_->validateAllAsync(ctx));
  if (out) {
    {
      std::unique_lock lk(mu_);
      lastValidate_ = *out;
    }
    saveConfig();
    startCountryLookup();
  }
  return Lines();
}

Json App::ValidateIDs(const std::vector<int64_t>& ids) {
  const std::vector<int> chosen = lineIDs(ids);
  // With no usable id there is nothing to check, and the previous validation summary is kept.
  if (chosen.empty()) return Lines();
  const Context ctx = Context().WithTimeout(validateTimeout(chosen.size()));
  auto out =
      runCancellable(*lineTasks_, eng_->IOContext(), eng_->validateLinesAsync(ctx, chosen, true));
  if (out) {
    {
      std::unique_lock lk(mu_);
      lastValidate_ = *out;
    }
    saveConfig();
    startCountryLookup();
  }
  return Lines();
}

Json App::ValidateOne(int64_t id) { return ValidateIDs({id}); }

Json App::LastValidation() const {
  std::shared_lock lk(mu_);
  return lastValidate_.ToJSON();
}

Json App::BenchLines(const std::vector<int64_t>& ids, int64_t count) {
  benching_.store(true);
  // Clears benching_ on each way out, including an exception; a flag left set would report a
  // benchmark that is no longer running.
  struct clearOnExit {
    std::atomic<bool>& flag;
    ~clearOnExit() { flag.store(false); }
  } clear{benching_};
  std::vector<int> chosen;
  chosen.reserve(ids.size());
  // Filters the range like lineIDs but keeps repeated ids.
  for (int64_t id : ids) {
    if (id > 0 && id <= INT32_MAX) chosen.push_back(static_cast<int>(id));
  }
  // A count outside 1..INT32_MAX is passed on as 0 instead of being truncated to some other
  // number.
  const int samples = count >= 1 && count <= INT32_MAX ? static_cast<int>(count) : 0;
  const Context ctx = Context().WithTimeout(kBenchTimeout);
  auto results = runCancellable(
      *lineTasks_, eng_->IOContext(),
      eng_->benchAsync(ctx, chosen, samples, engine::BenchmarkTarget(eng_->Probe())));
  saveConfig();
  Json out = Json::array();
  if (results) {
    for (const auto& r : *results) out.push_back(r.ToJSON());
  }
  return out;
}

// ----- edit -------------------------------------------------------------------------------

Result<Json> App::UpdateLine(int64_t id, const Json& specJSON) {
  auto decoded = engine::LineSpec::FromJSON(specJSON);
  if (!decoded) return Fail(decoded.error());
  engine::LineSpec spec = std::move(*decoded);
  // Stray spaces around these fields are removed, so " us " becomes "US" for the country. The
  // password is left untouched, because spaces may belong to it.
  spec.IP = std::string(TrimSpace(spec.IP));
  spec.Port = std::string(TrimSpace(spec.Port));
  spec.Account = std::string(TrimSpace(spec.Account));
  spec.Label = std::string(TrimSpace(spec.Label));
  spec.Country = ToUpperASCII(TrimSpace(spec.Country));

  if (!spec.Valid()) return Fail(std::string(kErrBadEndpoint));
  const std::string& type = spec.Type.value;
  if (type.size() != 1 || type[0] < '0' || type[0] > '3') return Fail(std::string(kErrBadType));
  // An empty country is allowed. Otherwise it must be two characters long and not "ZZ"; whether
  // the code really exists is not checked.
  if (!spec.Country.empty() && (spec.Country.size() != 2 || spec.Country == "ZZ")) {
    return Fail(std::string(kErrBadCountry));
  }
  auto& pool = eng_->GetPool();
  const LinePtr old = pool.Get(id);
  if (!old) return Fail(Sprintf(kErrNoLine, id));
  // Address, port and account together identify a line here; type and password do not count. The
  // edited line is left out, or saving it with only a new label would collide with itself.
  for (const auto& l : pool.List()) {
    if (l->ID.load() != id && l->IP == spec.IP && l->Port == spec.Port &&
        l->Account == spec.Account) {
      return Fail(Sprintf(kErrSameEndpoint, l->ID.load()));
    }
  }

  LinePtr next = spec.NewLine();
  // With the endpoint unchanged, the new object takes over the old one's state and needs no new
  // check. The password is demanded only when the endpoint changed, so a VELK line whose stored
  // password could not be opened can still be renamed with the field empty.
  const bool sameEndpoint = next->SameEndpointAs(*old);
  if (sameEndpoint) {
    next->WithStateFrom(*old);
  } else if (next->Type == engine::LineType::kVELK && next->Password.empty()) {
    return Fail(std::string(kErrTunnelPassword));
  }
  if (next->Password.empty()) {
    // The page never sees a stored password that could not be opened: an edit that leaves the
    // field empty keeps it; a password the user types replaces it.
    std::unique_lock lk(mu_);
    // The map is keyed by raw pointer, so a key may outlive its line and match a later object at
    // the same address. Locking the weak reference and comparing it with `old` confirms that the
    // entry belongs to this line.
    if (auto it = keptPasswords_.find(old.get());
        it != keptPasswords_.end() && it->second.line.lock() == old) {
      keptPasswords_[next.get()] = keptPassword{next, it->second.sealed};
    }
  }
  // The line may have been deleted since Get above; the edit then fails like one for an unknown
  // number.
  if (!pool.Replace(id, next)) return Fail(Sprintf(kErrNoLine, id));

  saveConfig();
  refreshTray();
  emit("lines:changed", Json());
  if (!sameEndpoint) {
    appendAppLog("info", Sprintf(kEditedLog, id));
    // Runs in the background so that the edit returns at once; revalidateEdited announces the
    // outcome with its own "lines:changed". The task holds the number, not the line, and so checks
    // whatever the pool has under it by then.
    spawnLineTask([this, id] { revalidateEdited(id); });
  }
  return Lines();
}

void App::revalidateEdited(int64_t id) {
  const Context ctx = Context().WithTimeout(kEditValidateTimeout);
  auto out = runCancellable(*lineTasks_, eng_->IOContext(),
                            eng_->validateLinesAsync(ctx, {static_cast<int>(id)}, true));
  if (!out) return;
  saveConfig();
  emit("lines:changed", Json());
  startCountryLookup();
}

// ----- export -----------------------------------------------------------------------------

Result<std::string> App::ExportLines(const std::vector<int64_t>& ids, std::string_view format) {
  std::vector<LinePtr> chosen;
  for (const auto& l : eng_->GetPool().List()) {
    if (ids.empty() || std::find(ids.begin(), ids.end(), l->ID.load()) != ids.end()) {
      chosen.push_back(l);
    }
  }
  if (chosen.empty()) return Fail(std::string(kErrNothingToExport));

  if (format.empty() || format == "velk") {
    Json specs = Json::array();
    for (const auto& l : chosen) specs.push_back(l->Spec().ToJSON());
    return MarshalJSON(specs, 2);
  }
  if (format != "text") return Fail(std::string(kErrUnknownFormat));

  std::string body;
  std::string skipped;
  for (const auto& l : chosen) {
    // One unsuitable field leaves out the whole line, since writing it would yield a different
    // line when read back. The numbers are collected for the header, for example "#3、#7".
    if (breaksTextForm(l->Account) || breaksTextForm(l->Password) || breaksTextForm(l->Label)) {
      if (!skipped.empty()) skipped += "、";
      skipped += "#" + std::to_string(l->ID.load());
      continue;
    }
    body += textLine(*l);
  }
  if (skipped.empty()) return body;
  // When each chosen line was skipped, the result is the header alone, which still tells the user
  // why.
  return Sprintf(kTextSkippedHeader, skipped) + body;
}

Result<std::string> App::SaveLinesFile(const std::vector<int64_t>& ids, std::string_view format) {
  // The text is made before the dialog opens, so an unknown format or an empty selection fails
  // without asking for a file name.
  auto text = ExportLines(ids, format);
  if (!text) return Fail(text.error());
  EventSink* shell = Shell();
  if (shell == nullptr) return Fail(std::string(kShellNotReady));
  std::string date = LocalDate();
  std::erase(date, '-');
  FileDialog dlg;
  dlg.title = "导出线路";
  dlg.defaultName = (format == "text" ? "proxy-lines-" : "velk-lines-") + date + ".txt";
  dlg.filters = {{"线路文件 (*.txt)", "*.txt"}, {"全部文件", "*.*"}};
  dlg.notice = std::string(kPlainPasswordsNotice);
  auto path = shell->SaveFileDialog(dlg);
  if (!path) return Fail(path.error());
  // An empty path is handed back as an empty string, not as an error, and nothing is written.
  if (path->empty()) return std::string();
  if (auto st = writeFileAtomic(*path, *text); !st) return Fail(st.error());
  return *path;
}

Status App::writeFileAtomic(const std::string& path, std::string_view bytes) {
  // Exports hold passwords in plain: readable by the user only.
  return WriteFileAtomic(path, bytes, 0600, path + ".tmp");
}

Status App::CopyText(std::string_view text) {
  EventSink* shell = Shell();
  if (shell == nullptr) return Fail(std::string(kShellNotReady));
  return shell->SetClipboard(text);
}

Result<std::string> App::ExportConfig() {
  EventSink* shell = Shell();
  if (shell == nullptr) return Fail(std::string(kShellNotReady));
  FileDialog dlg;
  dlg.title = "导出配置";
  dlg.defaultName = "velk-config.json";
  dlg.filters = {{std::string(kConfigFilterName), std::string(kConfigFilterPattern)}};
  dlg.notice = std::string(kPlainPasswordsNotice);
  auto path = shell->SaveFileDialog(dlg);
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();

  // The record is gathered after the dialog closes, so the file holds the state at the time of
  // saving, not at the time the dialog opened.
  Json lines = Json::array();
  for (const auto& l : eng_->GetPool().List()) {
    if (!l->Direct) lines.push_back(l->Spec().ToJSON());
  }
  Json rules = Json::object();
  for (const auto& [process, target] : ruleTargets(eng_->Rules())) rules[process] = target;
  Json rec = Json::object();
  rec["listen"] = eng_->Listen();
  rec["probe"] = eng_->Probe();
  rec["concurrent"] = eng_->Concurrent();
  rec["default_line"] = eng_->GetPool().Default();
  // An empty list is written as null, which decodePortable reads the same way as a missing key.
  rec["lines"] = lines.empty() ? Json() : lines;
  rec["rules"] = rules;
  // Replaced whole, so a failed write never leaves half a file where an export was.
  if (auto st = writeFileAtomic(*path, MarshalJSON(rec, 2)); !st) return Fail(st.error());
  return *path;
}

// Reads and decodes the file first and clears the current lines and rules only after that. With
// `merge` they stay and the file's entries are added to them.
Result<std::string> App::ImportConfig(bool merge) {
  EventSink* shell = Shell();
  if (shell == nullptr) return Fail(std::string(kShellNotReady));
  FileDialog dlg;
  dlg.title = "导入配置";
  dlg.filters = {{std::string(kConfigFilterName), std::string(kConfigFilterPattern)}};
  auto path = shell->OpenFileDialog(dlg);
  if (!path) return Fail(path.error());
  if (path->empty()) return std::string();

  auto raw = ReadFile(*path);
  if (!raw) return Fail(raw.error());
  auto rec = decodePortable(*raw);
  if (!rec) return Fail(rec.error());

  auto& pool = eng_->GetPool();
  if (!merge) {
    pool.Clear();
    eng_->Rules().Clear();
  }
  // Lines go in before the rules and the default, because both can refer to a line by number.
  // Entries without a valid endpoint are passed over.
  for (const auto& spec : rec->lines) {
    if (spec.Valid()) pool.Add(spec.NewLine());
  }
  // The results of the setters are dropped on purpose: a rule, listen address or probe that is
  // refused does not stop the rest of the import.
  for (const auto& [process, target] : rec->rules) (void)eng_->SetRule(process, target);
  if (!rec->listen.empty()) (void)SetListen(rec->listen);
  if (!rec->probe.empty()) (void)SetProbe(rec->probe);
  eng_->SetConcurrent(rec->concurrent);
  // Applied only when the pool has such a line, so the default cannot point to an entry that was
  // skipped above.
  if (rec->defaultLine > 0 && pool.Get(rec->defaultLine)) pool.SetDefault(rec->defaultLine);
  saveConfig();
  refreshTray();
  return *path;
}

// ----- dropped files ----------------------------------------------------------------------

void App::fileDrop(const std::vector<std::string>& paths) {
  if (Shell() == nullptr) return;
  Json programs = Json::array();
  std::vector<std::string> texts;
  std::vector<std::string> failures;
  for (const auto& p : paths) {
    const std::string ext = extension(p);
    if (ext == ".exe") {
      programs.push_back(ToLowerASCII(fileName(p)));
    } else if (ext == ".txt") {
      auto text = readDroppedText(p);
      if (!text) {
        failures.push_back(fileName(p) + "：" + text.error().Text());
      } else if (!TrimSpace(*text).empty()) {
        texts.push_back(std::move(*text));
      }
    }
  }
  for (const auto& f : failures) appendAppLog("info", std::string(kDroppedUnread) + f);
  if (!programs.empty()) emit("procs:dropped", programs);
  if (!texts.empty()) {
    std::string joined;
    for (const auto& t : texts) {
      // The separator keeps the last line of one file from running into the first line of the next
      // when the file does not end with a newline.
      if (!joined.empty()) joined += '\n';
      joined += t;
    }
    emit("lines:dropped", std::string(TrimSpace(joined)));
  }
}

// ----- method table -----------------------------------------------------------------------

namespace {

template <class T>
CallResult reply(Result<T> r) {
  if (!r) return tl::unexpected(Failed(r.error().Text()));
  // ImportResult needs its own ToJSON. The choice is made at compile time because the other branch
  // would have to compile for it as well, and there is no direct conversion to Json.
  if constexpr (std::is_same_v<T, App::ImportResult>) {
    return r->ToJSON();
  } else {
    return Json(std::move(*r));
  }
}

// Success carries no value, so the caller receives null.
CallResult reply(Status st) {
  if (!st) return tl::unexpected(Failed(st.error().Text()));
  return Json(nullptr);
}

}  // namespace

// Connects method names to the application object. The lambdas hold `app` by reference, so it must
// outlive the table. Methods that can fail go through reply(), which turns their error into a call
// failure; the others convert their value directly.
void RegisterLineMethods(MethodTable& t, App& app) {
  Bind(t, "Lines", [&app]() -> CallResult { return app.Lines(); });
  Bind(t, "LineSummary", [&app]() -> CallResult { return app.LineSummary(); });
  Bind(t, "SetDefaultLine", [&app](int64_t id) -> CallResult { return app.SetDefaultLine(id); });
  Bind(t, "CycleDefaultLine", [&app]() -> CallResult { return app.CycleDefaultLine(); });
  Bind(t, "MoveLine",
       [&app](int64_t id, int64_t step) -> CallResult { return app.MoveLine(id, step); });
  Bind(t, "ReorderLines",
       [&app](std::vector<int64_t> ids) -> CallResult { return app.ReorderLines(ids); });
  Bind(t, "DeleteLine", [&app](int64_t id) -> CallResult {
    app.DeleteLine(id);
    return Json(nullptr);
  });
  Bind(t, "UseFastest", [&app]() -> CallResult { return app.UseFastest(); });
  Bind(t, "AutoFastest", [&app]() -> CallResult { return app.AutoFastest(); });
  Bind(t, "SetAutoFastest", [&app](bool on) -> CallResult { return app.SetAutoFastest(on); });
  Bind(t, "AddLines", [&app](std::string text) { return reply(app.AddLines(text)); });
  Bind(t, "ImportSubscription",
       [&app](std::string url) { return reply(app.ImportSubscription(url)); });
  Bind(t, "LastSubscription", [&app]() -> CallResult { return app.LastSubscription(); });
  Bind(t, "ImportConfig", [&app](bool merge) { return reply(app.ImportConfig(merge)); });
  Bind(t, "ExportConfig", [&app]() { return reply(app.ExportConfig()); });
  Bind(t, "ValidateAll", [&app]() -> CallResult { return app.ValidateAll(); });
  Bind(t, "ValidateIDs",
       [&app](std::vector<int64_t> ids) -> CallResult { return app.ValidateIDs(ids); });
  Bind(t, "ValidateOne", [&app](int64_t id) -> CallResult { return app.ValidateOne(id); });
  Bind(t, "LastValidation", [&app]() -> CallResult { return app.LastValidation(); });
  Bind(t, "BenchLines", [&app](std::vector<int64_t> ids, int64_t count) -> CallResult {
    return app.BenchLines(ids, count);
  });
  Bind(t, "UpdateLine", [&app](int64_t id, Json spec) -> CallResult {
    // Checked here so that a wrong argument is reported as a bad call, separate from an edit that
    // was understood but refused.
    if (!spec.is_object()) {
      return tl::unexpected(
          CallError{CallFailure::kBadArguments, "UpdateLine: argument 2 must be an object"});
    }
    return reply(app.UpdateLine(id, spec));
  });
  Bind(t, "ExportLines", [&app](std::vector<int64_t> ids, std::string format) {
    return reply(app.ExportLines(ids, format));
  });
  Bind(t, "SaveLinesFile", [&app](std::vector<int64_t> ids, std::string format) {
    return reply(app.SaveLinesFile(ids, format));
  });
  Bind(t, "CopyText", [&app](std::string text) { return reply(app.CopyText(text)); });
}

}  // namespace velk::app
