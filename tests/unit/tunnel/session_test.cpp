#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"
#include "support/pipe.hpp"
#include "tunnel/session.hpp"
#include "tunnel/stream.hpp"

namespace velk::tunnel {
namespace {

using namespace std::chrono_literals;
using StreamPtr = std::shared_ptr<Stream>;

struct Got {
  uint8_t type = 0;
  uint32_t id = 0;
  std::string payload;
};

std::string u32(uint32_t v) {
  uint8_t b[4];
  putUint32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

template <class T>
std::string errText(const T& r) {
  return r ? std::string() : r.error().Text();
}

std::string pattern(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// The far end of the connection, speaking frames by hand.
class Peer {
 public:
  explicit Peer(std::shared_ptr<Conn> c) : c_(std::move(c)), rbuf_(kFrameBufSize), wbuf_(kFrameBufSize) {}

  Task<Got> Next() {
    auto f = co_await readFrame(*c_, rbuf_);
    if (!f) throw std::runtime_error("peer read: " + f.error().Text());
    co_return Got{f->type, f->id, std::string(f->payload)};
  }
  Task<void> Send(uint8_t type, uint32_t id, std::string payload = {}) {
    auto st = co_await writeFrame(*c_, type, id, payload, wbuf_);
    if (!st) throw std::runtime_error("peer write: " + st.error().Text());
  }
  Task<void> SendRaw(std::string bytes) {
    auto r = co_await c_->Write(net::buffer(bytes));
    if (!r) throw std::runtime_error("peer write: " + r.error().Text());
  }
  // Everything the session had written, and every control frame (credit, reset) it had queued,
  // before answering this ping arrives before the pong. Data and fin frames still queued may
  // come after it: the pong goes ahead of them.
  Task<std::vector<Got>> Sync() {
    const std::string mark = "sync" + std::to_string(++syncs_);
    co_await Send(framePing, 0, mark);
    std::vector<Got> before;
    for (;;) {
      Got g = co_await Next();
      if (g.type == framePong && g.payload == mark) co_return before;
      before.push_back(std::move(g));
    }
  }
  Conn& conn() { return *c_; }

 private:
  std::shared_ptr<Conn> c_;
  std::vector<uint8_t> rbuf_;
  std::vector<uint8_t> wbuf_;
  int syncs_ = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  ~SessionTest() override {
    if (sess_) sess_->Close();
    test::Drain(io_);
  }

  void Start(bool client, size_t pipeCapacity = 8 << 20, Session::Handler handler = {},
             SteadyClock::duration readTimeout = {}, SteadyClock::duration writeTimeout = {}) {
    auto p = test::MakePipe(io_.get_executor(), pipeCapacity);
    sess_ = Session::Create(p.a, client, Session::Key{}, "203.0.113.9:443");
    sess_->SetReadTimeout(readTimeout);
    sess_->SetWriteTimeout(writeTimeout);
    peer_ = std::make_unique<Peer>(p.b);
    served_ = Spawn(sess_->Serve(std::move(handler)));
  }

  template <class T>
  T Run(Task<T> t) {
    return test::RunTask(io_, std::move(t), 20s);
  }
  void Run(Task<void> t) { test::RunTask(io_, std::move(t), 20s); }

  // Starts a task and returns where its result will appear.
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(Task<T> t) {
    auto out = std::make_shared<std::optional<T>>();
    net::co_spawn(io_, std::move(t), [out](std::exception_ptr e, T v) {
      if (e) {
        ADD_FAILURE() << "task threw";
        return;
      }
      out->emplace(std::move(v));
    });
    return out;
  }

  template <class Pred>
  void RunUntil(Pred done, SteadyClock::duration limit = 10s) {
    const auto until = SteadyClock::now() + limit;
    while (!done()) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(10ms);
      if (SteadyClock::now() > until) throw std::runtime_error("condition not reached");
    }
  }
  void RunFor(SteadyClock::duration d) {
    const auto until = SteadyClock::now() + d;
    while (SteadyClock::now() < until) {
      if (io_.stopped()) io_.restart();
      io_.run_one_for(5ms);
    }
  }

  // Opens a stream and consumes its open frame at the peer.
  StreamPtr OpenStream(std::string target = "example.com:443") {
    auto s = Run(sess_->Open(target));
    EXPECT_TRUE(s) << errText(s);
    Got g = Run(peer_->Next());
    EXPECT_EQ(g.type, frameOpen);
    EXPECT_EQ(g.payload, target);
    EXPECT_EQ(g.id, (*s)->ID());
    return *s;
  }

  // Collects data frames at the peer until `n` payload bytes have arrived.
  std::vector<Got> ReadData(size_t n) {
    std::vector<Got> out;
    size_t got = 0;
    while (got < n) {
      out.push_back(Run(peer_->Next()));
      if (out.back().type == frameData) got += out.back().payload.size();
    }
    return out;
  }

  std::string ReadAll(Stream& s, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = Run(s.ReadSome(net::buffer(out.data() + got, n - got)));
      if (!r) throw std::runtime_error("read: " + r.error().Text());
      got += *r;
    }
    return out;
  }

  net::io_context io_;
  std::shared_ptr<Session> sess_;
  std::unique_ptr<Peer> peer_;
  std::shared_ptr<std::optional<Error>> served_;
};

TEST_F(SessionTest, WriteSplitsIntoFramesWithinTheInitialWindow) {
  Start(true);
  auto s = OpenStream();
  EXPECT_EQ(s->ID(), 1u);
  EXPECT_EQ(OpenStream("b.example:80")->ID(), 3u);  // opened ids are odd

  const std::string data = pattern(100000);
  auto w = Run(s->WriteCounted(net::buffer(data)));  // finishes without any credit
  ASSERT_TRUE(w.err) << w.err.error().Text();
  EXPECT_EQ(w.n, data.size());

  std::vector<size_t> sizes;
  std::string got;
  for (const Got& g : ReadData(data.size())) {
    EXPECT_EQ(g.type, frameData);
    EXPECT_EQ(g.id, 1u);
    sizes.push_back(g.payload.size());
    got += g.payload;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 32768, 1696}));
  EXPECT_TRUE(got == data);
  EXPECT_EQ(s->RemoteAddr(), "203.0.113.9:443");
  EXPECT_EQ(s->LocalAddr(), "0.0.0.0:0");
}

TEST_F(SessionTest, WindowBlocksWriterUntilCreditOrDeadline) {
  Start(true);
  auto s = OpenStream();

  // The whole window goes out, then the writer waits; its deadline returns the count so far.
  s->SetWriteDeadline(SteadyClock::now() + 100ms);
  const std::string data = pattern(kInitialWindow + 5000);
  auto w = Run(s->WriteCounted(net::buffer(data)));
  EXPECT_EQ(w.n, static_cast<size_t>(kInitialWindow));
  EXPECT_EQ(errText(w.err), "i/o timeout");
  EXPECT_TRUE(w.err.error().Is(ErrorKind::kTimeout));
  ReadData(kInitialWindow);

  // Credits of the wrong size are ignored; a proper one releases the writer.
  s->SetWriteDeadline({});
  auto pending = Spawn(s->WriteCounted(net::buffer(data.data(), 5000)));
  Run(peer_->Send(frameCredit, s->ID(), std::string("\x00\x00\x13", 3)));
  Run(peer_->Send(frameCredit, s->ID(), std::string("\x00\x00\x13\x88\x00", 5)));
  Run(peer_->Sync());
  EXPECT_FALSE(pending->has_value());
  Run(peer_->Send(frameCredit, s->ID(), u32(5000)));
  RunUntil([&] { return pending->has_value(); });
  EXPECT_EQ((*pending)->n, 5000u);
  EXPECT_TRUE((*pending)->err);
  EXPECT_EQ(ReadData(5000).size(), 1u);
}

