/*
 * Exercises the update client against an in-process HTTP server, from checking the base address to
 * fetching a signed manifest and downloading its package. The fixture publishes one signed release
 * and leaves its reply data in members that the handlers read at request time, so a test changes
 * what the server says by assigning a member or registering a handler again. Failures are told
 * apart by message text and, where there is one, by error kind. The download cases also check
 * whether bytes had reached the writer before the refusal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "release/client.hpp"
#include "release/errors.hpp"
#include "support/http_server.hpp"
#include "unit/release/release_fixture.hpp"

namespace velk::release {
namespace {

using test::DefaultRelease;
using test::StringWriter;
using test::TestKey;
using velk::test::HttpReply;
using velk::test::HttpRequest;
using velk::test::HttpServer;

TEST(UpdateClient, BaseURLRules) {
  const std::string bad = "更新服务地址不合法，应类似 https://update.example.com";
  const std::string path = "更新服务地址不能带路径";
  const std::string https = "更新服务地址必须用 https（只有本机回环地址可以用 http）";
  struct Case {
    const char* url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https://u.example.com", ""},
      {"https://u.example.com/", ""},
      {" https://u.example.com ", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://LocalHost", ""},
      {"http://[::1]:9", ""},
      {"https://u.example.com/api", path},
      {"https://user@u.example.com", bad},
      {"https://u.example.com/?a=1", bad},
      {"https://u.example.com/#x", bad},
      {"ftp://u.example.com", bad},
      {"u.example.com", bad},
      {"https://", bad},
      {"http://192.168.1.10", https},
      {"http://u.example.com", https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto st = ValidBaseURL(c.url);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  // Both trailing slashes of the base go before the path is appended, so the result has a single
  // slash after the host.
  EXPECT_EQ(URL("https://h//", "/download/1.0.0/p.zip"), "https://h/download/1.0.0/p.zip");
  EXPECT_EQ(*DecodeHex(" 0aFF "), std::string("\x0a\xff", 2));
  EXPECT_EQ(DecodeHex("0g").error().Text(), "不是合法的十六进制");
}

class UpdateService : public ::testing::Test {
 protected:
  // Also called by hand from FetchFailures, so it must stay repeatable: it registers both routes
  // again and replaces the release, the envelope and the client, while the server and its request
  // log live on.
  void SetUp() override {
    rel_ = DefaultRelease();
    auto env = MakeEnvelope(TestKey(), ManifestJSON(rel_.manifest));
    ASSERT_TRUE(env);
    envelope_ = *env;
    // Capturing this rather than a copy of the envelope lets a test swap envelope_ after setup and
    // have the next request see it. The package route goes through package_ for the same reason.
    srv_.Handle("/update/stable/latest.json", [this](const HttpRequest&) {
      return HttpReply::Text(200, envelope_);
    });
    srv_.Handle("/" + rel_.manifest.Package.Path,
                [this](const HttpRequest&) { return package_(); });
    package_ = [this] { return HttpReply::Text(200, rel_.zip); };
    auto c = NewClient(srv_.URL("/"), TestKey().publicRaw, "VELK-Accelerator/1.0.1");
    ASSERT_TRUE(c) << c.error().Text();
    client_ = std::move(*c);
    client_->Platform = "linux-amd64";
  }

  test::TestRelease rel_;
  std::string envelope_;
  std::function<HttpReply()> package_;
  // Declared after the data its handlers read and before the client, so destruction runs client,
  // server, data.
  HttpServer srv_;
  std::unique_ptr<Client> client_;
};

TEST_F(UpdateService, FetchVerifiesAndSendsHeaders) {
  auto f = client_->Fetch(Context(), "1.0.1");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->raw, envelope_);
  EXPECT_EQ(f->manifest.Version, "1.2.0");
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The version handed to Fetch travels as the v query, while the User-Agent comes from the string
  // given to NewClient. The base ended in a slash, yet the target starts with just one.
  EXPECT_EQ(reqs[0].target, "/update/stable/latest.json?v=1.0.1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "VELK-Accelerator/1.0.1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
}

TEST_F(UpdateService, FetchFailures) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;
    const Error* kind;
  };
  const std::string inv = std::string(ErrInvalid().Text()) + "：";
  auto other = GenerateSigningKey();
  ASSERT_TRUE(other);
  const std::vector<Case> cases = {
      {"not published", [&] { srv_.Handle("/update/stable/latest.json", [](const HttpRequest&) {
         return HttpReply::Text(404, "no");
       }); }, ErrNotPublished().Text(), &ErrNotPublished()},
      {"server error", [&] { srv_.Handle("/update/stable/latest.json", [](const HttpRequest&) {
         return HttpReply::Text(500, "no");
       }); }, "更新服务返回 HTTP 500", nullptr},
      {"signed by another key", [&] {
         envelope_ = *MakeEnvelope(*other, ManifestJSON(rel_.manifest));
       }, ErrSignature().Text(), &ErrSignature()},
      {"other platform, valid signature", [&] {
         // The signature is good here, so the refusal must come from comparing the signed platform
         // with client_->Platform, which is linux-amd64.
         auto m = rel_.manifest;
         m.Platform = "linux-arm64";
         envelope_ = *MakeEnvelope(TestKey(), ManifestJSON(m));
       }, inv + "清单的渠道 stable / 平台 linux-arm64 与要的不一致", &ErrInvalid()},
      {"other channel", [&] {
         auto m = rel_.manifest;
         m.Channel = "beta";
         envelope_ = *MakeEnvelope(TestKey(), ManifestJSON(m));
       }, inv + "清单的渠道 beta / 平台 linux-amd64 与要的不一致", &ErrInvalid()},
      {"oversized body is cut and refused", [&] {
         // ReadEnvelope reports input above kMaxEnvelope as too large. Getting the JSON error
         // instead shows that the client passed on no more than the limit, leaving only spaces to
         // parse.
         envelope_ = std::string(kMaxEnvelope + 10, ' ');
       }, inv + "清单文件不是合法 JSON：", &ErrInvalid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case: without it the 404 handler or a foreign envelope would carry over
    // into the next one.
    SetUp();
    c.setup();
    auto f = client_->Fetch(Context(), "1.0.1");
    ASSERT_FALSE(f);
    // Prefix match, because the JSON error goes on with detail from the parser.
    EXPECT_TRUE(f.error().Text().starts_with(c.want)) << f.error().Text();
    if (c.kind) {
      EXPECT_TRUE(IsKind(f.error(), *c.kind));
    }
  }
}

TEST_F(UpdateService, DownloadChecksLengthSizeAndHash) {
  const std::string mis = std::string(ErrMismatch().Text()) + "：";
  const int64_t size = rel_.manifest.Package.Size;
  // Writes the response by hand so that Content-Length can be wrong or absent. With no length, the
  // closing connection marks the end of the body.
  auto rawReply = [](std::string head, std::string body) {
    HttpReply r;
    r.raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + head + "\r\n" + body;
    return r;
  };
  struct Case {
    const char* name;
    std::function<HttpReply()> reply;
    std::string want;
    bool written;  // whether bytes reach the writer
  };
  const std::vector<Case> cases = {
      {"good", [&] { return HttpReply::Text(200, rel_.zip); }, "", true},
      {"stated length one off", [&] {
         // A stated length of size + 1 is refused from the header alone, so nothing is written.
         return rawReply("Content-Length: " + std::to_string(size + 1) + "\r\n", rel_.zip + "x");
       }, mis + "服务端说更新包是 " + std::to_string(size + 1) + " 字节，清单写的是 " +
              std::to_string(size) + " 字节", false},
      {"no length, one byte more", [&] { return rawReply("", rel_.zip + "x"); },
       mis + "应为 " + std::to_string(size) + " 字节，实际 " + std::to_string(size + 1) + " 字节",
       true},
      {"truncated download", [&] {
         // Promises the full size but sends 100 bytes, so the error is a broken transfer rather
         // than a count mismatch. The test zip has to be longer than 100 bytes for this.
         return rawReply("Content-Length: " + std::to_string(size) + "\r\n",
                         rel_.zip.substr(0, 100));
       }, mis + "传输中断（", true},
      {"status", [&] { return HttpReply::Text(403, "no"); }, "下载更新包失败：更新服务返回 HTTP 403",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    package_ = c.reply;
    StringWriter w;
    std::vector<std::pair<int64_t, int64_t>> progress;
    auto st = client_->Download(Context(), rel_.manifest, w,
                                [&](int64_t d, int64_t t) { progress.emplace_back(d, t); });
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(w.out, rel_.zip);
      ASSERT_FALSE(progress.empty());
      // The last report must be the complete count, with the manifest's size as the total.
      EXPECT_EQ(progress.back(), std::make_pair(size, size));
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
      EXPECT_EQ(!w.out.empty(), c.written);
    }
  }
  auto reqs = srv_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().Header("User-Agent"), "VELK-Accelerator/1.0.1");
  EXPECT_EQ(reqs.back().Header("Accept"), "");
}

// The server accepts the request and never answers, so a client that ignored the flag would hang
// this test instead of failing it.
TEST_F(UpdateService, CancelEndsAStalledRequest) {
  package_ = [] {
    HttpReply r;
    r.silent = true;
    return r;
  };
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  client_->Cancel = cancel;
  std::thread owner([&] {
    // The pause lets Download get as far as waiting for the reply before the flag is raised.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->store(true);
  });
  StringWriter w;
  // No deadline: only the flag can end this.
  auto st = client_->Download(Context(), rel_.manifest, w);
  // Join before the assertions: a failing ASSERT returns at once, and destroying a joinable thread
  // terminates the process.
  owner.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(w.out.empty());
}

}  // namespace
}  // namespace velk::release
