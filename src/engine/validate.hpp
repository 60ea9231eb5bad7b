#pragma once
// Proving lines end to end: validation through the probe URL, latency probes and benchmarks.

#include <cstdint>
#include <vector>

#include "common/json.hpp"

namespace velk::engine {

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

}  // namespace velk::engine
