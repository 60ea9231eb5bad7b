#include "engine/manager.hpp"

#include <unistd.h>

#include <algorithm>
#include <latch>
#include <mutex>

#include <boost/asio/post.hpp>

#include "common/text.hpp"
#include "engine/inbound.hpp"

namespace velk::engine {

namespace {

constexpr std::string_view kErrJSONNothingNew =
    "JSON 中没有新增线路（可能全部重复，或缺少 ip/port）";
constexpr std::string_view kErrNoValidLine = "没有解析到有效线路";

}  // namespace

namespace {
// At least two, so blocking calls from one io thread into another never wait on themselves.
size_t ioThreads() { return std::max(2u, std::thread::hardware_concurrency()); }
}  // namespace

Manager::Manager(std::string listen, std::string probe, bool transparentTCP)
    : io_(ioThreads()), procs_(platform::NewProcessInfo()),
      selfPID_(static_cast<uint32_t>(::getpid())), policy_(std::make_shared<ClientPolicy>()) {
  cfg_.Listen = listen.empty() ? std::string(kDefaultListen) : std::move(listen);
  cfg_.Probe = probe.empty() ? std::string(kDefaultProbeURL) : std::move(probe);
  cfg_.TransparentTCP = transparentTCP;
  // Each io thread's lookup resources exist from the start: what the engine holds does not
  // depend on which threads its first connections happened to land on.
  std::latch prepared(static_cast<std::ptrdiff_t>(io_.Size()));
  for (size_t i = 0; i < io_.Size(); ++i) {
    boost::asio::post(io_.At(i), [this, &prepared] {
      procs_->PrepareThread();
      prepared.count_down();
    });
  }
  prepared.wait();
  // Rules and per-line limits follow their lines when the pool renumbers.
  pool_.AddRenumberHook([this](const Renumber& n) {
    rules_.RemapLines(n);
    limiter_.RemapLines(n);
  });
}

Manager::~Manager() {
  if (Running()) (void)Stop();
  // A stopped engine may still have an API server and tunnel clients (validation, probes and
  // benchmarks make them at any time): close them while the io threads can still run them down.
  StopAPI();
  for (const auto& l : pool_.List()) {
    if (l->Type == LineType::kVELK) l->closeTunnel();
  }
  // Lets the closes begun above run down, then destroys the frames still suspended on the
  // contexts while the members they point into exist. The contexts themselves (declared first)
  // go last, after every I/O object on them.
  io_.Shutdown();
}

std::string Manager::Listen() const {
  std::shared_lock lock(mu_);
  return cfg_.Listen;
}

std::string Manager::Probe() const {
  std::shared_lock lock(mu_);
  return cfg_.Probe;
}

bool Manager::TransparentTCP() const {
  std::shared_lock lock(mu_);
  return cfg_.TransparentTCP;
}

Result<int> Manager::AddLineText(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == '{')) {
    ParsedSpecs parsed = ParseLineSpecs(trimmed);
    if (parsed.ok) {
      AddCounts c = addSpecs(parsed.specs);
      setImportStats(c.skipped, 0);
      if (c.added == 0) return Fail(std::string(kErrJSONNothingNew));
      return c.added;
    }
  }

  // Not JSON specs: one line per "\n", CRLF tolerated, blank and '#' lines skipped.
  pool_.Reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  int added = 0;
  int skipped = 0;
  int bad = 0;
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view piece = text.substr(0, nl);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    piece = TrimSpace(piece);
    if (!piece.empty() && piece.front() != '#') {
      auto line = parseLineText(piece);
      if (!line) {
        ++bad;
      } else {
        (*line)->Healthy.store(true);
        if (pool_.Add(std::move(*line)).added) {
          ++added;
        } else {
          ++skipped;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  setImportStats(skipped, bad);
  if (added == 0 && skipped == 0) return Fail(std::string(kErrNoValidLine));
  return added;
}

Manager::AddCounts Manager::addSpecs(const std::vector<LineSpec>& specs) {
  AddCounts c;
  for (const LineSpec& s : specs) {
    if (!s.Valid()) continue;
    if (pool_.Add(s.NewLine()).added) {
      ++c.added;
    } else {
      ++c.skipped;
    }
  }
  return c;
}

void Manager::setImportStats(int skipped, int bad) {
  std::unique_lock lock(mu_);
  lastSkipped_ = skipped;
  lastBad_ = bad;
}

int Manager::LastSkipped() const {
  std::shared_lock lock(mu_);
  return lastSkipped_;
}

int Manager::LastBad() const {
  std::shared_lock lock(mu_);
  return lastBad_;
}

}  // namespace velk::engine