TEST_F(SessionTest, CreditRacingTheWriteDeadlineLosesNothing) {
  Start(true);
  auto s = OpenStream();
  const std::string fill = pattern(kInitialWindow);
  ASSERT_TRUE(Run(s->WriteCounted(net::buffer(fill))).err);
  ReadData(fill.size());

  // Whichever wins, the bytes on the wire match the count returned, and credit that was not
  // spent stays usable.
  const std::string chunk = pattern(40000, 3);
  for (auto offset : {-2ms, -1ms, 0ms, 1ms, 2ms}) {
    SCOPED_TRACE(offset.count());
    const auto deadline = SteadyClock::now() + 30ms;
    s->SetWriteDeadline(deadline);
    bool credited = false;
    net::steady_timer t(io_, deadline + offset);
    t.async_wait([&](boost::system::error_code) {
      net::co_spawn(
          io_,
          [](Peer& p, uint32_t id, bool& flag) -> Task<void> {
            co_await p.Send(frameCredit, id, u32(40000));
            flag = true;
          }(*peer_, s->ID(), credited),
          net::detached);
    });
    auto w = Run(s->WriteCounted(net::buffer(chunk)));
    if (!w.err) {
      EXPECT_EQ(errText(w.err), "i/o timeout");
    }
    size_t onWire = 0;
    for (const Got& g : Run(peer_->Sync())) {
      if (g.type == frameData) onWire += g.payload.size();
    }
    EXPECT_EQ(onWire, w.n);
    RunUntil([&] { return credited; });
    Run(peer_->Sync());  // the credit has been applied
    s->SetWriteDeadline({});
    if (w.n < chunk.size()) {
      auto rest = Run(s->WriteCounted(net::buffer(chunk.data() + w.n, chunk.size() - w.n)));
      EXPECT_TRUE(rest.err);
      ReadData(chunk.size() - w.n);
    }
  }
}

TEST_F(SessionTest, CreditIsReturnedInBatches) {
  Start(true);
  auto s = OpenStream();
  const std::string data = pattern(70000);
  Run(peer_->Send(frameData, s->ID(), data.substr(0, 32768)));
  Run(peer_->Send(frameData, s->ID(), data.substr(32768, 32768)));
  Run(peer_->Send(frameData, s->ID(), data.substr(65536)));

  EXPECT_TRUE(ReadAll(*s, 65535) == data.substr(0, 65535));
  EXPECT_TRUE(Run(peer_->Sync()).empty());  // no credit yet

  EXPECT_EQ(ReadAll(*s, 1), data.substr(65535, 1));
  auto frames = Run(peer_->Sync());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, frameCredit);
  EXPECT_EQ(frames[0].id, s->ID());
  EXPECT_EQ(frames[0].payload, u32(65536));
}

TEST_F(SessionTest, PeerOverrunningTheWindowResetsTheStream) {
  Start(true);
  auto s = OpenStream();
  for (int64_t sent = 0; sent < kRecvLimit; sent += kMaxPayload) {
    Run(peer_->Send(frameData, s->ID(), std::string(kMaxPayload, 'x')));
  }
  EXPECT_TRUE(Run(peer_->Sync()).empty());  // exactly at the limit is fine
  Run(peer_->Send(frameData, s->ID(), "y"));
  auto frames = Run(peer_->Sync());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, frameReset);
  EXPECT_EQ(frames[0].payload, "flow control violation");
  EXPECT_EQ(sess_->Streams(), 0u);

  // What was buffered is still delivered before the error.
  ReadAll(*s, kRecvLimit);
  std::vector<char> buf(16);
  auto r = Run(s->ReadSome(net::buffer(buf)));
  EXPECT_EQ(errText(r), "tunnel: 对端超出流控额度");
}

TEST_F(SessionTest, OversizedFrameEndsTheSession) {
  Start(true);
  auto s = OpenStream();
  Run(peer_->Send(frameData, s->ID(), std::string(32768, 'a')));  // the largest is fine
  EXPECT_TRUE(ReadAll(*s, 32768) == std::string(32768, 'a'));

  Run(peer_->SendRaw(std::string("\x02\x00\x00\x00\x01\x80\x01", 7)));
  RunUntil([&] { return served_->has_value(); });
  const std::string want = "tunnel: 帧长度 32769 超过上限";
  EXPECT_EQ((*served_)->Text(), want);
  std::vector<char> buf(16);
  EXPECT_EQ(errText(Run(s->ReadSome(net::buffer(buf)))), want);
  EXPECT_EQ(errText(Run(s->Write(net::buffer("x", 1)))), want);
  EXPECT_EQ(errText(Run(sess_->Open("a:1"))), want);
}

TEST_F(SessionTest, StreamLimitRefusesWithoutWriting) {
  Start(true);
  std::vector<StreamPtr> streams;
  for (size_t i = 0; i < kMaxStreams; ++i) streams.push_back(OpenStream());
  EXPECT_EQ(sess_->Streams(), kMaxStreams);
  EXPECT_EQ(errText(Run(sess_->Open("a:1"))), "tunnel: 流数量达到上限");
  EXPECT_EQ(errText(Run(sess_->OpenUDP())), "tunnel: 流数量达到上限");
  EXPECT_TRUE(Run(peer_->Sync()).empty());

  streams[5]->Close();
  auto fin = Run(peer_->Next());
  EXPECT_EQ(fin.type, frameFin);
  EXPECT_EQ(fin.id, streams[5]->ID());
  EXPECT_EQ(OpenStream()->ID(), 2 * kMaxStreams + 1);

  // Targets the peer would refuse never leave.
  EXPECT_EQ(errText(Run(sess_->Open("bad target:1"))), "tunnel: 目标地址无效");
}

