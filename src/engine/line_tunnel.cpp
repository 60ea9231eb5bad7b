// Tunnel (`velk`) lines: every connection and datagram association through the line is a
// stream of the line's one tunnel client, so they all share one TLS connection to the server.

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/format.hpp"
#include "common/log.hpp"
#include "engine/dial.hpp"
#include "engine/line.hpp"
#include "engine/udp.hpp"
#include "tunnel/client.hpp"
#include "tunnel/stream.hpp"

namespace velk::engine {
namespace {

class TunnelClient final : public LineTunnel {
 public:
  explicit TunnelClient(std::shared_ptr<tunnel::Client> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  tunnel::Client& Client() { return *c_; }

 private:
  std::shared_ptr<tunnel::Client> c_;
};

// The relay owns its connections; the session shares each stream, so hand out an owner.
class streamConn final : public Conn {
 public:
  explicit streamConn(std::shared_ptr<tunnel::Stream> st) : st_(std::move(st)) {}
  ~streamConn() override { st_->Close(); }

  Task<Result<size_t>> ReadSome(net::mutable_buffer buf) override { return st_->ReadSome(buf); }
  Task<Result<size_t>> Write(net::const_buffer buf) override { return st_->Write(buf); }
  Task<Status> WaitReadable() override { return st_->WaitReadable(); }
  void CloseWrite() override { st_->CloseWrite(); }
  // A stream's close leaves a waiting read waiting (nothing reaches a closed stream, not even
  // the peer's fin), so the reads are expired first: closing a connection ends its reader, as a
  // socket's close does, and a killed relay ends instead of waiting for good.
  void Close() override {
    st_->ExpireReads();
    st_->Close();
  }
  bool CanHalfClose() const override { return st_->CanHalfClose(); }
  void ExpireReads() override { st_->ExpireReads(); }
  std::string RemoteAddr() const override { return st_->RemoteAddr(); }
  std::string LocalAddr() const override { return st_->LocalAddr(); }
  net::any_io_executor Executor() const override { return st_->Executor(); }

 private:
  std::shared_ptr<tunnel::Stream> st_;
};

class tunnelUDPConn final : public UDPConn {
 public:
  explicit tunnelUDPConn(std::shared_ptr<tunnel::Stream> st) : st_(std::move(st)) {}
  ~tunnelUDPConn() override { st_->Close(); }

  Task<Status> SendTo(std::string dst, std::string_view payload) override {
    co_return co_await st_->WriteTo(payload, dst);
  }
  Task<Result<Received>> RecvFrom(net::mutable_buffer buf) override {
    auto r = co_await st_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return Received{std::move(r->src), r->n};
  }
  // The association's downstream task may be waiting in RecvFrom: it ends too (see
  // streamConn::Close), so the association, and with it the client's control connection, goes.
  Status Close() override {
    st_->ExpireReads();
    st_->Close();
    return {};
  }

 private:
  std::shared_ptr<tunnel::Stream> st_;
};

// Session tasks belong on the io threads, not on the strand of whichever relay dialled first.
net::any_io_executor sessionExecutor(const net::any_io_executor& ex) {
  if (const auto* s = ex.target<net::strand<net::io_context::executor_type>>()) {
    return s->get_inner_executor();
  }
  if (const auto* s = ex.target<net::strand<net::any_io_executor>>()) {
    return s->get_inner_executor();
  }
  return ex;
}

}  // namespace

Result<std::shared_ptr<LineTunnel>> Line::tunnelClient(const net::any_io_executor& ex) const {
  if (auto t = tun_.load()) return t;
  // The log follows the line's current ID; a client that outlives its line keeps the last one.
  std::weak_ptr<const Line> self = weak_from_this();
  auto lastID = std::make_shared<std::atomic<int64_t>>(ID.load());
  auto log = [self, lastID](const std::string& msg) {
    if (auto l = self.lock()) lastID->store(l->ID.load());
    Log("engine", Sprintf(kTunnelLogPrefix, lastID->load()) + msg);
  };
  auto c = tunnel::Client::NewClient(sessionExecutor(ex),
                                     tunnel::Config{Address(), Password, Pin, ""}, log);
  if (!c) return Fail(c.error());
  auto mine = std::make_shared<TunnelClient>(std::move(*c));
  auto published = PublishTunnel(mine);
  if (published != mine) mine->Close();
  return published;
}

namespace {

// The line's tunnel client as the engine knows it; a stand-in published by a test has none.
Result<TunnelClient*> realClient(const Result<std::shared_ptr<LineTunnel>>& t) {
  if (!t) return Fail(t.error());
  auto* c = dynamic_cast<TunnelClient*>(t->get());
  if (c == nullptr) return Fail("velk: line holds no tunnel client");
  return c;
}

}  // namespace

Task<Result<ConnPtr>> Line::dialVELK(const Context& ctx, std::string_view target) const {
  if (auto st = validateDialAddr(target); !st) co_return Fail(st.error());
  if (Password.empty()) co_return Fail(std::string(kErrVELKNoPassword));
  const auto t = tunnelClient(co_await net::this_coro::executor);
  auto c = realClient(t);
  if (!c) co_return Fail(c.error());
  const Context bounded = ctx.WithTimeout(kTunnelOpenTimeout);
  auto st = co_await (*c)->Client().Dial(bounded, target);
  if (!st) co_return Fail(Errorf("velk tunnel %s: %w", Address(), st.error()));
  co_return ConnPtr(std::make_unique<streamConn>(std::move(*st)));
}

Task<Result<std::unique_ptr<UDPConn>>> Line::dialVELKUDP(const Context& ctx) const {
  if (Password.empty()) co_return Fail(std::string(kErrVELKNoPassword));
  const auto t = tunnelClient(co_await net::this_coro::executor);
  auto c = realClient(t);
  if (!c) co_return Fail(c.error());
  const Context bounded = ctx.WithTimeout(kTunnelOpenTimeout);
  auto st = co_await (*c)->Client().OpenUDP(bounded);
  if (!st) co_return Fail(Errorf("velk tunnel %s: %w", Address(), st.error()));
  co_return std::unique_ptr<UDPConn>(std::make_unique<tunnelUDPConn>(std::move(*st)));
}

}  // namespace velk::engine

namespace velk::engine {

Task<Status> Line::RoundTrip(const Context& ctx) const {
  if (Type != LineType::kVELK || Direct) co_return Status{};
  const auto t = tunnelClient(co_await net::this_coro::executor);
  auto c = realClient(t);
  if (!c) co_return Fail(c.error());
  auto s = co_await (*c)->Client().Session(ctx);
  if (!s) co_return Fail(Errorf("velk tunnel %s: %w", Address(), s.error()));
  auto pong = co_await withDeadline((*s)->Ping(), ctx.Deadline());
  if (!pong) co_return Fail(Errorf("velk tunnel %s: %w", Address(), pong.error()));
  co_return Status{};
}

}  // namespace velk::engine
