// Feeds arbitrary bytes to a tunnel session as the peer's side of its connection: on the
// accepting side with a handler that echoes, floods, ignores or aborts the streams the peer
// opens, and on the opening side with a few streams of its own doing the same. Besides the
// sanitizers it checks that
//   - the session ends, after the input and the peer's end of stream, with the reason the
//     frames call for (end of stream, oversized frame, or a protocol error);
//   - everything the session wrote is well-formed frames (the last may be cut short when the
//     session closes its connection): pongs echo exactly the pings read, no stream sends more
//     data than its window and the peer's credit allow, and no stream returns more credit
//     than the data it received;
//   - no task is left waiting and no session or stream outlives the run.
//
// Input: byte 0 selects side and behaviour, byte 1 the pipe capacity and how many times the
// rest is sent (so a short input can overrun a window); the rest is the peer's bytes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/pipe.hpp"
#include "tunnel/proto.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream.hpp"

namespace velk::tunnel {
namespace {

using StreamPtr = std::shared_ptr<Stream>;

[[noreturn]] void die(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz_frames: %s %s\n", what, detail.c_str());
  std::abort();
}
#define CHECK(cond, ...) \
  do {                   \
    if (!(cond)) die("check failed: " #cond, ##__VA_ARGS__); \
  } while (0)

enum class Mode : uint8_t {
  kEcho,   // read and send back what was read, datagrams to their source
  kFlood,  // send more than one window, then half close (datagrams: many large ones)
  kIdle,   // never read, so the peer can overrun the window
  kAbort,  // read once, then abort
};

struct Options {
  bool client = false;
  Mode mode = Mode::kEcho;
  bool noHandler = false;  // accepting side without a handler: opens are ignored
  size_t capacity = 0;
  int repeats = 1;
};

Options parseOptions(uint8_t a, uint8_t b) {
  static constexpr size_t kCapacities[] = {16, 100, 1024, 7000, 32775, 65536, 1 << 20, 8 << 20};
  Options o;
  o.client = (a & 1) != 0;
  o.mode = static_cast<Mode>((a >> 1) & 3);
  o.noHandler = !o.client && (a & 8) != 0;
  o.capacity = kCapacities[b & 7];
  // Mostly once; the top values send the input 2 to 64 times.
  const int r = b >> 3;
  o.repeats = r < 26 ? 1 : 1 << (r - 25);
  return o;
}

struct Runner {
  Options opt;
  net::io_context io;
  std::shared_ptr<Session> sess;
  std::weak_ptr<Session> weakSess;
  std::vector<std::weak_ptr<Stream>> seen;
  int tasksRunning = 0;

  Task<void> useStream(StreamPtr s) {
    seen.push_back(s);
    std::string buf(40000, '\0');
    switch (opt.mode) {
      case Mode::kEcho:
        for (;;) {
          if (s->IsUDP()) {
            auto r = co_await s->ReadFrom(net::buffer(buf));
            if (!r) {
              // A malformed datagram is the datagram's fault, not the stream's.
              if (r.error().Text() == kErrMalformedDatagram) continue;
              break;
            }
            auto dst = r->src.empty() ? std::string("0.0.0.0:0") : r->src;
            if (!co_await s->WriteTo(std::string_view(buf.data(), r->n), dst)) break;
          } else {
            auto r = co_await s->ReadSome(net::buffer(buf));
            if (!r) break;
            if (!co_await s->Write(net::buffer(buf.data(), *r))) break;
          }
        }
        break;
      case Mode::kFlood:
        if (s->IsUDP()) {
          for (int i = 0; i < 12; ++i) {
            if (!co_await s->WriteTo(std::string_view(buf.data(), 30000), "198.51.100.7:53")) {
              break;
            }
          }
        } else {
          std::string big(300000, 'x');
          (void)co_await s->Write(net::buffer(big));
          s->CloseWrite();
          while (co_await s->ReadSome(net::buffer(buf))) {
          }
        }
        break;
      case Mode::kIdle:
        co_await s->Owner().Done();
        break;
      case Mode::kAbort:
        (void)co_await s->ReadSome(net::buffer(buf));
        s->Abort("fuzz: aborted");
        break;
    }
    s->Close();
  }

  void spawn(Task<void> t) {
    ++tasksRunning;
    net::co_spawn(io, std::move(t), [this](std::exception_ptr e) {
      if (e) die("task threw");
      --tasksRunning;
    });
  }

  // Quiet means every task waits for something only the peer can give.
  void runUntilQuiet() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
};

// What the session wrote, parsed into frames.
struct Out {
  uint8_t type;
  uint32_t id;
  std::string payload;
};

// The session closes its connection when it ends, even in the middle of a frame, so the last
// frame may be cut short; every frame before it is whole.
std::vector<Out> parseOutput(const std::string& bytes) {
  std::vector<Out> out;
  size_t off = 0;
  while (bytes.size() - off >= kHeaderSize) {
    auto h = parseHeader(reinterpret_cast<const uint8_t*>(bytes.data() + off));
    CHECK(h.length <= kMaxPayload);
    if (bytes.size() - off - kHeaderSize < h.length) break;
    out.push_back({h.type, h.id, bytes.substr(off + kHeaderSize, h.length)});
    off += kHeaderSize + h.length;
  }
  return out;
}

// How the peer's bytes must end the session, judged from the frames alone.
struct Expect {
  std::string reason;           // on the opening side exactly this; see below otherwise
  bool openSeenBefore = false;  // an open frame came before the terminating event
  std::vector<std::string> pings;
  std::map<uint32_t, int> opens;         // opens per stream id
  std::map<uint32_t, uint64_t> credit;   // credit granted per stream id
  std::map<uint32_t, uint64_t> dataIn;   // data bytes received per stream id
};

Expect model(const std::string& in, bool client) {
  Expect e;
  size_t off = 0;
  for (;;) {
    if (in.size() - off < kHeaderSize) {
      e.reason = std::string(kErrSessionClosed);
      return e;
    }
    auto h = parseHeader(reinterpret_cast<const uint8_t*>(in.data() + off));
    if (h.length > kMaxPayload) {
      e.reason = "tunnel: 帧长度 " + std::to_string(h.length) + " 超过上限";
      return e;
    }
    if (in.size() - off - kHeaderSize < h.length) {
      e.reason = std::string(kErrSessionClosed);
      return e;
    }
    std::string_view payload(in.data() + off + kHeaderSize, h.length);
    off += kHeaderSize + h.length;
    switch (h.type) {
      case frameOpen:
      case frameOpenUDP:
        if (client) {
          e.reason = std::string(kErrProtocol);
          return e;
        }
        e.openSeenBefore = true;
        ++e.opens[h.id];
        break;
      case frameData:
        e.dataIn[h.id] += payload.size();
        break;
      case frameCredit:
        if (payload.size() == 4) {
          e.credit[h.id] += getUint32(reinterpret_cast<const uint8_t*>(payload.data()));
        }
        break;
      case framePing:
        e.pings.emplace_back(payload);
        break;
      default:
        break;
    }
  }
}

void checkOutput(const Options& opt, const std::vector<Out>& out, const Expect& e,
                 bool exactEnd, const std::set<uint32_t>& ownIds) {
  std::vector<std::string> pongs;
  std::map<uint32_t, uint64_t> dataOut, creditOut;
  for (const Out& f : out) {
    switch (f.type) {
      case framePong:
        CHECK(f.id == 0);
        pongs.push_back(f.payload);
        break;
      case frameOpen:
      case frameOpenUDP:
        CHECK(opt.client, "the accepting side opened a stream");
        CHECK(ownIds.contains(f.id));
        break;
      case frameData:
        dataOut[f.id] += f.payload.size();
        break;
      case frameCredit:
        CHECK(f.payload.size() == 4);
        creditOut[f.id] += getUint32(reinterpret_cast<const uint8_t*>(f.payload.data()));
        break;
      case frameFin:
        CHECK(f.payload.empty());
        break;
      case frameReset:
        break;
      default:
        die("unexpected frame type", std::to_string(f.type));
    }
    if (f.type != framePong) {
      // Stream frames only for streams that exist: ours, or ones the peer opened.
      CHECK(f.id != 0);
      CHECK(opt.client ? ownIds.contains(f.id) : e.opens.contains(f.id),
            "frame for an unknown stream " + std::to_string(f.id));
    }
  }
  // Pings are answered in order; when the end is known exactly, all of them.
  CHECK(pongs.size() <= e.pings.size());
  for (size_t i = 0; i < pongs.size(); ++i) CHECK(pongs[i] == e.pings[i], "pong payload");
  if (exactEnd) CHECK(pongs.size() == e.pings.size(), "unanswered ping");

  for (auto [id, n] : dataOut) {
    const uint64_t opens = opt.client ? 1 : static_cast<uint64_t>(e.opens.at(id));
    const uint64_t granted = e.credit.contains(id) ? e.credit.at(id) : 0;
    CHECK(n <= opens * kInitialWindow + granted,
          "stream " + std::to_string(id) + " overran its window: sent " + std::to_string(n));
  }
  for (auto [id, n] : creditOut) {
    const uint64_t got = e.dataIn.contains(id) ? e.dataIn.at(id) : 0;
    CHECK(n <= got, "stream " + std::to_string(id) + " credited more than it received");
  }
}

void runOne(const Options& opt, const std::string& input) {
  Runner r;
  r.opt = opt;
  auto pipe = test::MakePipe(r.io.get_executor(), opt.capacity);
  r.sess = Session::Create(pipe.a, opt.client, Session::Key{}, "192.0.2.1:443");
  r.weakSess = r.sess;

  std::optional<Error> ended;
  Session::Handler handler;
  if (!opt.client && !opt.noHandler) {
    handler = [&r](StreamPtr s) -> Task<void> {
      ++r.tasksRunning;
      co_await r.useStream(std::move(s));
      --r.tasksRunning;
    };
  }
  net::co_spawn(r.io, r.sess->Serve(std::move(handler)), [&ended](std::exception_ptr e, Error err) {
    if (e) die("Serve threw");
    ended = std::move(err);
  });

  // The peer reads everything the session writes, until the session closes the connection.
  std::string written;
  bool drained = false;
  r.spawn([](std::shared_ptr<Conn> c, std::string& out, bool& done) -> Task<void> {
    std::string buf(65536, '\0');
    for (;;) {
      auto n = co_await c->ReadSome(net::buffer(buf));
      if (!n) break;
      out.append(buf.data(), *n);
    }
    done = true;
  }(pipe.b, written, drained));

  std::set<uint32_t> ownIds;
  if (opt.client) {
    for (int i = 0; i < 4; ++i) {
      r.spawn([](Runner& rr, int k, std::set<uint32_t>& ids) -> Task<void> {
        auto s = k == 3 ? co_await rr.sess->OpenUDP() : co_await rr.sess->Open("example.com:443");
        if (!s) die("open failed", s.error().Text());
        ids.insert((*s)->ID());
        co_await rr.useStream(std::move(*s));
      }(r, i, ownIds));
    }
    r.runUntilQuiet();
    CHECK(ownIds.size() == 4);
  }

  std::string all;
  all.reserve(input.size() * opt.repeats);
  for (int i = 0; i < opt.repeats; ++i) all += input;

  bool fed = false;
  r.spawn([](std::shared_ptr<Conn> c, const std::string& bytes, bool& done) -> Task<void> {
    if (!bytes.empty()) (void)co_await c->Write(net::buffer(bytes));  // fails once closed
    done = true;
  }(pipe.b, all, fed));
  r.runUntilQuiet();
  // The reader never waits for the application, so it must have taken every byte it could.
  CHECK(fed, "the session stopped reading its connection");

  pipe.b->CloseWrite();
  r.io.restart();
  r.io.run_for(std::chrono::seconds(20));
  CHECK(r.io.stopped(), "tasks still waiting after the session ended");
  CHECK(ended.has_value(), "Serve did not return");
  CHECK(drained);
  CHECK(r.tasksRunning == 0);
  CHECK(r.sess->Ended());
  CHECK(r.sess->Streams() == 0);
  CHECK(r.sess->Err() && r.sess->Err()->Text() == ended->Text());

  const Expect e = model(all, opt.client);
  const std::string got = ended->Text();
  bool exactEnd = true;
  if (opt.client || !e.openSeenBefore) {
    CHECK(got == e.reason, "ended with \"" + got + "\", expected \"" + e.reason + "\"");
  } else if (got != e.reason) {
    // A duplicate open ends the session early; which open is a duplicate depends on when
    // the handlers let go of their streams.
    CHECK(got == kErrProtocol, "ended with \"" + got + "\", expected \"" + e.reason + "\"");
    exactEnd = false;
  }
  checkOutput(opt, parseOutput(written), e, exactEnd, ownIds);

  r.sess.reset();
  CHECK(r.weakSess.expired(), "the session outlived the run");
  for (auto& w : r.seen) CHECK(w.expired(), "a stream outlived the run");
}

}  // namespace
}  // namespace velk::tunnel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto opt = velk::tunnel::parseOptions(data[0], data[1]);
  velk::tunnel::runOne(opt, std::string(reinterpret_cast<const char*>(data) + 2, size - 2));
  return 0;
}