TEST_F(SessionTest, DatagramStream) {
  Start(true);
  auto u = Run(sess_->OpenUDP());
  ASSERT_TRUE(u);
  Got open = Run(peer_->Next());
  EXPECT_EQ(open.type, frameOpenUDP);
  EXPECT_TRUE(open.payload.empty());
  StreamPtr s = *u;
  EXPECT_EQ(s->RemoteTunnelAddr().Network(), "udp");
  EXPECT_EQ(s->RemoteTunnelAddr().String(), "203.0.113.9:443");

  // Sizes: the largest encoding fits one frame exactly.
  const std::string addr255(255, 'h');
  EXPECT_TRUE(Run(s->WriteTo(std::string(32512, 'p'), addr255)));
  Got g = Run(peer_->Next());
  EXPECT_EQ(g.payload.size(), kMaxPayload);
  auto d = decodeDatagram(g.payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addr, addr255);
  EXPECT_EQ(errText(Run(s->WriteTo(std::string(32513, 'p'), addr255))), "tunnel: 报文过大");
  EXPECT_EQ(errText(Run(s->WriteTo("x", std::string(256, 'h')))), "tunnel: 地址过长");
  EXPECT_EQ(errText(Run(s->Write(net::buffer("x", 1)))), "tunnel: UDP 流请用 WriteTo");
  auto tcp = OpenStream();
  EXPECT_EQ(errText(Run(tcp->WriteTo("x", "1.1.1.1:53"))), "tunnel: TCP 流请用 Write");
  EXPECT_TRUE(Run(peer_->Sync()).empty());

  // Receiving: the payload is cut to the buffer, credit goes back per datagram.
  Run(peer_->Send(frameData, s->ID(), *encodeDatagram("8.8.8.8:53", "hello")));
  char buf[3];
  auto r = Run(s->ReadFrom(net::buffer(buf)));
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(std::string(buf, r->n), "hel");
  EXPECT_EQ(r->src, "8.8.8.8:53");
  auto frames = Run(peer_->Sync());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, frameCredit);
  EXPECT_EQ(frames[0].payload, u32(1 + 10 + 5));

  for (std::string bad : {std::string(), std::string("\x09" "abc")}) {
    Run(peer_->Send(frameData, s->ID(), bad));
    EXPECT_EQ(errText(Run(s->ReadFrom(net::buffer(buf)))), "tunnel: 报文格式错误");
  }
  // A datagram read through the stream interface drops the address.
  Run(peer_->Send(frameData, s->ID(), *encodeDatagram("[::1]:53", "ab")));
  auto n = Run(s->ReadSome(net::buffer(buf)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ab");
}

// An unread datagram stream is bounded by the receive limit, empty datagram frames included:
// each queued entry costs the peer at least a byte.
TEST_F(SessionTest, DatagramQueueIsBoundedEvenForEmptyFrames) {
  Start(true);
  auto u = Run(sess_->OpenUDP());
  ASSERT_TRUE(u);
  (void)Run(peer_->Next());  // the open
  StreamPtr s = *u;
  const std::string addr = "8.8.8.8:53";
  const std::string full = *encodeDatagram(addr, std::string(kMaxPayload - 1 - addr.size(), 'd'));
  ASSERT_EQ(full.size(), kMaxPayload);
  for (int64_t sent = 0; sent < kRecvLimit; sent += static_cast<int64_t>(full.size())) {
    Run(peer_->Send(frameData, s->ID(), full));
  }
  EXPECT_TRUE(Run(peer_->Sync()).empty());  // exactly at the limit: still fine
  Run(peer_->Send(frameData, s->ID(), ""));
  auto frames = Run(peer_->Sync());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, frameReset);
  EXPECT_EQ(frames[0].payload, kResetFlowViolation);
  // What was queued within the limit is still delivered; then the reason.
  std::vector<char> buf(kMaxPayload);
  for (int64_t got = 0; got < kRecvLimit; got += static_cast<int64_t>(full.size())) {
    ASSERT_TRUE(Run(s->ReadFrom(net::buffer(buf))));
  }
  EXPECT_EQ(errText(Run(s->ReadFrom(net::buffer(buf)))), "tunnel: 对端超出流控额度");
}

TEST_F(SessionTest, PeerResetFailsWaitingReader) {
  Start(true);
  struct Case {
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {"tunnel: 目标地址无效", "tunnel: 目标地址无效"},
      {"", "tunnel: 对端重置了这条流"},
      {std::string(255, 'r'), std::string(255, 'r')},
      {std::string(256, 'r'), "tunnel: 对端重置了这条流"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 20));
    auto s = OpenStream();
    std::vector<char> buf(8);
    auto reading = Spawn(s->ReadSome(net::buffer(buf)));
    test::Drain(io_);
    EXPECT_FALSE(reading->has_value());
    Run(peer_->Send(frameReset, s->ID(), c.reason));
    RunUntil([&] { return reading->has_value(); });
    EXPECT_EQ(errText(**reading), c.want);
    EXPECT_EQ(errText(Run(s->Write(net::buffer("x", 1)))), c.want);
    EXPECT_EQ(sess_->Streams(), 0u);
  }
}

TEST_F(SessionTest, FinAndHalfClose) {
  Start(true);
  // Data queued before the peer's fin is all delivered first.
  auto a = OpenStream();
  Run(peer_->Send(frameData, a->ID(), "abc"));
  Run(peer_->Send(frameData, a->ID(), "def"));
  Run(peer_->Send(frameFin, a->ID()));
  Run(peer_->Sync());
  EXPECT_EQ(ReadAll(*a, 6), "abcdef");
  std::vector<char> buf(8);
  auto eof = Run(a->ReadSome(net::buffer(buf)));
  EXPECT_EQ(errText(eof), "EOF");
  EXPECT_EQ(eof.error().Kind(), ErrorKind::kEOF);
  EXPECT_EQ(sess_->Streams(), 1u);  // our side is still open
  a->Close();
  EXPECT_EQ(sess_->Streams(), 0u);
  EXPECT_EQ(Run(peer_->Next()).type, frameFin);

  // Half close: fin goes out, writes stop, reads go on until the peer's fin.
  auto b = OpenStream();
  EXPECT_TRUE(b->CanHalfClose());
  b->CloseWrite();
  auto frames = Run(peer_->Sync());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, frameFin);
  EXPECT_EQ(frames[0].id, b->ID());
  EXPECT_EQ(errText(Run(b->Write(net::buffer("x", 1)))), "tunnel: 流已关闭");
  Run(peer_->Send(frameData, b->ID(), "reply"));
  EXPECT_EQ(ReadAll(*b, 5), "reply");
  Run(peer_->Send(frameFin, b->ID()));
  EXPECT_EQ(errText(Run(b->ReadSome(net::buffer(buf)))), "EOF");
  EXPECT_EQ(sess_->Streams(), 0u);
  b->Close();  // no second fin
  EXPECT_TRUE(Run(peer_->Sync()).empty());
}

// The accepting side closes a stream whole and drops what follows its fin without credit: on
// the opening side the peer's fin ends a writer waiting for credit, and every later write, while
// the reads still drain what arrived first.
TEST_F(SessionTest, PeerFinEndsWritesOnTheOpeningSide) {
  Start(true);
  auto s = OpenStream();
  const std::string data = pattern(kInitialWindow + 5000);
  auto blocked = Spawn(s->WriteCounted(net::buffer(data)));
  ReadData(kInitialWindow);
  EXPECT_FALSE(blocked->has_value());
  Run(peer_->Send(frameData, s->ID(), "413"));
  Run(peer_->Send(frameFin, s->ID()));
  RunUntil([&] { return blocked->has_value(); });
  EXPECT_EQ((*blocked)->n, static_cast<size_t>(kInitialWindow));
  EXPECT_EQ(errText((*blocked)->err), "tunnel: 对端已关闭这条流");
  EXPECT_EQ(errText(Run(s->Write(net::buffer("x", 1)))), "tunnel: 对端已关闭这条流");
  EXPECT_EQ(ReadAll(*s, 3), "413");
  std::vector<char> buf(8);
  EXPECT_EQ(errText(Run(s->ReadSome(net::buffer(buf)))), "EOF");
  s->Close();
  EXPECT_EQ(sess_->Streams(), 0u);
  auto frames = Run(peer_->Sync());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, frameFin);
}

