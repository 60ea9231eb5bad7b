#include "common/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>

#include "support/async.hpp"
#include "support/keypair.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// A blocking OpenSSL server on its own thread: accepts one connection, completes TLS and runs
// `script` on it.
class ScriptedServer {
 public:
  using Script = std::function<void(SSL*)>;
  ScriptedServer(int maxVersion, Script script) : ctx_(SSL_CTX_new(TLS_server_method())) {
    const auto& pair = test::LoopbackKeyPair();
    SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
    SSL_CTX_use_certificate(ctx_.get(), pair.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), pair.key.get());
    th_ = std::thread([this, script = std::move(script)] {
      auto [ec, sock] = [&] {
        boost::system::error_code e;
        tcp::socket s(sio_);
        ln_.accept(s, e);
        return std::pair{e, std::move(s)};
      }();
      if (ec) return;
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, sock.native_handle());
      if (SSL_accept(ssl) == 1) script(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
    });
  }
  ~ScriptedServer() {
    boost::system::error_code ec;
    ln_.close(ec);
    th_.join();
  }
  uint16_t Port() const { return ln_.local_endpoint().port(); }

 private:
  CtxPtr ctx_;
  net::io_context sio_;
  tcp::acceptor ln_{sio_, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  std::thread th_;
};

Task<Result<std::unique_ptr<TlsConn>>> connect(uint16_t port, SSL_CTX* ctx) {
  auto tcpc = co_await DialTCP(Context(), "tcp", "127.0.0.1:" + std::to_string(port), 5s);
  if (!tcpc) co_return Fail(tcpc.error());
  auto c = TlsConn::New(std::move(*tcpc), ctx, true);
  if (!c) co_return Fail(c.error());
  if (auto st = co_await (*c)->Handshake(); !st) co_return Fail(st.error());
  co_return std::move(*c);
}

CtxPtr clientCtx() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// A server that renegotiates between two messages needs the client's half of the new handshake,
// which only the client's read can send: nothing else is being written. Without it the server
// gives up and closes.
TEST(TlsConn, ReadAnswersARenegotiationTheServerAsksFor) {
  ScriptedServer server(TLS1_2_VERSION, [](SSL* ssl) {
    SSL_write(ssl, "one", 3);
    if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;
    pollfd p{SSL_get_fd(ssl), POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) return;
    // Completes the renegotiation before the data goes out.
    SSL_write(ssl, "two", 3);
  });
  net::io_context io;
  auto cctx = clientCtx();
  auto run = [&]() -> Task<std::string> {
    auto c = co_await connect(server.Port(), cctx.get());
    if (!c) co_return "connect: " + c.error().Text();
    std::string got(6, '\0');
    auto r = co_await ReadFull(**c, net::buffer(got));
    (*c)->Close();
    if (!r) co_return r.error().Text();
    co_return got;
  };
  EXPECT_EQ(test::RunTask(io, run(), 10s), "onetwo");
}

// One reader and one writer at once on one connection: what the writer sends comes back from
// an echoing server byte for byte while the reader drains it.
TEST(TlsConn, ReadAndWriteRunAtOnce) {
  constexpr size_t kTotal = 8 << 20;
  ScriptedServer server(TLS1_3_VERSION, [](SSL* ssl) {
    std::vector<char> b(64 * 1024);
    size_t echoed = 0;
    while (echoed < kTotal) {
      const int n = SSL_read(ssl, b.data(), static_cast<int>(b.size()));
      if (n <= 0 || SSL_write(ssl, b.data(), n) != n) return;
      echoed += static_cast<size_t>(n);
    }
  });
  net::io_context io;
  auto cctx = clientCtx();
  std::string sent(kTotal, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string back;
  auto run = [&]() -> Task<std::string> {
    using namespace net::experimental::awaitable_operators;
    auto c = co_await connect(server.Port(), cctx.get());
    if (!c) co_return "connect: " + c.error().Text();
    auto writer = [&]() -> Task<Status> {
      for (size_t off = 0; off < sent.size(); off += 32775) {
        const size_t n = std::min<size_t>(32775, sent.size() - off);
        if (auto w = co_await (*c)->Write(net::buffer(sent.data() + off, n)); !w) {
          co_return Fail(w.error());
        }
      }
      co_return Status{};
    };
    auto reader = [&]() -> Task<Status> {
      back.resize(sent.size());
      co_return co_await ReadFull(**c, net::buffer(back));
    };
    auto w = writer();
    auto r = reader();
    auto [ws, rs] = co_await (std::move(w) && std::move(r));
    (*c)->Close();
    if (!ws) co_return "write: " + ws.error().Text();
    if (!rs) co_return "read: " + rs.error().Text();
    co_return "ok";
  };
  ASSERT_EQ(test::RunTask(io, run(), 60s), "ok");
  EXPECT_TRUE(back == sent);
}

}  // namespace
}  // namespace velk
