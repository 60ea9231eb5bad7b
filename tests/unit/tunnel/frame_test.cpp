/*
 * Tests the frame codec at byte level: header layout, the target text check, datagram encoding and
 * the coroutine that reads a frame from a stream. The first three work on in-memory bytes, while
 * the reader is fed through a pipe on its own io_context. Many inputs sit on a limit or one past
 * it, so an off-by-one in a size check shows up here.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "support/async.hpp"
#include "support/pipe.hpp"
#include "tunnel/proto.hpp"

namespace velk::tunnel {
namespace {

TEST(FrameTest, HeaderIsBigEndian) {
  uint8_t b[kHeaderSize];
  putHeader(b, frameCredit, 0x01020304, 0x8000);
  // One type byte, four id bytes, two length bytes, high byte first. The explicit 7 keeps the
  // final zero byte, where a C string would stop.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), kHeaderSize),
            std::string("\x05\x01\x02\x03\x04\x80\x00", 7));
  const FrameHeader h = parseHeader(b);
  EXPECT_EQ(h.type, frameCredit);
  EXPECT_EQ(h.id, 0x01020304u);
  EXPECT_EQ(h.length, 0x8000u);
}

TEST(FrameTest, TargetText) {
  struct Case {
    std::string target;
    bool ok;
  };
  // The limit is 261 bytes. The NUL case needs its explicit length of 3, or it would shrink to a
  // valid "a".
  const Case cases[] = {
      {"example.com:443", true},
      {"[2001:db8::1]:80", true},
      {"x", true},
      {std::string(261, 'a'), true},
      {"\xe4\xb8\xad:80", true},  // bytes above 0x7F are allowed
      {"", false},
      {std::string(262, 'a'), false},
      {"a b:80", false},
      {"a\x7f:80", false},
      {"a\t:80", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(validTarget(c.target), c.ok);
  }
}

TEST(FrameTest, DatagramEncoding) {
  const std::string addr255(255, 'h');
  // 1 length byte + 255 + 32512 = 32768, exactly one full frame payload.
  auto fits = encodeDatagram(addr255, std::string(32512, 'p'));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), kMaxPayload);
  auto d = decodeDatagram(*fits);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr, addr255);
  EXPECT_EQ(d->payload.size(), 32512u);

  struct Case {
    size_t addrLen;
    size_t payloadLen;
    std::string err;
  };
  // The length byte counts too: 1 + 0 + 32767 just fits. The last case breaks both limits, and the
  // address error must win.
  const Case cases[] = {
      {255, 32513, "tunnel: 报文过大"},
      {0, 32767, ""},
      {0, 32768, "tunnel: 报文过大"},
      {256, 0, "tunnel: 地址过长"},
      {256, 40000, "tunnel: 地址过长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.addrLen) + "/" + std::to_string(c.payloadLen));
    auto r = datagramSize(std::string(c.addrLen, 'a'), c.payloadLen);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.err);
  }

  // Decoding: an empty datagram addressed nowhere is fine; a cut address is not.
  auto empty = decodeDatagram(std::string(1, '\0'));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->addr.empty() && empty->payload.empty());
  // The second input announces 5 address bytes and carries 4. Its literal is split so that the hex
  // escape does not swallow the letters.
  for (std::string bad : {std::string(), std::string("\x05" "abcd")}) {
    auto r = decodeDatagram(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "tunnel: 报文格式错误");
  }
}

TEST(FrameTest, ReadFrameLimitsAndCutFrames) {
  net::io_context io;
  auto run = [&](std::string bytes, bool closeAfter) {
    auto p = test::MakePipe(io.get_executor(), 1 << 20);
    return test::RunTask(io, [](test::PipePair pp, std::string b,
                                bool close) -> Task<std::pair<Result<Frame>, std::string>> {
      co_await pp.a->Write(net::buffer(b));
      if (close) pp.a->CloseWrite();
      std::vector<uint8_t> buf(kFrameBufSize);
      auto f = co_await readFrame(*pp.b, buf);
      // Copied while buf is alive, because buf ends with the coroutine.
      std::string payload = f ? std::string(f->payload) : std::string();
      co_return std::make_pair(std::move(f), payload);
    }(p, std::move(bytes), closeAfter));
  };
  auto header = [](uint8_t type, uint32_t id, uint32_t len) {
    uint8_t h[kHeaderSize];
    putHeader(h, type, id, static_cast<uint16_t>(len));
    return std::string(reinterpret_cast<char*>(h), kHeaderSize);
  };

  auto [ok, payload] = run(header(frameData, 7, 32768) + std::string(32768, 'z'), false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, frameData);
  EXPECT_EQ(ok->id, 7u);
  EXPECT_TRUE(payload == std::string(32768, 'z'));

  std::string tooLong = header(frameData, 7, 0);
  // Patches the length field to 0x8001 = 32769. No payload follows and the pipe stays open, so the
  // reader must refuse from the header alone.
  tooLong[5] = '\x80';
  tooLong[6] = '\x01';
  auto [big, p2] = run(tooLong, false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "tunnel: 帧长度 32769 超过上限");

  auto [cut, p3] = run(header(frameData, 7, 10) + "abc", true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Kind(), ErrorKind::kEOF);
  EXPECT_EQ(cut.error().Text(), "unexpected EOF");

  auto [cutHeader, p4] = run(std::string("\x02\x00", 2), true);
  ASSERT_FALSE(cutHeader);
  EXPECT_EQ(cutHeader.error().Kind(), ErrorKind::kEOF);
}

}  // namespace
}  // namespace velk::tunnel