TEST_F(SessionTest, AcceptingSideKeepsWritingAfterThePeersHalfClose) {
  std::vector<StreamPtr> accepted;
  Start(false, 8 << 20, [&](StreamPtr s) -> Task<void> {
    accepted.push_back(s);
    co_return;
  });
  Run(peer_->Send(frameOpen, 3, "example.com:443"));
  Run(peer_->Send(frameFin, 3));
  Run(peer_->Sync());
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_TRUE(Run(accepted[0]->Write(net::buffer("reply", 5))));
  Got g = Run(peer_->Next());
  EXPECT_EQ(g.type, frameData);
  EXPECT_EQ(g.payload, "reply");
}

TEST_F(SessionTest, CloseDoesNotFailAWaitingReadButADeadlineDoes) {
  Start(true);
  auto s = OpenStream();
  std::vector<char> buf(8);
  auto reading = Spawn(s->ReadSome(net::buffer(buf)));
  test::Drain(io_);
  s->Close();
  Run(peer_->Send(frameData, s->ID(), "late"));  // dropped: the stream is gone
  auto frames = Run(peer_->Sync());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, frameFin);
  EXPECT_FALSE(reading->has_value());
  EXPECT_EQ(errText(Run(s->Write(net::buffer("x", 1)))), "tunnel: 流已关闭");

  s->ExpireReads();
  RunUntil([&] { return reading->has_value(); });
  EXPECT_EQ(errText(**reading), "i/o timeout");

  // Abort sends the reason as a reset instead.
  auto t = OpenStream();
  t->Abort("tunnel: 目标连不上（refused）");
  frames = Run(peer_->Sync());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, frameReset);
  EXPECT_EQ(frames[0].id, t->ID());
  EXPECT_EQ(frames[0].payload, "tunnel: 目标连不上（refused）");
  EXPECT_EQ(sess_->Streams(), 0u);
}

// WaitReadable ends its wait wherever a read would end its own, and takes nothing: the read
// after it sees what it would have seen without it. Until then it waits, as a read would.
TEST_F(SessionTest, WaitReadableWakesWhereAReadWouldAndConsumesNothing) {
  Start(true);
  struct Case {
    std::string name;
    bool udp = false;
    std::function<void(Stream&)> wake;
    std::string read;  // the bytes of the read that follows, or its error
  };
  const std::vector<Case> cases = {
      {"data", false, [&](Stream& s) { Run(peer_->Send(frameData, s.ID(), "abc")); }, "abc"},
      {"datagram", true,
       [&](Stream& s) {
         Run(peer_->Send(frameData, s.ID(), *encodeDatagram("8.8.8.8:53", "dns")));
       },
       "dns"},
      {"fin", false, [&](Stream& s) { Run(peer_->Send(frameFin, s.ID())); }, "EOF"},
      {"reset", false,
       [&](Stream& s) { Run(peer_->Send(frameReset, s.ID(), "tunnel: 目标地址无效")); },
       "tunnel: 目标地址无效"},
      {"deadline reached while waiting", false,
       [](Stream& s) { s.SetReadDeadline(SteadyClock::now() + 20ms); }, "i/o timeout"},
      {"deadline already past", false, [](Stream& s) { s.ExpireReads(); }, "i/o timeout"},
      {"session end", false, [&](Stream&) { sess_->CloseWith(Error("test: gone")); },
       "test: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPtr s;
    if (c.udp) {
      auto u = Run(sess_->OpenUDP());
      ASSERT_TRUE(u) << errText(u);
      (void)Run(peer_->Next());  // the open
      s = *u;
    } else {
      s = OpenStream();
    }
    auto waiting = Spawn(s->WaitReadable());
    RunFor(10ms);
    EXPECT_FALSE(waiting->has_value());
    c.wake(*s);
    RunUntil([&] { return waiting->has_value(); });
    EXPECT_TRUE(**waiting) << errText(**waiting);
    EXPECT_TRUE(Run(s->WaitReadable()));  // still ready: nothing was taken

    char buf[16];
    auto r = Run(s->ReadSome(net::buffer(buf)));
    EXPECT_EQ(r ? std::string(buf, *r) : r.error().Text(), c.read);
    if (c.name == "data") {
      // Read to the end, the stream is waited on again.
      auto again = Spawn(s->WaitReadable());
      RunFor(10ms);
      EXPECT_FALSE(again->has_value());
      s->ExpireReads();
      RunUntil([&] { return again->has_value(); });
    }
    s->Close();
    // The peer takes what the stream sent, its fin last, so the next open is the next frame.
    while (!sess_->Ended()) {
      Got g = Run(peer_->Next());
      if (g.type == frameFin && g.id == s->ID()) break;
    }
  }
}

// A cancelled wait fails and leaves the stream as it was.
TEST_F(SessionTest, WaitReadableCanBeCancelled) {
  Start(true);
  auto s = OpenStream();
  net::cancellation_signal cancel;
  std::optional<Status> got;
  net::co_spawn(io_, s->WaitReadable(),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Status st) {
                  EXPECT_FALSE(e);
                  got = std::move(st);
                }));
  RunFor(10ms);
  EXPECT_FALSE(got.has_value());
  cancel.emit(net::cancellation_type::terminal);
  RunUntil([&] { return got.has_value(); });
  EXPECT_EQ(errText(*got), "operation was canceled");

  Run(peer_->Send(frameData, s->ID(), "still here"));
  EXPECT_TRUE(Run(s->WaitReadable()));
  EXPECT_EQ(ReadAll(*s, 10), "still here");
}

TEST_F(SessionTest, UnknownFramesAreIgnoredAndPingsAnswered) {
  Start(true);
  auto s = OpenStream();
  const int64_t before = sess_->LastRecv();
  Run(peer_->Send(0, 0, "zero"));
  Run(peer_->Send(9, 1, "nine"));
  Run(peer_->Send(255, 7, std::string(100, 'x')));
  Run(peer_->Send(frameData, 77, "no such stream"));
  Run(peer_->Send(frameFin, 77));
  Run(peer_->Send(frameReset, 77, "x"));
  Run(peer_->Send(frameCredit, 77, u32(1)));
  Run(peer_->Send(framePong, 0, "unasked"));
  for (std::string payload : {std::string(), std::string("abcde"), std::string(1000, 'p')}) {
    Run(peer_->Send(framePing, 0, payload));
    Got g = Run(peer_->Next());
    EXPECT_EQ(g.type, framePong);
    EXPECT_EQ(g.id, 0u);
    EXPECT_EQ(g.payload, payload);
  }
  EXPECT_FALSE(sess_->Ended());
  EXPECT_GE(sess_->LastRecv(), before);
  EXPECT_EQ(sess_->Streams(), 1u);

  // Our own pings: SendPing returns once written, Ping once the pong is back.
  ASSERT_TRUE(Run(sess_->SendPing()));
  Got ping = Run(peer_->Next());
  EXPECT_EQ(ping.type, framePing);
  EXPECT_EQ(ping.payload.size(), 4u);
  auto waiting = Spawn(sess_->Ping());
  Got ping2 = Run(peer_->Next());
  EXPECT_NE(ping2.payload, ping.payload);
  test::Drain(io_);
  EXPECT_FALSE(waiting->has_value());
  Run(peer_->Send(framePong, 0, ping2.payload));
  RunUntil([&] { return waiting->has_value(); });
  EXPECT_TRUE(**waiting);
}

