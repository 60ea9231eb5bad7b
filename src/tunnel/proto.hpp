#pragma once
// Wire format of the multiplexed tunnel: the 7-byte frame header, frame types, protocol limits,
// the encoded datagram carried by datagram streams, and the protocol's error texts.
//
// Frame: type (1 byte) | stream id (4 bytes, big-endian) | payload length (2 bytes, big-endian)
// | payload. Session-level frames use stream id 0.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/netio.hpp"

namespace velk::tunnel {

enum FrameType : uint8_t {
  frameOpen = 1,     // opens a stream; payload: target "host:port"
  frameData = 2,     // stream bytes, or one encoded datagram on a datagram stream
  frameFin = 3,      // the sender closed its side of the stream
  frameReset = 4,    // the stream is aborted; payload: reason text (may be empty)
  frameCredit = 5,   // payload: 4 bytes, bytes the receiver consumed
  framePing = 6,     // stream id 0, opaque payload
  framePong = 7,     // stream id 0, the payload of the ping it answers
  frameOpenUDP = 8,  // opens a datagram stream; empty payload
};

inline constexpr size_t kHeaderSize = 7;
/// Largest payload of one frame.
inline constexpr size_t kMaxPayload = 32768;
/// Header plus largest payload: the size of a session's read and write buffers.
inline constexpr size_t kFrameBufSize = kHeaderSize + kMaxPayload;
/// Bytes a stream may send before the first credit arrives.
inline constexpr int64_t kInitialWindow = 262144;
/// Unread bytes a stream accepts before treating the peer as overrunning its window
/// (one and a half windows).
inline constexpr int64_t kRecvLimit = 393216;
/// Stream-mode readers return credit in batches of at least this many bytes.
inline constexpr int64_t kCreditBatch = 65536;
/// Live streams per session.
inline constexpr size_t kMaxStreams = 128;
/// Longest target text in frameOpen.
inline constexpr size_t kMaxTarget = 261;
/// Longest address text inside an encoded datagram.
inline constexpr size_t kMaxDatagramAddr = 255;
/// Longest reset reason that is taken as the stream's error text.
inline constexpr size_t kMaxResetReason = 255;

// Error texts.
inline constexpr std::string_view kErrSessionClosed = "tunnel: 会话已断开";
inline constexpr std::string_view kErrFrameTooLong = "tunnel: 帧长度 %d 超过上限";
inline constexpr std::string_view kErrProtocol = "tunnel: 协议错误";
inline constexpr std::string_view kErrBadTarget = "tunnel: 目标地址无效";
inline constexpr std::string_view kErrTooManyStreams = "tunnel: 流数量达到上限";
inline constexpr std::string_view kErrFlowControl = "tunnel: 对端超出流控额度";
/// Reason sent to a peer that overran a stream's window.
inline constexpr std::string_view kResetFlowViolation = "flow control violation";
inline constexpr std::string_view kErrPeerReset = "tunnel: 对端重置了这条流";
inline constexpr std::string_view kErrStreamClosed = "tunnel: 流已关闭";
/// Write error of an opening-side stream once the accepting side has closed it.
inline constexpr std::string_view kErrPeerClosed = "tunnel: 对端已关闭这条流";
inline constexpr std::string_view kErrUseWriteTo = "tunnel: UDP 流请用 WriteTo";
inline constexpr std::string_view kErrUseWrite = "tunnel: TCP 流请用 Write";
inline constexpr std::string_view kErrDatagramTooLarge = "tunnel: 报文过大";
inline constexpr std::string_view kErrAddrTooLong = "tunnel: 地址过长";
inline constexpr std::string_view kErrMalformedDatagram = "tunnel: 报文格式错误";
inline constexpr std::string_view kErrTimeout = "i/o timeout";

struct FrameHeader {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t length = 0;  // as announced; may exceed kMaxPayload in a hostile header
};

/// Writes the 7-byte header to `out`.
void putHeader(uint8_t* out, uint8_t type, uint32_t id, uint16_t length);
FrameHeader parseHeader(const uint8_t* in);

void putUint32(uint8_t* out, uint32_t v);
uint32_t getUint32(const uint8_t* in);

/// True for a frameOpen target: 1 to 261 bytes, each above 0x20 and not 0x7F.
bool validTarget(std::string_view target);

/// Checks that a datagram to `addr` with `payloadLen` bytes fits one frame; returns the size
/// of its encoding (1 + address length + payload length).
Result<size_t> datagramSize(std::string_view addr, size_t payloadLen);
/// Writes the encoding's prefix (length byte and address) to `out` (room for 256 bytes);
/// returns its length. `addr` must have passed datagramSize.
size_t putDatagramPrefix(uint8_t* out, std::string_view addr);
/// The whole encoding, for callers that want one buffer.
Result<std::string> encodeDatagram(std::string_view addr, std::string_view payload);

struct Datagram {
  std::string_view addr;
  std::string_view payload;
};
/// Splits an encoded datagram; views point into `chunk`.
Result<Datagram> decodeDatagram(std::string_view chunk);

struct Frame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string_view payload;  // lies in the read buffer; valid until the next read
};

/// Reads one frame into `buf` (at least kFrameBufSize bytes): exactly 7 header bytes, then
/// exactly the payload. A payload length above kMaxPayload fails before the payload is read.
Task<Result<Frame>> readFrame(Conn& c, std::span<uint8_t> buf);

/// Assembles header and payload in `buf` and writes them with one write.
Task<Status> writeFrame(Conn& c, uint8_t type, uint32_t id, std::string_view payload,
                        std::span<uint8_t> buf);

}  // namespace velk::tunnel
