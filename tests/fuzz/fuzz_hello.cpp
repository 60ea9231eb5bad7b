// The tunnel's pure wire codecs on arbitrary input: hello verification, encoded datagrams,
// frame headers, target checks and stream reset reasons. Each is checked against a plain
// restatement of its rule, so a wrong accept or a wrong reject shows as well as a crash.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "tunnel/handshake.hpp"
#include "tunnel/proto.hpp"
#include "tunnel/server.hpp"

namespace velk::tunnel {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_hello: check failed: %s\n", what);
  std::abort();
}
#define CHECK(cond) \
  do {              \
    if (!(cond)) die(#cond); \
  } while (0)

template <size_t N>
std::array<uint8_t, N> take(FuzzedDataProvider& in) {
  std::array<uint8_t, N> out{};
  auto bytes = in.ConsumeBytes<uint8_t>(N);
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

template <class A, class B>
bool same(const A& a, const B& b) {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void checkHellos(FuzzedDataProvider& in) {
  const auto key = take<32>(in);
  const auto binding = take<kBindingSize>(in);
  const auto clientNonce = take<kNonceSize>(in);
  const auto serverNonce = take<kNonceSize>(in);
  const size_t flip = in.ConsumeIntegral<size_t>();
  const std::vector<uint8_t> raw =
      in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 80));

  // Arbitrary bytes pass only when they are exactly the hello the rule builds.
  {
    bool want = false;
    if (raw.size() == kClientHelloSize) {
      ClientHelloBytes h;
      std::memcpy(h.data(), raw.data(), h.size());
      CHECK(same(clientNonceOf(h), std::string_view(
                                       reinterpret_cast<const char*>(raw.data()) + 4, 32)));
      want = same(encodeClientHello(key, clientNonceOf(h), binding), raw);
    }
    CHECK(verifyClientHello(key, binding, raw) == want);
  }
  {
    bool want = false;
    if (raw.size() == kServerHelloSize) {
      Nonce sn;
      std::memcpy(sn.data(), raw.data(), sn.size());
      want = same(encodeServerHello(key, sn, clientNonce, binding), raw);
    }
    CHECK(verifyServerHello(key, clientNonce, binding, raw) == want);
  }

  // Real hellos pass; any single flipped bit, a byte more or a byte less fails them.
  auto ch = encodeClientHello(key, clientNonce, binding);
  CHECK(same(std::string_view(reinterpret_cast<const char*>(ch.data()), 4), kHelloMagic));
  CHECK(verifyClientHello(key, binding, ch));
  CHECK(clientNonceOf(ch) == clientNonce);
  auto sh = encodeServerHello(key, serverNonce, clientNonce, binding);
  CHECK(verifyServerHello(key, clientNonce, binding, sh));

  std::vector<uint8_t> longer(ch.begin(), ch.end());
  longer.push_back(0);
  CHECK(!verifyClientHello(key, binding, longer));
  CHECK(!verifyClientHello(key, binding, std::span(ch).first(kClientHelloSize - 1)));
  CHECK(!verifyServerHello(key, clientNonce, binding, std::span(sh).first(kServerHelloSize - 1)));

  auto badC = ch;
  badC[(flip / 8) % badC.size()] ^= static_cast<uint8_t>(1u << (flip % 8));
  CHECK(!verifyClientHello(key, binding, badC));
  auto badS = sh;
  badS[(flip / 8) % badS.size()] ^= static_cast<uint8_t>(1u << (flip % 8));
  CHECK(!verifyServerHello(key, clientNonce, binding, badS));

  // A hello is bound to its key, its connection and (server side) its client nonce.
  auto otherKey = key;
  otherKey[flip % 32] ^= 1;
  auto otherBinding = binding;
  otherBinding[flip % 32] ^= 1;
  auto otherNonce = clientNonce;
  otherNonce[flip % 32] ^= 1;
  CHECK(!verifyClientHello(otherKey, binding, ch));
  CHECK(!verifyClientHello(key, otherBinding, ch));
  CHECK(!verifyServerHello(key, otherNonce, binding, sh));
  CHECK(!verifyServerHello(otherKey, clientNonce, binding, sh));
  // Each direction has its own label, so a client tag is never a server tag.
  CHECK(clientTag(key, clientNonce, binding) != serverTag(key, clientNonce, clientNonce, binding));

  const auto delay = authFailDelay(static_cast<int64_t>(in.ConsumeIntegral<uint64_t>()));
  CHECK(delay.count() >= 100 && delay.count() < 500);
}

void checkDatagram(std::string_view chunk, std::string_view addr, std::string_view payload) {
  auto d = decodeDatagram(chunk);
  const bool wellFormed =
      !chunk.empty() && chunk.size() >= 1 + static_cast<unsigned char>(chunk[0]);
  CHECK(d.has_value() == wellFormed);
  if (!d) {
    CHECK(d.error().Text() == kErrMalformedDatagram);
  } else {
    const size_t l = static_cast<unsigned char>(chunk[0]);
    CHECK(d->addr == chunk.substr(1, l));
    CHECK(d->payload == chunk.substr(1 + l));
    // Whatever decodes and fits one frame encodes back to the same bytes.
    auto again = encodeDatagram(d->addr, d->payload);
    CHECK(again.has_value() == (chunk.size() <= kMaxPayload));
    if (again) CHECK(*again == chunk);
  }

  auto e = encodeDatagram(addr, payload);
  if (addr.size() > kMaxDatagramAddr) {
    CHECK(!e && e.error().Text() == kErrAddrTooLong);
  } else if (1 + addr.size() + payload.size() > kMaxPayload) {
    CHECK(!e && e.error().Text() == kErrDatagramTooLarge);
  } else {
    CHECK(e.has_value());
    CHECK(e->size() == 1 + addr.size() + payload.size());
    auto back = decodeDatagram(*e);
    CHECK(back && back->addr == addr && back->payload == payload);
  }
}

void checkHeader(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const FrameHeader h = parseHeader(p);
  CHECK(h.type == p[0]);
  CHECK(h.id == getUint32(p + 1));
  CHECK(h.length == (uint32_t{p[5]} << 8 | p[6]));
  uint8_t out[kHeaderSize];
  putHeader(out, h.type, h.id, static_cast<uint16_t>(h.length));
  CHECK(std::memcmp(out, p, kHeaderSize) == 0);
}

void checkTarget(std::string_view t) {
  bool want = !t.empty() && t.size() <= kMaxTarget;
  for (unsigned char c : t) {
    if (c <= 0x20 || c == 0x7F) want = false;
  }
  CHECK(validTarget(t) == want);
}

void checkResetReason(std::string_view text) {
  const std::string r = ResetReason(kReasonDialPrefix, text);
  // The peer takes a reason of up to 255 bytes as the stream's error text.
  CHECK(r.size() <= kMaxResetReason);
  CHECK(r.starts_with(kReasonDialPrefix) && r.ends_with(kReasonSuffix));
  std::string_view mid(r);
  mid.remove_prefix(kReasonDialPrefix.size());
  mid.remove_suffix(kReasonSuffix.size());
  if (text.size() <= 120) {
    CHECK(mid == text);
  } else {
    CHECK(mid.ends_with("…"));
    mid.remove_suffix(std::string_view("…").size());
    CHECK(mid.size() <= 120 && text.starts_with(mid));
  }
  if (ValidUTF8(text)) CHECK(ValidUTF8(r));
}

}  // namespace
}  // namespace velk::tunnel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::tunnel;
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  checkHeader(whole);
  checkTarget(whole);
  checkResetReason(whole);

  FuzzedDataProvider in(data, size);
  const std::string addr = in.ConsumeRandomLengthString(300);
  checkHellos(in);
  const std::string rest = in.ConsumeRemainingBytesAsString();
  checkDatagram(rest, addr, rest);
  return 0;
}