// The peer stops reading while the session's writer is in the middle of a data frame with
// more data queued behind it. Frames that need an answer must not stop the reader: what comes
// after them is still processed, and the answer goes out ahead of the queued data.
class BackedUpWriterTest : public SessionTest {
 protected:
  static constexpr size_t kBulk = 100000;

  // An accepting session over a small pipe, with streams 1 and 3 accepted and `extra` more.
  void StartAccepting(size_t extra = 0) {
    if (sess_) sess_->Close();
    accepted_.clear();
    Start(false, 4096, [this](StreamPtr s) -> Task<void> {
      accepted_.push_back(std::move(s));
      co_return;
    });
    Run(peer_->Send(frameOpen, 1, "a.example:1"));
    Run(peer_->Send(frameOpen, 3, "b.example:1"));
    for (uint32_t id = 5; id < 5 + 2 * extra; id += 2) Run(peer_->Send(frameOpen, id, "x:1"));
    RunUntil([&] { return accepted_.size() == 2 + extra; });
  }

  // Stream 1 writes kBulk bytes (the writer blocks on the full pipe); stream 3 queues "queued".
  void BackUpWriter() {
    bulk_ = Spawn(accepted_[0]->WriteCounted(net::buffer(bulkData_)));
    queued_ = Spawn(accepted_[1]->WriteCounted(net::buffer(std::string_view("queued"))));
    test::Drain(io_);
    ASSERT_FALSE(bulk_->has_value());
  }

  // The peer reads again: everything the writer held, then a sync. Returns all frames but the
  // data of stream 1.
  std::vector<Got> DrainWriter() {
    std::vector<Got> frames;
    size_t bulk = 0;
    while (bulk < kBulk) {
      Got g = Run(peer_->Next());
      if (g.type == frameData && g.id == 1) {
        bulk += g.payload.size();
      } else {
        frames.push_back(std::move(g));
      }
    }
    for (Got& g : Run(peer_->Sync())) frames.push_back(std::move(g));
    RunUntil([&] { return bulk_->has_value() && queued_->has_value(); });
    EXPECT_EQ((*bulk_)->n, kBulk);
    return frames;
  }

  // The reader went on past the frames sent before "after".
  void ExpectReaderWentOn() {
    Run(peer_->Send(frameData, 1, "after"));
    EXPECT_EQ(ReadAll(*accepted_[0], 5), "after");
  }

  std::vector<StreamPtr> accepted_;
  const std::string bulkData_ = pattern(kBulk);
  std::shared_ptr<std::optional<Stream::WriteResult>> bulk_, queued_;
};

TEST_F(BackedUpWriterTest, AnswersDoNotWaitAndGoAheadOfData) {
  struct Case {
    const char* name;
    size_t extra;  // streams opened beforehand
    Got ask;
    Got answer;
  };
  const Case cases[] = {
      {"ping", 0, {framePing, 0, "are you there"}, {framePong, 0, "are you there"}},
      {"bad target", 0, {frameOpen, 1001, "a b:1"}, {frameReset, 1001, std::string(kErrBadTarget)}},
      {"stream limit", kMaxStreams - 2, {frameOpen, 1001, "c.example:1"},
       {frameReset, 1001, std::string(kErrTooManyStreams)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAccepting(c.extra);
    BackUpWriter();
    Run(peer_->Send(c.ask.type, c.ask.id, c.ask.payload));
    ExpectReaderWentOn();

    auto frames = DrainWriter();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, c.answer.type);
    EXPECT_EQ(frames[0].id, c.answer.id);
    EXPECT_EQ(frames[0].payload, c.answer.payload);
    EXPECT_EQ(frames[1].id, 3u);  // queued before the answer, written after it
    EXPECT_EQ(frames[1].payload, "queued");
    EXPECT_FALSE(sess_->Ended());
  }
}

// A peer flooding frames that need an answer while not reading costs bounded memory: pongs
// pending at once coalesce into one carrying the latest payload, refusals stop at a fixed bound.
TEST_F(BackedUpWriterTest, FloodsOfAnswersStayBounded) {
  constexpr uint32_t kFlood = 1000;

  StartAccepting();
  BackUpWriter();
  for (uint32_t i = 0; i < kFlood; ++i) Run(peer_->Send(framePing, 0, "ping " + std::to_string(i)));
  ExpectReaderWentOn();
  std::vector<std::string> pongs;
  for (const Got& g : DrainWriter()) {
    if (g.type == framePong) pongs.push_back(g.payload);
  }
  EXPECT_EQ(pongs, std::vector<std::string>{"ping 999"});

  StartAccepting();
  BackUpWriter();
  for (uint32_t i = 0; i < kFlood; ++i) Run(peer_->Send(frameOpen, 1001 + 2 * i, "bad target"));
  ExpectReaderWentOn();
  std::vector<uint32_t> refused;
  for (const Got& g : DrainWriter()) {
    if (g.type == frameReset) refused.push_back(g.id);
  }
  ASSERT_EQ(refused.size(), kMaxPendingRefusals);
  EXPECT_EQ(refused.front(), 1001u);
  EXPECT_EQ(refused.back(), 1001 + 2 * (kMaxPendingRefusals - 1));
  // Once written, the room is free again.
  Run(peer_->Send(frameOpen, 9001, "bad target"));
  Got again = Run(peer_->Next());
  EXPECT_EQ(again.type, frameReset);
  EXPECT_EQ(again.id, 9001u);
}

TEST_F(SessionTest, OpeningSideRefusesPeerOpens) {
  for (uint8_t type : {frameOpen, frameOpenUDP}) {
    SCOPED_TRACE(int(type));
    Start(true);
    Run(peer_->Send(type, 3, type == frameOpen ? "a:1" : ""));
    RunUntil([&] { return served_->has_value(); });
    EXPECT_EQ((*served_)->Text(), "tunnel: 协议错误");
    EXPECT_EQ(errText(Run(sess_->Open("a:1"))), "tunnel: 协议错误");
  }
}

TEST_F(SessionTest, AcceptingSideHandsStreamsToHandler) {
  std::vector<StreamPtr> accepted;
  Start(false, 8 << 20, [&](StreamPtr s) -> Task<void> {
    accepted.push_back(s);
    co_return;
  });

  Run(peer_->Send(frameOpen, 3, "example.com:443"));
  Run(peer_->Send(frameOpenUDP, 5));
  Run(peer_->Send(frameOpen, 4, "even.example:1"));  // even ids are the peer's mistake
  Run(peer_->Send(frameOpen, 0, "zero.example:1"));
  EXPECT_TRUE(Run(peer_->Sync()).empty());
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0]->Target(), "example.com:443");
  EXPECT_EQ(accepted[0]->RemoteTunnelAddr().Network(), "tcp");
  EXPECT_EQ(accepted[0]->RemoteAddr(), "example.com:443");
  EXPECT_TRUE(accepted[1]->IsUDP());
  EXPECT_EQ(accepted[1]->RemoteTunnelAddr().Network(), "udp");

  // Bad targets are refused per stream; the session goes on.
  for (std::string bad : {std::string(), std::string("a b:1"), std::string(262, 'a'),
                          std::string("a\x7f:1")}) {
    Run(peer_->Send(frameOpen, 7, bad));
    Got g = Run(peer_->Next());
    EXPECT_EQ(g.type, frameReset);
    EXPECT_EQ(g.id, 7u);
    EXPECT_EQ(g.payload, "tunnel: 目标地址无效");
  }

  // Data flows both ways on an accepted stream.
  Run(peer_->Send(frameData, 3, "ping"));
  EXPECT_EQ(ReadAll(*accepted[0], 4), "ping");
  ASSERT_TRUE(Run(accepted[0]->Write(net::buffer("pong", 4))));
  Got reply = Run(peer_->Next());
  EXPECT_EQ(reply.id, 3u);
  EXPECT_EQ(reply.payload, "pong");

  // Up to the limit, then refusals.
  for (uint32_t id = 9; sess_->Streams() < kMaxStreams; id += 2) {
    Run(peer_->Send(frameOpen, id, "x:1"));
    Run(peer_->Sync());
  }
  Run(peer_->Send(frameOpen, 1001, "x:1"));
  Got full = Run(peer_->Next());
  EXPECT_EQ(full.type, frameReset);
  EXPECT_EQ(full.id, 1001u);
  EXPECT_EQ(full.payload, "tunnel: 流数量达到上限");

  // A live id opened again is a protocol error.
  Run(peer_->Send(frameOpen, 3, "again:1"));
  RunUntil([&] { return served_->has_value(); });
  EXPECT_EQ((*served_)->Text(), "tunnel: 协议错误");
}

