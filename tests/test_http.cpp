// The HTTP response reader as a pure function: framing by length, chunks or
// close, whatever the pieces the bytes arrive in.

#include <gtest/gtest.h>

#include <string>

#include "vorn_http.h"

namespace {

// One response text, whether the peer has closed after it (eof), the verdict vorn_http_parse must
// give, and for a complete verdict the status, body and keep-alive flag to compare; for any other
// verdict those three are never read, so they are left as 0, "" and false.
struct Case {
  const char *name;
  std::string bytes;
  bool eof;
  vorn_http_result want;
  int status;
  std::string body;
  bool keep_alive;
};

// Framing by Content-Length, by chunked coding and by close of stream. Chunked wins over a length
// when both are given: "chunked over length" announces 2 but expects the three chunk bytes "abc".
// A length shorter than what follows cuts the body: "length, header name in any case" announces 3
// of "abcdef" and gets "abc". A length longer than what came is incomplete while open and bad once
// eof is set.
const Case kCases[] = {
    {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, vorn_http_result::complete, 200, "hello", true},
    {"length, header name in any case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:   3  \r\n\r\nabcdef", false,
     vorn_http_result::complete, 200, "abc", true},
    {"length not yet there", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", false, vorn_http_result::incomplete,
     0, "", false},
    {"length that lies: peer closed early", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true,
     vorn_http_result::bad, 0, "", false},
    {"length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\nhello", true, vorn_http_result::bad, 0,
     "", false},
    {"chunked with extensions and trailers",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n4;name=v\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks."
     "\r\n0\r\nExpires: never\r\n\r\n",
     false, vorn_http_result::complete, 200, "Wikipedia in\r\n\r\nchunks.", true},
    {"chunked over length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     false, vorn_http_result::complete, 200, "abc", true},
    {"chunked without the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true,
     vorn_http_result::bad, 0, "", false},
    {"chunk size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false,
     vorn_http_result::bad, 0, "", false},
    {"chunk longer than announced", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false,
     vorn_http_result::bad, 0, "", false},
    {"no length: to the end of the stream", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nActive connections: 1 \n", true,
     vorn_http_result::complete, 200, "Active connections: 1 \n", false},
    {"no length, stream still open", "HTTP/1.0 200 OK\r\n\r\nActive", false, vorn_http_result::incomplete, 0, "", false},
    {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 2\n\nno", false, vorn_http_result::complete, 404, "no",
     true},
    {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, vorn_http_result::complete, 204, "", true},
    {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false,
     vorn_http_result::complete, 200, "", false},
    {"1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false,
     vorn_http_result::complete, 200, "", true},
    {"headers never end", "HTTP/1.1 200 OK\r\n" + std::string(VORN_HTTP_HEADER_CAP, 'h'), false, vorn_http_result::bad,
     0, "", false},
    {"not HTTP", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\r\n", false, vorn_http_result::bad, 0, "", false},
};

// Status, body and keep-alive are compared only for complete results, since an incomplete or bad
// parse leaves nothing the table defines.
TEST(HttpReader, FramesAndParsesResponses) {
  for (const Case &k : kCases) {
    vorn_http_response r;
    EXPECT_EQ(vorn_http_parse(k.bytes, k.eof, r), k.want) << k.name;
    if (k.want != vorn_http_result::complete) continue;
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body, k.body) << k.name;
    EXPECT_EQ(r.keep_alive, k.keep_alive) << k.name;
  }
}

TEST(HttpReader, SplitAnywhereGivesTheSameResponse) {
  // The frame keeps its place between calls: feed every prefix in turn, as
  // reads of one byte would.
  for (const Case &k : kCases) {
    // Only complete cases are replayed: the frame has to report an end for the check below to mean
    // anything.
    if (k.want != vorn_http_result::complete) continue;
    // vorn_http_frame is called with ever longer prefixes. A return of 0 keeps the loop going, and
    // the first positive return stops it and is taken as the length of one whole response. eof is
    // true only with the full text, so a response framed by close can end only there.
    vorn_http_frame frame;
    long n = 0;
    for (size_t len = 1; len <= k.bytes.size() && n == 0; len++)
      n = frame(std::string_view(k.bytes).substr(0, len), k.eof && len == k.bytes.size());
    vorn_http_response whole;
    vorn_http_parse(k.bytes, k.eof, whole);
    EXPECT_GT(n, 0) << k.name;
    vorn_http_response r;
    // The first n bytes alone, with eof forced true, must still parse as complete with the case's
    // body. A prefix that cut a length- or chunk-framed body short would come back bad, as in
    // "length that lies".
    ASSERT_EQ(vorn_http_parse(std::string_view(k.bytes).substr(0, (size_t)n), true, r), vorn_http_result::complete)
        << k.name;
    EXPECT_EQ(r.body, k.body) << k.name;
  }
}

// Headers are found by name in any case, and a missing header gives an empty string. vorn_base64
// is checked on a standard pair, on empty input, on input that needs one pad character, and on
// long input, which must get no line breaks.
TEST(HttpReader, HeaderLookupAndBase64) {
  vorn_http_response r;
  ASSERT_EQ(vorn_http_parse("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
                            false, r),
            vorn_http_result::complete);
  EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"x\"");
  EXPECT_EQ(r.header("Server"), "");
  EXPECT_EQ(vorn_base64("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(vorn_base64(""), "");
  EXPECT_EQ(vorn_base64("ab"), "YWI=");
  EXPECT_EQ(vorn_base64(std::string(100, 'x')).find('\n'), std::string::npos);
}

}  // namespace

// vorn_http_stream hands out the body as it is decoded rather than waiting for the end. No eof is
// ever passed, so a response framed by close is still incomplete after its last byte, yet its
// whole body has already been delivered.
TEST(HttpReader, StreamGivesTheBodyAsItComes) {
  using enum vorn_http_result;
  struct StreamCase {
    const char *name;
    std::string bytes;
    vorn_http_result want;  // after the last byte
    int status;
    std::string body;
  } cases[] = {
      {"to the end of the stream", "HTTP/1.0 200 OK\r\nApi-Version: 1.43\r\n\r\n{\"a\":1}\n{\"a\":2}\n", incomplete,
       200, "{\"a\":1}\n{\"a\":2}\n"},
      {"chunks that end inside a message",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\n{\"a\":\r\n4\r\n1}\n{\r\n", incomplete, 200,
       "{\"a\":1}\n{"},
      {"the last chunk ends it", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab\n\r\n0\r\n\r\n", complete,
       200, "ab\n"},
      {"an answer that is no stream", "HTTP/1.0 404 Not Found\r\n\r\n{\"message\":\"No such container: x\"}\n",
       incomplete, 404, "{\"message\":\"No such container: x\"}\n"},
      {"malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n", bad, 200, ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n\r\n", bad, 0, ""},
  };
  for (const StreamCase &k : cases) {
    // All at once, and one byte at a time as slow reads would bring it.
    for (size_t step : {k.bytes.size(), size_t{1}}) {
      vorn_http_stream s;
      std::string in, body;
      vorn_http_result got = incomplete;
      // The loop stops at the first verdict that is not incomplete, so bytes after a complete or
      // bad result are never appended.
      for (size_t at = 0; at < k.bytes.size() && got == incomplete; at += step) {
        in.append(k.bytes, at, step);
        got = s.take(in, body);
      }
      EXPECT_EQ(got, k.want) << k.name << " by " << step;
      // Status is checked even for bad results: a malformed chunk after a valid status line still
      // reports 200, while text with no status line reports 0.
      EXPECT_EQ(s.status(), k.status) << k.name << " by " << step;
      // After a bad result, whatever body was handed out before the error is left unchecked.
      if (got != bad) {
        EXPECT_EQ(body, k.body) << k.name << " by " << step;
      }
    }
  }
}
