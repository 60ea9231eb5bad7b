// Randomised inputs for the line parsers: they must never crash or throw, and every refusal must
// be one of the known messages.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "engine/manager.hpp"

namespace velk::engine {
namespace {

// The order matters: the first eleven entries are plain text lines and the last three are JSON.
// The multi-line case in next() picks from the first eleven by index, so a new text seed needs
// that number changed too.
const char* const kSeeds[] = {
    "5.6.7.8:8080",
    "1.2.3.4:1080:user:pass",
    "1.2.3.4|1080|user|pass",
    "1.2.3.4：1080：user：pass",
    "1.2.3.4,1080,user,pass",
    "0,9.9.9.9:1080,user,pass",
    "2!,1.2.3.4:443",
    "3,1.2.3.4:443,,secret",
    "[2001:db8::1]:1080:user:pass",
    "1.2.3.4:1080#HK 01",
    "1.2.3.4:1080!",
    R"([{"ip":"1.2.3.4","port":"80","type":3,"insecure":true,"label":"x"}])",
    R"({"data":[{"ip":"1.2.3.4","port":"80","end_time":"2030-01-01 10:00:00"}]})",
    R"({"IP":"h","PORT":"1","type":null,"country":"hk","pin":"p"})",
};

// Characters that steer the parsers into their branches.
constexpr std::string_view kAlphabet = "0123456789:,|@#![]{}\"\\ \t\r\n.-Tnull";

// Produces one input per call of next(). All choices come from the one generator, so the same seed
// replays the same sequence.
class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  // Values 0 and 1 out of 40 select the two costly kinds. The other 38 are spread almost evenly by
  // remainder; 39, for example, gives 3 and so invalid UTF-8.
  std::string next() {
    // Huge and deeply nested inputs are slow to build: keep them rare.
    const size_t kind = pick(40);
    if (kind == 0) return hugeField();
    if (kind == 1) return deepNesting();
    switch (kind % 4) {
      case 0: return randomBytes(pick(64));
      case 1: return mutate(kSeeds[pick(std::size(kSeeds))], 1 + pick(8));
      case 2: {  // several lines, some mutated
        std::string s;
        // The line count is drawn once, in the initialiser; drawing it in the condition would
        // change the limit on every pass.
        for (size_t i = 0, n = 1 + pick(6); i < n; ++i) {
          s += mutate(kSeeds[pick(11)], pick(3));
          s += pick(2) ? "\r\n" : "\n";
        }
        return s;
      }
      default: return invalidUTF8(kSeeds[pick(std::size(kSeeds))]);
    }
  }

 private:
  // Returns 0 to n - 1. Without the zero check, n - 1 would wrap round to the largest size_t.
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  char anyByte() { return static_cast<char>(pick(256)); }

  std::string randomBytes(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(pick(2) ? anyByte() : kAlphabet[pick(kAlphabet.size())]);
    return s;
  }

  // The position may equal the length, so an insertion can append, while erasing or overwriting
  // there does nothing. Edits work on bytes and can split a multi-byte character.
  std::string mutate(std::string s, size_t edits) {
    for (size_t e = 0; e < edits; ++e) {
      const size_t pos = s.empty() ? 0 : pick(s.size() + 1);
      const char c = pick(3) ? kAlphabet[pick(kAlphabet.size())] : anyByte();
      switch (pick(3)) {
        case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        case 1:
          if (pos < s.size()) s.erase(pos, 1);
          break;
        default:
          if (pos < s.size()) s[pos] = c;
          break;
      }
    }
    return s;
  }

  std::string hugeField() {
    // Between 10,000 and 309,999 characters. A run of nines placed in the port field is far beyond
    // what an integer type holds.
    std::string big(10'000 + pick(300'000), pick(2) ? 'a' : '9');
    switch (pick(4)) {
      case 0: return big + ":1080";
      case 1: return "1.2.3.4:" + big;
      case 2: return "1.2.3.4:1080:" + big + ":" + big;
      default: return R"([{"ip":")" + big + R"(","port":"80","label":")" + big + "\"}]";
    }
  }

  std::string deepNesting() {
    const size_t depth = 1 + pick(200'000);
    const char open = pick(2) ? '[' : '{';
    std::string s(depth, open);
    if (open == '{') {
      s.clear();
      // Each level needs a key, as a second bare brace would be refused at once and no depth
      // reached.
      for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
    }
    // About half the inputs stay unclosed, so the parser meets the end of the text at full depth.
    if (pick(2)) s += std::string(depth, open == '[' ? ']' : '}');
    return s;
  }

  std::string invalidUTF8(std::string s) {
    static const char* const kBad[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\x80"};
    for (size_t i = 0, n = 1 + pick(4); i < n; ++i) {
      s.insert(pick(s.size() + 1), kBad[pick(std::size(kBad))]);
    }
    return s;
  }

  std::mt19937 rng_;
};

TEST(ParserFuzz, NeverCrashesAndOnlyKnownErrors) {
  const std::set<std::string> lineErrors = {"空行", "IPv6 地址要写成 [地址]:端口",
                                            "缺少 ip 或端口"};
  const std::set<std::string> importErrors = {
      "没有解析到有效线路", "JSON 中没有新增线路（可能全部重复，或缺少 ip/port）"};
  const uint32_t seed = std::random_device{}();
  // The seed differs from run to run; the trace prints it on failure so that the inputs can be
  // replayed.
  SCOPED_TRACE("seed " + std::to_string(seed));
  Mutator gen(seed);
  // Shared by all iterations, so the pool grows and later inputs can repeat lines it already
  // holds.
  Manager m("", "", false);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  size_t iterations = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ++iterations;
    const std::string in = gen.next();
    try {
      auto line = parseLineText(in);
      if (line) {
        EXPECT_FALSE((*line)->IP.empty());
        EXPECT_TRUE(validPort((*line)->Port)) << (*line)->Port;
      } else {
        const std::string& t = line.error().Text();
        // The port message ends with the refused text, so it can only be matched by its beginning.
        EXPECT_TRUE(lineErrors.count(t) || t.rfind("端口不合法: ", 0) == 0) << t;
      }

      auto specs = ParseLineSpecs(in);
      if (!specs.ok) {
        // A failure must not hand back the specs decoded before the bad one.
        EXPECT_TRUE(specs.specs.empty());
      }

      const size_t before = m.GetPool().Size();
      auto added = m.AddLineText(in);
      if (added) {
        // The returned count must equal the pool's growth, so skipped duplicates may not be
        // counted.
        EXPECT_EQ(m.GetPool().Size(), before + static_cast<size_t>(*added));
      } else {
        EXPECT_TRUE(importErrors.count(added.error().Text())) << added.error().Text();
        EXPECT_EQ(m.GetPool().Size(), before);
      }
      EXPECT_GE(m.LastSkipped(), 0);
      EXPECT_GE(m.LastBad(), 0);
    } catch (...) {
      // Reports the size alone, since an input can run to hundreds of thousands of bytes.
      ADD_FAILURE() << "exception escaped for input of " << in.size() << " bytes";
    }
    // Stops at the first failing input instead of repeating failures until the deadline.
    if (HasFailure()) break;
  }
  // Every pooled line went through a valid port check.
  for (const auto& l : m.GetPool().List()) EXPECT_TRUE(validPort(l->Port));
  // The loop is bounded by time, so this records how many inputs a run really covered.
  RecordProperty("iterations", static_cast<int>(iterations));
}

}  // namespace
}  // namespace velk::engine