TEST_F(SessionTest, SessionEndFailsEveryBlockedStream) {
  Start(true);
  int hookCalls = 0;
  sess_->SetOnClose([&](Session& s) {
    ++hookCalls;
    EXPECT_TRUE(s.Ended());
  });
  std::vector<std::shared_ptr<std::optional<Result<size_t>>>> reads, writes;
  std::vector<std::vector<char>> bufs(4, std::vector<char>(16));
  const std::string big = pattern(kInitialWindow + 1);
  std::vector<StreamPtr> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(OpenStream());
  for (int i = 0; i < 4; ++i) {
    reads.push_back(Spawn(streams[i]->ReadSome(net::buffer(bufs[i]))));
    writes.push_back(Spawn(streams[4 + i]->Write(net::buffer(big))));
  }
  auto udp = Run(sess_->OpenUDP());
  ASSERT_TRUE(udp);
  char ubuf[4];
  auto udpRead = Spawn((*udp)->ReadFrom(net::buffer(ubuf)));
  auto ping = Spawn(sess_->Ping());
  auto done = Spawn([](std::shared_ptr<Session> s) -> Task<bool> {
    co_await s->Done();
    co_return true;
  }(sess_));
  RunFor(50ms);
  for (auto& r : reads) EXPECT_FALSE(r->has_value());
  for (auto& w : writes) EXPECT_FALSE(w->has_value());
  EXPECT_FALSE(done->has_value());

  sess_->CloseWith(Error("test: gone"));
  sess_->CloseWith(Error("test: second"));  // ignored
  RunUntil([&] {
    for (auto& r : reads)
      if (!r->has_value()) return false;
    for (auto& w : writes)
      if (!w->has_value()) return false;
    return udpRead->has_value() && ping->has_value() && done->has_value() &&
           served_->has_value();
  });
  for (auto& r : reads) EXPECT_EQ(errText(**r), "test: gone");
  for (auto& w : writes) EXPECT_EQ(errText(**w), "test: gone");
  EXPECT_EQ(errText(**udpRead), "test: gone");
  EXPECT_EQ(errText(**ping), "test: gone");
  EXPECT_EQ((*served_)->Text(), "test: gone");
  EXPECT_EQ(errText(Run(sess_->Open("a:1"))), "test: gone");
  EXPECT_EQ(errText(Run(sess_->SendPing())), "test: gone");
  EXPECT_EQ(sess_->Err()->Text(), "test: gone");
  EXPECT_EQ(sess_->Streams(), 0u);
  RunUntil([&] { return hookCalls == 1; });
  RunFor(20ms);
  EXPECT_EQ(hookCalls, 1);
}

TEST_F(SessionTest, PeerHangupEndsTheSession) {
  Start(true);
  auto s = OpenStream();
  std::vector<char> buf(8);
  auto reading = Spawn(s->ReadSome(net::buffer(buf)));
  Run(peer_->SendRaw(std::string("\x02\x00\x00\x00\x01\x00\x09" "abc", 10)));  // cut frame
  peer_->conn().Close();
  RunUntil([&] { return served_->has_value() && reading->has_value(); });
  EXPECT_EQ((*served_)->Text(), "tunnel: 会话已断开");
  EXPECT_EQ(errText(**reading), "tunnel: 会话已断开");
}

TEST_F(SessionTest, ReadTimeoutEndsASilentSession) {
  Start(false, 8 << 20, {}, 150ms);
  // Frames keep it alive...
  for (int i = 0; i < 4; ++i) {
    RunFor(60ms);
    Run(peer_->Sync());
  }
  EXPECT_FALSE(sess_->Ended());
  // ...silence ends it.
  const auto quiet = SteadyClock::now();
  RunUntil([&] { return served_->has_value(); });
  EXPECT_GE(SteadyClock::now() - quiet, 100ms);
  EXPECT_EQ((*served_)->Text(), "i/o timeout");
}

TEST_F(SessionTest, WriteDeadlineFollowsReceivedFrames) {
  // No frame received yet: no write deadline.
  Start(true, 8 << 20, {}, {}, 100ms);
  RunFor(150ms);
  ASSERT_TRUE(Run(sess_->SendPing()));
  Run(peer_->Next());

  // After a frame, a write later than the deadline fails and ends the session.
  Run(peer_->Sync());
  RunFor(150ms);
  EXPECT_EQ(errText(Run(sess_->SendPing())), "i/o timeout");
  RunUntil([&] { return served_->has_value(); });
  EXPECT_EQ((*served_)->Text(), "i/o timeout");
}

TEST_F(SessionTest, WriteStuckPastTheDeadlineEndsTheSession) {
  Start(true, 64, {}, {}, 100ms);  // a tiny pipe the peer does not drain
  auto s = OpenStream();
  Run(peer_->Send(framePong, 0, "x"));
  RunFor(10ms);
  // More than the stream copies, so the write waits on the stuck connection.
  const std::string data = pattern(kTailSize + 10000);
  auto w = Spawn(s->Write(net::buffer(data)));
  RunUntil([&] { return served_->has_value(); });
  EXPECT_EQ((*served_)->Text(), "i/o timeout");
  RunUntil([&] { return w->has_value(); });
  EXPECT_EQ(errText(**w), "i/o timeout");
}

