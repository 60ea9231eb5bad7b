// Writes seed corpora of valid traffic for the fuzz targets:
//   fuzz_seeds <dir>   ->  <dir>/frames/*, <dir>/hello/*
// A frames seed is two option bytes (see fuzz_frames.cpp) followed by the peer's frames.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tunnel/handshake.hpp"
#include "tunnel/proto.hpp"

namespace {

using namespace velk::tunnel;

std::string frame(uint8_t type, uint32_t id, std::string_view payload = {}) {
  std::string out(kHeaderSize, '\0');
  putHeader(reinterpret_cast<uint8_t*>(out.data()), type, id,
            static_cast<uint16_t>(payload.size()));
  out += payload;
  return out;
}

std::string u32(uint32_t v) {
  std::string out(4, '\0');
  putUint32(reinterpret_cast<uint8_t*>(out.data()), v);
  return out;
}

std::string datagram(std::string_view addr, std::string_view payload) {
  return *encodeDatagram(addr, payload);
}

// Option bytes: side and behaviour, then capacity index and repeat selector (26 to 31: sent
// 2 to 64 times).
std::string opts(bool client, int mode, int capacity, int repeats = 0, bool noHandler = false) {
  std::string o(2, '\0');
  o[0] = static_cast<char>((client ? 1 : 0) | (mode << 1) | (noHandler ? 8 : 0));
  o[1] = static_cast<char>(capacity | (repeats << 3));
  return o;
}

void put(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const auto frames = root / "frames";
  const auto hello = root / "hello";

  // Accepting side: the peer opens streams and talks on them.
  const std::string accept = frame(frameOpen, 1, "example.com:443") + frame(frameData, 1, "GET /") +
                             frame(frameCredit, 1, u32(65536)) + frame(framePing, 0, "ping") +
                             frame(frameOpenUDP, 3) +
                             frame(frameData, 3, datagram("1.1.1.1:53", "query")) +
                             frame(frameFin, 1) + frame(frameReset, 3, "done") +
                             frame(9, 0, "future") + frame(framePong, 0, "x");
  for (int mode = 0; mode < 4; ++mode) {
    put(frames, "accept-" + std::to_string(mode), opts(false, mode, 2) + accept);
  }
  put(frames, "accept-nohandler", opts(false, 0, 6, 0, true) + accept);
  put(frames, "accept-bad-target",
      opts(false, 0, 3) + frame(frameOpen, 5, "bad target") + frame(frameOpen, 7, ""));
  put(frames, "accept-duplicate",
      opts(false, 2, 3) + frame(frameOpen, 1, "a:1") + frame(frameOpen, 1, "a:1"));
  put(frames, "accept-oversize", opts(false, 0, 4) + frame(frameOpen, 1, "a:1") +
                                     std::string("\x02\x00\x00\x00\x01\x80\x01", 7));
  put(frames, "accept-many", [] {
    std::string s = opts(false, 2, 5);
    for (uint32_t id = 1; id <= 2 * 130; id += 2) s += frame(frameOpen, id, "h:1");
    return s;
  }());

  // Opening side: streams 1, 3, 5 (stream mode) and 7 (datagrams) are open.
  const std::string open = frame(frameData, 1, "hello") + frame(frameCredit, 1, u32(300000)) +
                           frame(frameData, 7, datagram("8.8.8.8:53", "answer")) +
                           frame(frameCredit, 7, u32(100000)) + frame(framePing, 0, "1234") +
                           frame(frameFin, 3) + frame(frameReset, 5, "tunnel: 目标地址无效") +
                           frame(frameData, 9, "stray") + frame(frameCredit, 1, "short");
  for (int mode = 0; mode < 4; ++mode) {
    put(frames, "open-" + std::to_string(mode), opts(true, mode, 1) + open);
  }
  put(frames, "open-refuses-open", opts(true, 0, 6) + frame(frameOpen, 2, "x:1"));
  // 64 frames of 8192 bytes to an unread stream overrun its window.
  put(frames, "open-overrun", opts(true, 2, 6, 31) + frame(frameData, 1, std::string(8192, 'd')));

  // Hello target: the input is consumed in pieces, so seed it with real hellos inside.
  Key key = DeriveKey("correct horse battery");
  Binding binding{};
  binding.fill(7);
  Nonce cn{};
  cn.fill(1);
  Nonce sn{};
  sn.fill(2);
  auto ch = encodeClientHello(key, cn, binding);
  auto sh = encodeServerHello(key, sn, cn, binding);
  const std::string kb(reinterpret_cast<const char*>(key.data()), key.size());
  const std::string bb(reinterpret_cast<const char*>(binding.data()), binding.size());
  const std::string cnb(reinterpret_cast<const char*>(cn.data()), cn.size());
  const std::string snb(reinterpret_cast<const char*>(sn.data()), sn.size());
  // Layout as the target consumes it: address text ended by a backslash pair, key, binding,
  // the two nonces, the hello under test, the datagram; from the end: the flipped bit, the
  // hello's length and the clock value.
  auto helloSeed = [&](std::string_view raw) {
    std::string tail(8, '\x33');
    tail += static_cast<char>(raw.size());
    tail += std::string(8, '\x05');
    return "1.2.3.4:53\\x" + kb + bb + cnb + snb + std::string(raw) +
           datagram("9.9.9.9:53", "dns") + tail;
  };
  put(hello, "client-hello",
      helloSeed(std::string_view(reinterpret_cast<const char*>(ch.data()), ch.size())));
  put(hello, "server-hello",
      helloSeed(std::string_view(reinterpret_cast<const char*>(sh.data()), sh.size())));
  put(hello, "datagram", datagram("[2001:db8::1]:443", "payload bytes"));
  // Longer than one frame can carry.
  put(hello, "datagram-large", "\x05" + std::string(33000, 'p'));
  put(hello, "frame", frame(frameCredit, 9, u32(65536)));
  put(hello, "reason", std::string(130, 'e') + "目标连不上" + std::string(10, 'x'));
  return 0;
}
