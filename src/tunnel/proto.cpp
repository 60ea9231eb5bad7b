/*
 * Converts frames and datagrams to and from bytes and moves whole frames over a connection.
 * readFrame and writeFrame keep no storage of their own: header and payload sit back to back in
 * the caller's buffer. For datagrams, datagramSize checks the limits and putDatagramPrefix checks
 * nothing, so the size check has to come first, as in encodeDatagram.
 */
#include "tunnel/proto.hpp"

#include <cstring>

#include "common/format.hpp"

namespace velk::tunnel {

void putUint32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t getUint32(const uint8_t* in) {
  // Each byte is widened before shifting, since a uint8_t would promote to signed int, which
  // cannot hold 0x80 << 24.
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}

// Type 2, id 5 and length 300 give the bytes 02 00 00 00 05 01 2C.
void putHeader(uint8_t* out, uint8_t type, uint32_t id, uint16_t length) {
  out[0] = type;
  putUint32(out + 1, id);
  out[5] = static_cast<uint8_t>(length >> 8);
  out[6] = static_cast<uint8_t>(length);
}

FrameHeader parseHeader(const uint8_t* in) {
  FrameHeader h;
  h.type = in[0];
  h.id = getUint32(in + 1);
  h.length = (uint32_t{in[5]} << 8) | uint32_t{in[6]};
  return h;
}

bool validTarget(std::string_view target) {
  if (target.empty() || target.size() > kMaxTarget) return false;
  // Read as unsigned, bytes from 0x80 up pass; as signed chars they would be negative and fail the
  // 0x20 test.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

Result<size_t> datagramSize(std::string_view addr, size_t payloadLen) {
  if (addr.size() > kMaxDatagramAddr) return Fail(std::string(kErrAddrTooLong));
  const size_t n = 1 + addr.size() + payloadLen;
  // Testing payloadLen by itself catches a length so large that the sum wraps. A 9-byte address
  // leaves 32758 payload bytes: 1 + 9 + 32758 = 32768.
  if (payloadLen > kMaxPayload || n > kMaxPayload) return Fail(std::string(kErrDatagramTooLarge));
  return n;
}

size_t putDatagramPrefix(uint8_t* out, std::string_view addr) {
  out[0] = static_cast<uint8_t>(addr.size());
  if (!addr.empty()) std::memcpy(out + 1, addr.data(), addr.size());
  return 1 + addr.size();
}

Result<std::string> encodeDatagram(std::string_view addr, std::string_view payload) {
  auto n = datagramSize(addr, payload.size());
  if (!n) return Fail(n.error());
  std::string out(*n, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  const size_t pre = putDatagramPrefix(p, addr);
  if (!payload.empty()) std::memcpy(p + pre, payload.data(), payload.size());
  return out;
}

Result<Datagram> decodeDatagram(std::string_view chunk) {
  if (chunk.empty()) return Fail(std::string(kErrMalformedDatagram));
  const size_t l = static_cast<unsigned char>(chunk[0]);
  // A length byte of 3 needs at least 4 bytes in all; with exactly 4 the payload is empty, which
  // is valid.
  if (chunk.size() < 1 + l) return Fail(std::string(kErrMalformedDatagram));
  return Datagram{chunk.substr(1, l), chunk.substr(1 + l)};
}

Task<Result<Frame>> readFrame(Conn& c, std::span<uint8_t> buf) {
  if (auto st = co_await ReadFull(c, net::buffer(buf.data(), kHeaderSize)); !st) {
    co_return Fail(st.error());
  }
  const FrameHeader h = parseHeader(buf.data());
  if (h.length > kMaxPayload) co_return Fail(Errorf(kErrFrameTooLong, h.length));
  if (h.length > 0) {
    auto st = co_await ReadFull(c, net::buffer(buf.data() + kHeaderSize, h.length));
    if (!st) {
      // The header arrived, so an end of stream here cuts a frame in half.
      if (st.error().Kind() == ErrorKind::kEOF) {
        // The kind stays kEOF, so a caller that tests the kind alone sees an ordinary end of
        // stream.
        co_return Fail("unexpected EOF", ErrorKind::kEOF);
      }
      co_return Fail(st.error());
    }
  }
  co_return Frame{h.type, h.id,
                  std::string_view(reinterpret_cast<const char*>(buf.data()) + kHeaderSize,
                                   h.length)};
}

// `buf` needs room for the header plus the payload, and `payload` must not overlap it, because
// memcpy copies one into the other.
Task<Status> writeFrame(Conn& c, uint8_t type, uint32_t id, std::string_view payload,
                        std::span<uint8_t> buf) {
  if (payload.size() > kMaxPayload) co_return Fail(Errorf(kErrFrameTooLong, payload.size()));
  putHeader(buf.data(), type, id, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(buf.data() + kHeaderSize, payload.data(), payload.size());
  auto r = co_await c.Write(net::buffer(buf.data(), kHeaderSize + payload.size()));
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

}  // namespace velk::tunnel