// Both ends ping while both writers are stuck behind a connection the other end has stopped
// reading: each reader must go on reading (data and credit) instead of waiting to send its
// pong, or neither writer ever moves again.
TEST(SessionPairTest, PingsWhileBothWritersAreBlockedDoNotDeadlock) {
  net::io_context io;
  auto p = test::MakePipe(io.get_executor(), 1024);
  auto client = Session::Create(p.a, true, Session::Key{}, "server:443");
  auto server = Session::Create(p.b, false, Session::Key{}, "client:1");
  StreamPtr accepted;
  net::co_spawn(io, server->Serve([&](StreamPtr s) -> Task<void> {
    accepted = std::move(s);
    co_return;
  }), net::detached);
  net::co_spawn(io, client->Serve(), net::detached);
  auto opened = test::RunTask(io, client->Open("peer:1"));
  ASSERT_TRUE(opened) << errText(opened);
  StreamPtr mine = *opened;
  test::RunTask(io, [](StreamPtr& s) -> Task<void> {  // the open has been accepted
    while (!s) co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
  }(accepted));

  // More than a window each way, so credit has to come back through the readers too.
  constexpr size_t kBytes = 3 * kInitialWindow;
  int finished = 0;
  bool ok = true;
  auto check = [&](bool good) {
    ok = ok && good;
    ++finished;
  };
  // The pings are queued first, so each reaches the other end while its writer is blocked.
  for (auto& s : {client, server}) {
    net::co_spawn(io, [](std::shared_ptr<Session> sess) -> Task<bool> {
      co_return bool(co_await sess->Ping());
    }(s), [&](std::exception_ptr e, bool good) { check(!e && good); });
  }
  for (int side = 0; side < 2; ++side) {
    StreamPtr s = side == 0 ? mine : accepted;
    const std::string out = pattern(kBytes, side);
    const std::string in = pattern(kBytes, 1 - side);
    net::co_spawn(io, [](StreamPtr st, std::string data) -> Task<bool> {
      co_return bool(co_await st->Write(net::buffer(data)));
    }(s, out), [&](std::exception_ptr e, bool good) { check(!e && good); });
    net::co_spawn(io, [](StreamPtr st, std::string want) -> Task<bool> {
      std::string got;
      std::vector<char> buf(16 * 1024);
      while (got.size() < want.size()) {
        auto r = co_await st->ReadSome(net::buffer(buf));
        if (!r) co_return false;
        got.append(buf.data(), *r);
      }
      co_return got == want;
    }(s, in), [&](std::exception_ptr e, bool good) { check(!e && good); });
  }

  // A guard instead of hanging forever when they do deadlock.
  const auto until = SteadyClock::now() + 20s;
  while (finished < 6 && SteadyClock::now() < until) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  EXPECT_EQ(finished, 6) << "deadlocked";
  EXPECT_TRUE(ok);
  EXPECT_FALSE(client->Ended());
  EXPECT_FALSE(server->Ended());
  client->Close();
  server->Close();
  test::Drain(io);
}

// Two real sessions, several threads: many streams echo through the server side, with more
// data than one window so credit has to flow, and a datagram stream alongside.
TEST(SessionPairTest, EchoAcrossThreads) {
  net::io_context io;
  auto p = test::MakePipe(io.get_executor(), 64 * 1024);
  auto client = Session::Create(p.a, true, Session::Key{}, "server:443");
  auto server = Session::Create(p.b, false, Session::Key{}, "client:1");
  auto echo = [](StreamPtr s) -> Task<void> {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      if (s->IsUDP()) {
        auto r = co_await s->ReadFrom(net::buffer(buf));
        if (!r || !co_await s->WriteTo(std::string_view(buf.data(), r->n), r->src)) break;
      } else {
        auto r = co_await s->ReadSome(net::buffer(buf));
        if (!r || !co_await s->Write(net::buffer(buf.data(), *r))) break;
      }
    }
    s->Close();
  };
  net::co_spawn(io, server->Serve(echo), net::detached);
  net::co_spawn(io, client->Serve(), net::detached);

  constexpr int kStreams = 6;
  constexpr size_t kBytes = 600 * 1000;
  std::atomic<int> ok{0};
  auto one = [](std::shared_ptr<Session> c, int i, std::atomic<int>& okCount) -> Task<void> {
    auto s = co_await c->Open("echo:" + std::to_string(i));
    if (!s) co_return;
    const std::string data = pattern(kBytes, i);
    auto writer = [](StreamPtr st, std::string d) -> Task<void> {
      for (size_t off = 0; off < d.size(); off += 50000) {
        const size_t n = std::min<size_t>(50000, d.size() - off);
        if (!co_await st->Write(net::buffer(d.data() + off, n))) co_return;
      }
      st->CloseWrite();
    };
    net::co_spawn(co_await net::this_coro::executor, writer(*s, data), net::detached);
    std::string got;
    std::vector<char> buf(20000);
    for (;;) {
      auto r = co_await (*s)->ReadSome(net::buffer(buf));
      if (!r) break;
      got.append(buf.data(), *r);
    }
    (*s)->Close();
    if (got == data) ++okCount;
  };
  auto dgram = [](std::shared_ptr<Session> c, std::atomic<int>& okCount) -> Task<void> {
    auto s = co_await c->OpenUDP();
    if (!s) co_return;
    std::vector<char> buf(2000);
    for (int i = 0; i < 200; ++i) {
      const std::string msg = pattern(1000, i);
      if (!co_await (*s)->WriteTo(msg, "10.0.0.1:53")) co_return;
      auto r = co_await (*s)->ReadFrom(net::buffer(buf));
      if (!r || r->src != "10.0.0.1:53" || std::string(buf.data(), r->n) != msg) co_return;
    }
    (*s)->Close();
    ++okCount;
  };
  for (int i = 0; i < kStreams; ++i) net::co_spawn(io, one(client, i, ok), net::detached);
  net::co_spawn(io, dgram(client, ok), net::detached);

  std::vector<std::thread> threads;
  auto guard = net::make_work_guard(io);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  const auto until = SteadyClock::now() + 60s;
  while (ok.load() < kStreams + 1 && SteadyClock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok.load(), kStreams + 1);
  // Every stream left both tables.
  const auto settle = SteadyClock::now() + 5s;
  while ((client->Streams() > 0 || server->Streams() > 0) && SteadyClock::now() < settle) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(client->Streams(), 0u);
  EXPECT_EQ(server->Streams(), 0u);
  client->Close();
  server->Close();
  guard.reset();  // every task ends with the sessions, so run() returns by itself
  for (auto& t : threads) t.join();
}

