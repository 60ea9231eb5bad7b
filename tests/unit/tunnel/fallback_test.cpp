#include "tunnel/fallback.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velk::tunnel {
namespace {

constexpr int64_t kNow = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

std::string statusLine(const WebReply& r) { return r.bytes.substr(0, r.bytes.find("\r\n")); }

TEST(WebFallback, AnswersLikeNginxByMethodPathAndForm) {
  struct Case {
    const char* request;
    WebTransport transport;
    int status;     // 0: no answer yet, more bytes could still make it a request
    bool close;
  };
  constexpr auto kTLS = WebTransport::kTLS;
  constexpr auto kPlain = WebTransport::kPlain;
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 200, false},
      {"HEAD /index.html HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 200, false},
      {"GET /?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 200, false},
      {"GET /%69ndex.html HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 200, false},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 200, false},
      {"\r\nGET / HTTP/1.0\r\n\r\n", kTLS, 200, true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", kTLS, 200, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", kTLS, 200, true},
      {"GET /admin HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 404, false},
      {"GET /a/ HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 404, false},
      {"POST /missing HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", kTLS, 404, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", kTLS, 405, false},
      {"PUT /x HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 405, false},
      {"FOO / HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 405, false},
      {"TRACE / HTTP/1.1\r\nHost: a\r\n\r\n", kTLS, 405, false},
      {"GET / HTTP/1.1\r\n\r\n", kTLS, 400, true},                      // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", kTLS, 400, true},
      {"get / HTTP/1.1\r\n", kTLS, 400, true},
      {"GET x HTTP/1.1\r\n", kTLS, 400, true},
      {"GET / FTP/1.0\r\n", kTLS, 400, true},
      {"GET /../etc/passwd HTTP/1.0\r\n\r\n", kTLS, 400, true},
      {"GET / HTTP/2.0\r\n", kTLS, 505, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", kTLS, 501, true},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n", kTLS, 413, true},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", kPlain, 400, true},
      {"garbage\r\n", kPlain, 400, true},
      {"GET / HTTP/1.1\r\nHost: a\r\n", kTLS, 0, false},
      {"GET / HT", kTLS, 0, false},
      {"GE", kTLS, 0, false},
      {"\r\n", kTLS, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = AnswerWebRequest(c.request, c.transport, kNow);
    if (c.status == 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->close, c.close);
    EXPECT_TRUE(r->bytes.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << r->bytes;
    EXPECT_NE(r->bytes.find("\r\nServer: nginx\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
              std::string::npos);
    EXPECT_NE(r->bytes.find(c.close ? "\r\nConnection: close\r\n" : "\r\nConnection: keep-alive\r\n"),
              std::string::npos);
    // The length header matches the body (none for HEAD).
    const size_t end = r->bytes.find("\r\n\r\n") + 4;
    const std::string body = r->bytes.substr(end);
    if (std::string_view(c.request).starts_with("HEAD")) {
      EXPECT_EQ(body, "");
    } else {
      EXPECT_NE(r->bytes.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                std::string::npos);
    }
  }
}

TEST(WebFallback, PagesBodiesAndTheBodyToDrop) {
  auto ok = AnswerWebRequest("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next", WebTransport::kTLS, kNow);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->bytes.ends_with(std::string(WebPage())));
  EXPECT_EQ(ok->consumed, std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n").size());
  for (const char* h : {"\r\nLast-Modified: ", "\r\nETag: \"", "\r\nAccept-Ranges: bytes\r\n",
                        "\r\nContent-Type: text/html; charset=utf-8\r\n"}) {
    EXPECT_NE(ok->bytes.find(h), std::string::npos) << h;
  }

  auto post = AnswerWebRequest("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 7\r\n\r\nab",
                               WebTransport::kTLS, kNow);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, 7);

  auto missing = AnswerWebRequest("GET /x HTTP/1.0\r\n\r\n", WebTransport::kTLS, kNow);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->bytes.ends_with(
      "\r\n\r\n<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
      "<center><h1>404 Not Found</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n"
      "</html>\r\n"));
  auto plain = AnswerWebRequest("GET / HTTP/1.0\r\n\r\n", WebTransport::kPlain, kNow);
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->bytes.find("<title>400 The plain HTTP request was sent to HTTPS port</title>"),
            std::string::npos);

  // HTTP/0.9: the bare page, then the connection ends.
  auto old = AnswerWebRequest("GET /\r\n", WebTransport::kTLS, kNow);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->bytes, std::string(WebPage()));
  EXPECT_TRUE(old->close);

  // The last request a connection may make closes it; limits answer before the end arrives.
  auto last = AnswerWebRequest("GET / HTTP/1.1\r\nHost: a\r\n\r\n", WebTransport::kTLS, kNow, true);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->close);
  auto longLine = AnswerWebRequest("GET /" + std::string(kWebRequestLineLimit, 'a'),
                                   WebTransport::kTLS, kNow);
  ASSERT_TRUE(longLine);
  EXPECT_EQ(longLine->status, 414);
  auto longHeader = AnswerWebRequest(
      "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kWebHeaderLineLimit, 'a'),
      WebTransport::kTLS, kNow);
  ASSERT_TRUE(longHeader);
  EXPECT_EQ(longHeader->status, 400);
}

TEST(WebFallback, WhatMayStartARequestAndDates) {
  EXPECT_TRUE(MayBeWebRequest("G"));
  EXPECT_TRUE(MayBeWebRequest("\r\n"));
  EXPECT_TRUE(MayBeWebRequest("VKT"));
  EXPECT_FALSE(MayBeWebRequest("\x16"));
  EXPECT_FALSE(MayBeWebRequest("get"));
  EXPECT_EQ(HTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(HTTPDate(kNow), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

}  // namespace
}  // namespace velk::tunnel