// Counts the writes a session makes on its connection.
class CountingConn final : public Conn {
 public:
  explicit CountingConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  Task<Result<size_t>> ReadSome(net::mutable_buffer b) override { return c_->ReadSome(b); }
  Task<Result<size_t>> Write(net::const_buffer b) override {
    ++writes;
    return c_->Write(b);
  }
  void CloseWrite() override { c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  net::any_io_executor Executor() const override { return c_->Executor(); }
  int writes = 0;

 private:
  std::shared_ptr<Conn> c_;
};

// What several streams queue while the writer is busy leaves in one write of the connection:
// credit first, then data in the order it was queued.
TEST(SessionBatchTest, FramesQueuedWhileWritingLeaveInOneWrite) {
  net::io_context io;
  auto p = test::MakePipe(io.get_executor(), 4096);
  auto counted = std::make_shared<CountingConn>(p.a);
  auto sess = Session::Create(counted, true, Session::Key{}, "server:443");
  net::co_spawn(io, sess->Serve(), net::detached);
  Peer peer(p.b);
  std::vector<StreamPtr> st;
  for (int i = 0; i < 5; ++i) {
    const std::string target = "t:" + std::to_string(i);
    auto s = test::RunTask(io, sess->Open(target));
    ASSERT_TRUE(s) << errText(s);
    st.push_back(*s);
    EXPECT_EQ(test::RunTask(io, peer.Next()).type, frameOpen);
  }

  // Stream 0's write fills the pipe and holds the writer in the middle of a send.
  const std::string bulk = pattern(100000);
  bool bulkDone = false;
  net::co_spawn(io, st[0]->Write(net::buffer(bulk)),
                [&](std::exception_ptr, Result<size_t> r) { bulkDone = r.has_value(); });
  test::Drain(io);
  const int before = counted->writes;
  // Meanwhile stream 1 reads enough to owe credit, and three others write a piece each.
  for (int i = 0; i < 2; ++i) {
    test::RunTask(io, peer.Send(frameData, st[1]->ID(), bulk.substr(0, 32768)));
  }
  std::vector<char> buf(kMaxPayload);
  for (size_t got = 0; got < 65536;) {
    auto r = test::RunTask(io, st[1]->ReadSome(net::buffer(buf)));
    ASSERT_TRUE(r) << errText(r);
    got += *r;
  }
  for (int i = 2; i < 5; ++i) {
    auto w = test::RunTask(io, st[i]->Write(net::buffer("piece", 5)));
    ASSERT_TRUE(w) << errText(w);  // copied: returns while the writer is still stuck
  }
  EXPECT_FALSE(bulkDone);
  EXPECT_EQ(counted->writes, before);

  std::vector<std::pair<uint8_t, uint32_t>> order;
  size_t bulkBytes = 0;
  while (bulkBytes < bulk.size() || order.size() < 4) {
    Got g = test::RunTask(io, peer.Next());
    if (g.id == st[0]->ID()) {
      bulkBytes += g.payload.size();
      if (bulkBytes > 65536) order.emplace_back(g.type, g.id);  // after the first send
    } else {
      order.emplace_back(g.type, g.id);
    }
  }
  const std::vector<std::pair<uint8_t, uint32_t>> want = {
      {frameCredit, st[1]->ID()}, {frameData, st[2]->ID()}, {frameData, st[3]->ID()},
      {frameData, st[4]->ID()},   {frameData, st[0]->ID()}, {frameData, st[0]->ID()}};
  EXPECT_EQ(order, want);
  // The rest of the first send, then everything queued meanwhile, then the rest of the bulk.
  EXPECT_EQ(counted->writes - before, 2);
  sess->Close();
  test::Drain(io);
}

// A session and its streams on a context of one thread, used by coroutines on another: every
// call crosses over and back, and several streams echo 8 MiB between them at once.
TEST(SessionPairTest, SessionOnOneThreadServesCallersOnAnother) {
  net::io_context sessIo(1);
  auto guard = net::make_work_guard(sessIo);
  auto p = test::MakePipe(sessIo.get_executor(), 256 * 1024);
  auto client = Session::Create(p.a, true, Session::Key{}, "server:443");
  auto server = Session::Create(p.b, false, Session::Key{}, "client:1");
  // A context made for one thread needs no strand.
  EXPECT_NE(client->Executor().target<net::io_context::executor_type>(), nullptr);
  auto echo = [](StreamPtr s) -> Task<void> {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto r = co_await s->ReadSome(net::buffer(buf));
      if (!r || !co_await s->Write(net::buffer(buf.data(), *r))) break;
    }
    s->Close();
  };
  net::co_spawn(sessIo, server->Serve(echo), net::detached);
  net::co_spawn(sessIo, client->Serve(), net::detached);
  std::thread sessThread([&] { sessIo.run(); });

  constexpr int kStreams = 4;
  constexpr size_t kBytes = 2 << 20;
  net::io_context callers;
  int ok = 0;
  auto one = [](std::shared_ptr<Session> c, int i, int& okCount) -> Task<void> {
    const std::string target = "echo:" + std::to_string(i);
    auto s = co_await c->Open(target);
    if (!s) co_return;
    const std::string data = pattern(kBytes, i);
    auto writer = [](StreamPtr st, std::string d) -> Task<void> {
      for (size_t off = 0; off < d.size(); off += 100000) {
        const size_t n = std::min<size_t>(100000, d.size() - off);
        if (!co_await st->Write(net::buffer(d.data() + off, n))) co_return;
      }
      st->CloseWrite();
    };
    net::co_spawn(co_await net::this_coro::executor, writer(*s, data), net::detached);
    std::string got;
    std::vector<char> buf(48 * 1024);
    for (;;) {
      // As a relay reads: it waits without a buffer, then reads.
      if (!co_await (*s)->WaitReadable()) break;
      auto r = co_await (*s)->ReadSome(net::buffer(buf));
      if (!r) break;
      got.append(buf.data(), *r);
    }
    (*s)->Close();
    if (got == data) ++okCount;
  };
  for (int i = 0; i < kStreams; ++i) net::co_spawn(callers, one(client, i, ok), net::detached);
  const auto until = SteadyClock::now() + 60s;
  while (ok < kStreams && SteadyClock::now() < until) {
    if (callers.stopped()) callers.restart();
    callers.run_one_for(10ms);
  }
  EXPECT_EQ(ok, kStreams);
  const auto settle = SteadyClock::now() + 5s;
  while ((client->Streams() > 0 || server->Streams() > 0) && SteadyClock::now() < settle) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(client->Streams(), 0u);
  EXPECT_EQ(server->Streams(), 0u);
  client->Close();
  server->Close();
  guard.reset();
  sessThread.join();
  test::Drain(callers);
}


// A caller cancelled just as the task it hopped to another thread finishes: the cancellation
// must neither run on freed memory (the sanitizer builds catch that) nor lose the result.
TEST(RunOnTest, CancellationRacingTheHoppedTasksEnd) {
  using namespace net::experimental::awaitable_operators;
  net::io_context a(1), b(1);
  auto workB = net::make_work_guard(b);
  std::thread tb([&] { b.run(); });
  auto quick = [](int v) -> Task<int> { co_return v; };
  auto body = [&]() -> Task<int> {
    int won = 0;
    for (int i = 0; i < 20000; ++i) {
      net::steady_timer now(a, SteadyClock::time_point{});
      auto hop = RunOn(b.get_executor(), quick(i));
      auto wait = now.async_wait(net::use_awaitable);
      auto r = co_await (std::move(hop) || std::move(wait));
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r), i);
        ++won;
      }
    }
    co_return won;
  };
  auto result = net::co_spawn(a, body(), net::use_future);
  std::thread ta([&] { a.run(); });
  ta.join();
  EXPECT_GE(result.get(), 0);
  workB.reset();
  tb.join();
}

}  // namespace
}  // namespace velk::tunnel
