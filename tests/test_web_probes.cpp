// The Apache, Nginx and PHP-FPM probes without a server: configuration
// forms, the status pages captured from the real servers, the requests byte
// for byte, the FastCGI record parser fed in every split, the rates and the
// report sub-documents.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bson.h"
#include "bson_check.h"
#include "probe_counter.h"
#include "test_util.h"
#include "vorn_apache.h"
#include "vorn_fpm.h"
#include "vorn_nginx.h"
#include "vorn_registry.h"

namespace {

// The body of a captured HTTP response.
std::string body_of(const std::string &response) { return response.substr(response.find("\r\n\r\n") + 4); }

// Renders each byte as two lowercase hex digits, high nibble first, so a byte 0x0f becomes "0f"
// and a frame header can be compared as one readable string.
std::string hex(std::string_view bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Configuration forms

TEST(WebProbeConf, ApacheForms) {
  struct Case {
    const char *value;
    const char *id, *user, *pass, *host;
    uint32_t port;
  } cases[] = {
      {"main 127.0.0.1 8080\n", "main", "", "", "127.0.0.1", 8080},
      {"main 127.0.0.1:8080\n", "main", "", "", "127.0.0.1", 8080},
      {"web mon:s3cret@10.0.0.5:81\n", "web", "mon", "s3cret", "10.0.0.5", 81},
      {"web mon:@10.0.0.5:81\n", "web", "mon", "", "10.0.0.5", 81},
      {"x 127.0.0.1\n", "x", "", "", "127.0.0.1", 0},
  };
  // The data is value-initialised and the id starts empty for each case, so a field the parser
  // does not set reads back as "" or 0 and matches the table.
  for (const Case &k : cases) {
    vorn_mycustom_data_apache d{};
    char id[256] = "";
    apache_parse_conf(k.value, id, d);
    EXPECT_STREQ(id, k.id) << k.value;
    EXPECT_STREQ(d.user, k.user) << k.value;
    EXPECT_STREQ(d.pass, k.pass) << k.value;
    EXPECT_STREQ(d.host, k.host) << k.value;
    EXPECT_EQ(d.port, k.port) << k.value;
  }
}

// In the [container] form the host keeps its brackets ("[web]"), the container name is stored
// without them and in_docker is 1; the status path is stored without its leading '/', and the
// server name is optional.
TEST(WebProbeConf, NginxForms) {
  struct Case {
    const char *value;
    const char *id, *user, *pass, *host;
    uint32_t port;
    const char *uri, *server;
    int in_docker;
    const char *container;
  } cases[] = {
      {"main 127.0.0.1:80/basic_status localhost\n", "main", "", "", "127.0.0.1", 80, "basic_status", "localhost", 0,
       ""},
      {"main 127.0.0.1 80 basic_status localhost\n", "main", "", "", "127.0.0.1", 80, "basic_status", "localhost", 0,
       ""},
      {"main 127.0.0.1:80/basic_status\n", "main", "", "", "127.0.0.1", 80, "basic_status", "", 0, ""},
      {"a mon:pw@127.0.0.2:8080/st example.org\n", "a", "mon", "pw", "127.0.0.2", 8080, "st", "example.org", 0, ""},
      {"a mon:@127.0.0.2:8080/st\n", "a", "mon", "", "127.0.0.2", 8080, "st", "", 0, ""},
      {"d [web]:80/nginx_status\n", "d", "", "", "[web]", 80, "nginx_status", "", 1, "web"},
  };
  for (const Case &k : cases) {
    vorn_mycustom_data_nginx d{};
    char id[256] = "";
    nginx_parse_conf(k.value, id, d);
    EXPECT_STREQ(id, k.id) << k.value;
    EXPECT_STREQ(d.user, k.user) << k.value;
    EXPECT_STREQ(d.pass, k.pass) << k.value;
    EXPECT_STREQ(d.host, k.host) << k.value;
    EXPECT_EQ(d.port, k.port) << k.value;
    EXPECT_STREQ(d.request_uri, k.uri) << k.value;
    EXPECT_STREQ(d.server, k.server) << k.value;
    EXPECT_EQ(d.in_docker, k.in_docker) << k.value;
    EXPECT_STREQ(d.docker_container_name, k.container) << k.value;
  }
}

// "unix:/path" splits into host "unix" and the socket path, with port 0; the status path keeps its
// leading '/'.
TEST(WebProbeConf, FpmForms) {
  struct Case {
    const char *value;
    const char *id, *host, *socket;
    uint32_t port;
    const char *path;
    int in_docker;
    const char *container;
  } cases[] = {
      {"main 127.0.0.1:9000 /status\n", "main", "127.0.0.1", "", 9000, "/status", 0, ""},
      {"main 127.0.0.1 9000 /status\n", "main", "127.0.0.1", "", 9000, "/status", 0, ""},
      {"main unix:/run/php-fpm.sock /status\n", "main", "unix", "/run/php-fpm.sock", 0, "/status", 0, ""},
      {"c [php]:9000 /fpm/status\n", "c", "[php]", "", 9000, "/fpm/status", 1, "php"},
  };
  for (const Case &k : cases) {
    vorn_mycustom_data_fpm d{};
    char id[256] = "";
    fpm_parse_conf(k.value, id, d);
    EXPECT_STREQ(id, k.id) << k.value;
    EXPECT_STREQ(d.host, k.host) << k.value;
    EXPECT_STREQ(d.socket, k.socket) << k.value;
    EXPECT_EQ(d.port, k.port) << k.value;
    EXPECT_STREQ(d.status_path, k.path) << k.value;
    EXPECT_EQ(d.in_docker, k.in_docker) << k.value;
    EXPECT_STREQ(d.docker_container_name, k.container) << k.value;
  }
}

// A line the probe cannot use is left out with its file, line, reason and
// form; every documented form is taken. why empty: the line is taken.
TEST(WebProbeConf, LinesTheProbeCannotUseAreLeftOut) {
  // An empty why means the line must be taken; any other why is the exact reason text expected in
  // the error line.
  struct Case {
    const char *line, *why;
  } cases[] = {
      {"apache main mon:secret@127.0.0.1:80\n", ""},
      {"apache main mon:@127.0.0.1:80\n", ""},
      {"apache main 127.0.0.1:80\n", ""},
      {"apache main 127.0.0.1 80\n", ""},
      {"apache web http://127.0.0.1/server-status\n", "'http://127.0.0.1/server-status' is a URL, not an address"},
      {"apache main localhost:80\n", "'localhost' is not an IPv4 address (nor a [container] name)"},
      {"apache main [web]:80\n", "an apache line has no [container] form"},
      {"apache main 127.0.0.1:0\n", "port '0' is not from 1 to 65535"},
      {"apache main 127.0.0.1\n", "no port"},
      {"apache main mon@127.0.0.1:80\n",
       "no ':' between the user and the password (an empty password is \"<user>:@\")"},
      {"nginx main 127.0.0.1:80/basic_status localhost\n", ""},
      {"nginx main 127.0.0.1:80/basic_status\n", ""},
      {"nginx main 127.0.0.1 80 basic_status localhost\n", ""},
      {"nginx main mon:pw@127.0.0.1:80/basic_status example.org\n", ""},
      {"nginx main mon:@127.0.0.1:80/basic_status\n", ""},
      {"nginx main [web]:80/nginx_status\n", ""},
      {"nginx front http://127.0.0.1/status\n", "'http://127.0.0.1/status' is a URL, not an address"},
      {"nginx main localhost:80/basic_status\n", "'localhost' is not an IPv4 address (nor a [container] name)"},
      {"nginx main [web:80/basic_status\n", "'[web' is not an IPv4 address (nor a [container] name)"},
      {"nginx main 127.0.0.1:65536/basic_status\n", "port '65536' is not from 1 to 65535"},
      {"nginx main 127.0.0.1:80\n", "no status path after the port"},
      {"nginx main mon@127.0.0.1:80/basic_status\n",
       "no ':' between the user and the password (an empty password is \"<user>:@\")"},
      {"nginx", "no address"},  // the key alone, at the end of the file
      {"fpm main 127.0.0.1:9000 /status\n", ""},
      {"fpm main 127.0.0.1 9000 /status\n", ""},
      {"fpm main unix:/run/php/php8.2-fpm.sock /status\n", ""},
      {"fpm main [php]:9000 /status\n", ""},
      {"fpm pool 127.0.0.1:9000\n", "no status path"},
      {"fpm main 127.0.0.1:9000 status\n", "the status path does not start with '/'"},
      {"fpm main localhost:9000 /status\n", "'localhost' is not an IPv4 address (nor a [container] name)"},
      {"fpm main [php:9000 /status\n", "'[php' is not an IPv4 address (nor a [container] name)"},
      {"fpm main 127.0.0.1:0 /status\n", "port '0' is not from 1 to 65535"},
      {"fpm main unix:run/php.sock /status\n", "'run/php.sock' is not an absolute socket path"},
      {"fpm main tcp://127.0.0.1:9000 /status\n", "'tcp://127.0.0.1:9000' is a URL, not an address"},
  };
  TempDir dir;
  for (const Case &k : cases) {
    reset_agent_globals();
    std::string line = k.line, kind = line.substr(0, line.find_first_of(" \n"));
    ConfigRun r = run_parse_config(dir, "id 1\n" + line);
    // parse_config still returns 0 when a probe line is dropped; the drop shows only in the
    // counter and the printed ERROR line.
    ASSERT_EQ(r.rc, 0) << line;
    if (!*k.why) {
      EXPECT_EQ(stats.nmycustoms, 1) << line << r.out;
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(stats.nmycustoms, 0) << line;
    // The whole captured output must be exactly one line: file, line number, kind, reason, then
    // the form registered for that kind.
    EXPECT_EQ(r.out, "ERROR: " + dir.file("main.conf") + ":2: " + kind + " line left out: " + k.why +
                         "; the form is: " + vorn_kind_named(kind)->form + "\n");
  }
  // Leaves the globals fresh so the last case's configuration does not reach later tests.
  reset_agent_globals();
}

// The init lines name the counter but never the password nor its Base64
// (which gives it back).
TEST(WebProbeConf, InitLinesHideThePasswordAndItsEncoding) {
  reset_agent_globals();
  struct Case {
    vorn_counter_ops ops;
    const char *value;
    const char *want;
  } cases[] = {
      {apache_ops, "main mon:s3cret@127.0.0.1:81\n", "Apache main init with mon *** 127.0.0.1 81 ***\n"},
      {apache_ops, "main 127.0.0.1:81\n", "Apache main init with  *** 127.0.0.1 81 \n"},
      {nginx_ops, "main mon:s3cret@127.0.0.1:81/st h\n", "Nginx main init with mon *** 127.0.0.1 81 st ***\n"},
  };
  // Each case sets a fresh counter from the value and captures only what init prints, then checks
  // that neither the password nor its Base64 appears anywhere in that output.
  for (const Case &k : cases) {
    vorn_mycustom_counter c{};
    vorn_counter_set(&c, k.value, k.ops);
    testing::internal::CaptureStdout();
    c.init(&c);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, k.want);
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out.find("bW9uOnMzY3JldA"), std::string::npos);  // Base64 of mon:s3cret
    // The counter is freed before the next case so each case starts from its own vorn_counter_set.
    c.free(&c);
  }
}

// ---------------------------------------------------------------------------
// Status pages

TEST(ApacheStatus, FiguresFromTheRealPage) {
  // apache_parse_res returns 1 when the text is recognised as a status page and fills d from it.
  vorn_mycustom_data_apache d{};
  ASSERT_EQ(apache_parse_res(fixture("apache_status_auto.txt"), d), 1);
  EXPECT_EQ(d.totalAccesses, 7u);
  EXPECT_EQ(d.busyWorkers, 1u);
  EXPECT_EQ(d.idleWorkers, 74u);
  EXPECT_EQ(d.scWaiting, 1u);  // one 'W', the underscores and dots not counted
  EXPECT_EQ(d.scReading + d.scKeepalive + d.scClosing, 0u);
}

TEST(ApacheStatus, ScoreboardLettersAndPagesWithoutFigures) {
  vorn_mycustom_data_apache d{};
  // Lines may end in "\n" or "\r\n". The scoreboard letters W, R, K, G, C and L are counted once
  // each, G going to scFinishing, while '_' and '.' count nowhere, giving the want row below.
  ASSERT_EQ(apache_parse_res("Total Accesses: 12\nScoreboard: W_RK..GCL trailing\r\nBusyWorkers: 3\r\n", d), 1);
  EXPECT_EQ(d.totalAccesses, 12u);
  EXPECT_EQ(d.busyWorkers, 3u);
  uint64_t counts[] = {d.scWaiting, d.scReading,  d.scKeepalive, d.scIdlecleanup,
                       d.scDns,     d.scFinishing, d.scClosing,  d.scLogging};
  uint64_t want[] = {1, 1, 1, 0, 0, 1, 1, 1};
  for (int i = 0; i < 8; i++) EXPECT_EQ(counts[i], want[i]) << i;

  // A 401 page, or a page of another handler, is not a status page.
  EXPECT_EQ(apache_parse_res(body_of(fixture("apache_401.txt")), d), 0);
  // Total Accesses and a Scoreboard alone are not enough: without a BusyWorkers line the page is
  // rejected.
  EXPECT_EQ(apache_parse_res("Total Accesses: 12\nScoreboard: W___\n", d), 0);
  EXPECT_EQ(apache_parse_res("\n\n", d), 0);
}

TEST(NginxStatus, FiguresFromTheRealPageAndPagesWithoutThem) {
  vorn_mycustom_data_nginx d{};
  // The nginx fixture is a whole HTTP response, so body_of drops everything up to and including
  // the blank line first.
  ASSERT_EQ(nginx_parse_res(body_of(fixture("nginx_stub_status.txt")), d), 1);
  EXPECT_EQ(d.active, 1u);
  EXPECT_EQ(d.all, 4.0);
  EXPECT_EQ(d.reading, 0u);
  EXPECT_EQ(d.writing, 1u);
  EXPECT_EQ(d.keepalive, 0u);

  // From the totals line "10 10 99" only the third figure (requests) goes into all, and Waiting
  // goes into keepalive.
  ASSERT_EQ(nginx_parse_res("Active connections: 7\n\nserver accepts handled requests\n\n 10 10 99\nReading: 1 "
                            "Writing: 2 Waiting: 3\n",
                            d),
            1);
  EXPECT_EQ(d.all, 99.0);
  EXPECT_EQ(d.keepalive, 3u);
  // The totals line only right after its heading.
  EXPECT_EQ(nginx_parse_res("Active connections: 1\n 10 10 99\n", d), 1);
  EXPECT_EQ(d.all, 0.0);
  // Without "Active connections:" the page fails.
  EXPECT_EQ(nginx_parse_res("server accepts handled requests\n 1 1 1\nReading: 0 Writing: 1 Waiting: 0\n", d), 0);
  EXPECT_EQ(nginx_parse_res("", d), 0);
}

TEST(FpmStatus, FiguresFromTheRealPage) {
  // The fixture holds raw FastCGI records; the reader unwraps their stdout content before
  // fpm_parse_res sees the text.
  std::string raw = fixture("fpm_status_tcp.bin");
  fcgi_response_reader r;
  ASSERT_EQ(r.feed(raw), fcgi_response_reader::result::ended);
  vorn_mycustom_data_fpm d{};
  ASSERT_EQ(fpm_parse_res(r.stdout_text(), d), 1);
  EXPECT_EQ(d.accepted, 1.0);
  EXPECT_EQ(d.active, 1u);
  EXPECT_EQ(d.idle, 1u);
  EXPECT_EQ(d.total, 2u);
  EXPECT_EQ(d.lqueue, 4096u);
  EXPECT_EQ(d.max_children, 0u);
  // A page without "accepted conn:" is not the status page.
  EXPECT_EQ(fpm_parse_res("Content-type: text/html\r\n\r\nFile not found.\n", d), 0);
  EXPECT_EQ(fpm_parse_res("", d), 0);
}

// The pool's reply carries its status as a CGI header; a wrong status path
// is "Status: 404 Not Found" (captured from the real pool).
TEST(FpmStatus, CgiStatusOfTheReply) {
  // wrong and right are fed the captured 404 and 200 replies, and their stdout texts become the
  // first two cases.
  fcgi_response_reader wrong, right;
  ASSERT_EQ(wrong.feed(fixture("fpm_status_404.bin")), fcgi_response_reader::result::ended);
  ASSERT_EQ(right.feed(fixture("fpm_status_tcp.bin")), fcgi_response_reader::result::ended);
  struct Case {
    std::string reply;
    int status;
    const char *line;
  } cases[] = {
      {wrong.stdout_text(), 404, "Status: 404 Not Found"},
      {right.stdout_text(), 200, ""},
      {"status: 403 Forbidden\r\nContent-type: text/html\r\n\r\n", 403, "status: 403 Forbidden"},
      {"Content-type: text/plain\r\n\r\npool: www\nStatus: 500 in the body\n", 200, ""},
      {"", 200, ""},
  };
  // Only the header part counts and the header name is matched in any case ("status:"); a
  // "Status:" after the blank line is body text. Without a status header, or on an empty reply,
  // the result is 200 with an empty status line.
  for (const Case &k : cases) {
    vorn_http_response got = fpm_cgi_status(k.reply);
    EXPECT_EQ(got.status, k.status) << k.reply;
    EXPECT_EQ(got.status_line, k.line) << k.reply;
  }
}

// ---------------------------------------------------------------------------
// Requests

TEST(WebProbeRequest, HttpRequestTexts) {
  // With true the path gets a slash before "?auto", with false it does not; the Authorization
  // header is sent even when auth64 is empty.
  vorn_mycustom_data_apache a{};
  EXPECT_EQ(apache_request(a, true),
            "GET /server-status/?auto HTTP/1.0\r\nUser-Agent: vorn-client 0.6.17\r\nAuthorization: Basic \r\n\r\n");
  vorn_copy(a.auth64, "bW9uOnB3");
  EXPECT_EQ(apache_request(a, false),
            "GET /server-status?auto HTTP/1.0\r\nUser-Agent: vorn-client 0.6.17\r\nAuthorization: Basic "
            "bW9uOnB3\r\n\r\n");
  // The stored URI gets a leading '/', two spaces precede "HTTP/1.1", and the Host header has no
  // space after its colon.
  vorn_mycustom_data_nginx n{};
  vorn_copy(n.request_uri, "basic_status");
  EXPECT_EQ(nginx_request(n, "localhost"),
            "GET /basic_status  HTTP/1.1\r\nHost:localhost\r\nUser-Agent: vorn-client 0.6.17\r\nAuthorization: "
            "Basic \r\n\r\n");
}

// 131 bytes are the 16-byte BEGIN_REQUEST record (version 1, type 1, request id 1, role 1), an
// 8-byte PARAMS header announcing 99 bytes, the pairs, and an empty 8-byte PARAMS record. The
// pairs add up as 2+15+23 + 2+11+7 + 2+11+7 + 2+14+3 = 99, so 24+99+8 = 131.
TEST(FastCgiRequest, StatusRequestIsByteExact) {
  std::string r = fcgi_build_request("/status");
  ASSERT_EQ(r.size(), 131u);
  EXPECT_EQ(hex(r.substr(0, 24)), "010100010008000000010000000000000104000100630000");  // PARAMS content 99
  // Each pair starts with a one-byte name length and a one-byte value length; SCRIPT_FILENAME
  // carries a fixed value, not the status path.
  EXPECT_EQ(r.substr(24, 2), std::string("\x0f\x17", 2));  // SCRIPT_FILENAME, "/vorn_asking_for_status"
  EXPECT_EQ(r.substr(26, 38), "SCRIPT_FILENAME/vorn_asking_for_status");
  EXPECT_EQ(r.substr(64, 20), std::string("\x0b\x07", 2) + "SCRIPT_NAME/status");
  EXPECT_EQ(r.substr(84, 20), std::string("\x0b\x07", 2) + "REQUEST_URI/status");
  EXPECT_EQ(r.substr(104, 19), std::string("\x0e\x03", 2) + "REQUEST_METHODGET");
  // The empty PARAMS record ends the parameters; no STDIN record follows.
  EXPECT_EQ(hex(r.substr(123)), "0104000100000000");
}

// Any length above 127 takes four bytes with the top bit set: 150 is 0x96, written as 80000096.
// The pairs total 40 + 2*166 + 19 = 391 (0x0187), so the request is 16 + 8 + 391 + 8 = 423 bytes.
TEST(FastCgiRequest, LongPathTakesFourByteLengths) {
  std::string path = "/" + std::string(149, 'p');  // 150 characters
  std::string r = fcgi_build_request(path);
  size_t content = 15 + 23 + 2 + 2 * (1 + 4 + 11 + 150) + 2 + 14 + 3;
  ASSERT_EQ(r.size(), 16 + 8 + content + 8);
  EXPECT_EQ(hex(r.substr(20, 2)), "0187");  // 391 bytes of pairs
  // The SCRIPT_NAME pair starts after the two headers (24 bytes) and the 40-byte SCRIPT_FILENAME
  // pair.
  size_t at = 16 + 8 + 40;
  EXPECT_EQ(hex(r.substr(at, 5)), "0b80000096");  // name 11 in one byte, value 150 in four
  EXPECT_EQ(r.substr(at + 5, 11 + 150), "SCRIPT_NAME" + path);
  at += 5 + 11 + 150;
  EXPECT_EQ(hex(r.substr(at, 5)), "0b80000096");
  EXPECT_EQ(r.substr(at + 5, 11 + 150), "REQUEST_URI" + path);
}

// ---------------------------------------------------------------------------
// The record parser

TEST(FastCgiRecords, RealResponseInEverySplit) {
  // Both captured replies, over TCP and over a UNIX socket, must give the same stdout text whether
  // fed whole, cut at any offset from 0 to the full size, or one byte at a time.
  for (const char *name : {"fpm_status_tcp.bin", "fpm_status_unix.bin"}) {
    std::string raw = fixture(name);
    fcgi_response_reader whole;
    ASSERT_EQ(whole.feed(raw), fcgi_response_reader::result::ended) << name;
    ASSERT_EQ(whole.end_offset(), raw.size());
    EXPECT_EQ(whole.records(), 2u);
    EXPECT_NE(whole.stdout_text().find("accepted conn:"), std::string::npos);
    for (size_t cut = 0; cut <= raw.size(); cut++) {
      fcgi_response_reader r;
      auto first = r.feed(std::string_view(raw).substr(0, cut));
      auto second = r.feed(std::string_view(raw).substr(cut));
      // When the cut is at the end, the first feed holds everything and must report ended;
      // otherwise the second feed completes the reply. end_offset counts bytes across both feeds.
      EXPECT_EQ(cut == raw.size() ? first : second, fcgi_response_reader::result::ended) << name << " cut " << cut;
      EXPECT_EQ(r.stdout_text(), whole.stdout_text()) << name << " cut " << cut;
      EXPECT_EQ(r.end_offset(), raw.size());
    }
    // One byte at a time.
    fcgi_response_reader r;
    // Feed results are ignored here; only the collected stdout text is compared.
    for (char c : raw) r.feed(std::string_view(&c, 1));
    EXPECT_EQ(r.stdout_text(), whole.stdout_text());
  }
}

// Builds one FastCGI record: version, type, request id 1, big-endian content length, padding
// length and a reserved zero, then the content and padding zero bytes. Content must fit in 65535
// bytes.
std::string record(uint8_t type, std::string_view content, uint8_t padding = 0, uint8_t version = 1) {
  std::string r{(char)version, (char)type, 0, 1, (char)(content.size() >> 8), (char)(content.size() & 0xff),
                (char)padding, 0};
  r += content;
  r += std::string(padding, '\0');
  return r;
}

// The frame on byte streams as a peer may send them: when the reply is
// complete, what it returns, and what the reader collected.
TEST(FastCgiRecords, FrameOfWholeCutAndHostileStreams) {
  // end is an END_REQUEST record with an 8-byte all-zero body; announced is a bare STDOUT header
  // promising 65535 content bytes that never come.
  const std::string end = record(FCGI_END_REQUEST, std::string(8, '\0'));
  std::string announced(8, '\0');
  announced[1] = FCGI_STDOUT;
  announced[0] = 1;
  announced[4] = announced[5] = (char)0xff;  // 65535 content bytes announced
  struct Case {
    const char *name;
    std::string bytes;
    bool eof;
    long want;  // frame result
    const char *out;
  } cases[] = {
      {"stdout in two records, padded", record(6, "Content-type: text/plain\r\n\r\n", 3) + record(6, "accepted conn: 5\n") + end,
       false, -2, "Content-type: text/plain\r\n\r\naccepted conn: 5\n"},
      {"empty stdout record closes stdout", record(6, "pool: www\n") + record(6, "") + end, false, -2, "pool: www\n"},
      {"only stderr and end", record(7, "Primary script unknown") + end, false, -2, ""},
      {"bytes after end are not part of it", record(6, "x") + end + "junk", false, -3, "x"},
      {"closed after whole records without end", record(6, "accepted conn: 2\n"), true, -2,
       "accepted conn: 2\n"},
      {"end not yet there", record(6, "x"), false, 0, "x"},
      {"content announced, then closed", announced + "only a few bytes", true, -1, ""},
      {"header cut short, then closed", std::string("\x01\x06\x00", 3), true, -1, ""},
      {"nothing, then closed", "", true, -1, ""},
      {"not FastCGI", "HTTP/1.1 400 Bad Request\r\n\r\n", false, -1, ""},
      {"another version", record(6, "x", 0, 2) + end, false, -1, ""},
  };
  for (const Case &k : cases) {
    fcgi_frame f;
    long got = f(k.bytes, k.eof);
    // -2 stands for the whole stream length and -3 for the length without the 4 "junk" bytes, the
    // offset just past the end record. 0 means more bytes are needed and -1 means the stream is
    // rejected. Types 6 and 7 are FastCGI stdout and stderr.
    long want = k.want == -2 ? (long)k.bytes.size() : k.want == -3 ? (long)k.bytes.size() - 4 : k.want;
    EXPECT_EQ(got, want) << k.name;
    // The collected text is checked only when the frame reported a complete reply.
    if (got > 0) {
      EXPECT_EQ(f.reader.stdout_text(), k.out) << k.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Rates and report sub-documents


TEST(WebProbeDelta, AFailedPollReportsNothingThenNorTheCycleAfter) {
  // The first delta only sets a baseline. With 2 as its second argument, the step from 7 to 8
  // accepted connections gives (8-7)/2 = 0.5, and an unchanged count gives 0.
  reset_agent_globals();
  ProbeCounter f(fpm_ops, "main 127.0.0.1:9000 /status\n");
  auto &fc = f.cur<vorn_mycustom_data_fpm>();
  fc.ok = 1;
  fc.accepted = 7;
  f.c.delta(&f.c, 2, 0);
  fc.accepted = 8;
  f.c.delta(&f.c, 2, 1);
  EXPECT_DOUBLE_EQ(f.delta<vorn_mycustom_data_fpm>().accepted, 0.5);
  f.c.delta(&f.c, 2, 2);
  EXPECT_DOUBLE_EQ(f.delta<vorn_mycustom_data_fpm>().accepted, 0.0);
  // A failed poll: nothing reportable in this cycle nor the next.
  fc.ok = 0;
  f.c.delta(&f.c, 2, 3);
  EXPECT_EQ(f.report(), "{ }");
  fc.ok = 1;
  f.c.delta(&f.c, 2, 4);
  EXPECT_EQ(f.delta<vorn_mycustom_data_fpm>().ok, 0);
}

TEST(WebProbeReport, SubDocumentsKeysTypesAndOrder) {
  reset_agent_globals();
  ProbeCounter a(apache_ops, "main 127.0.0.1:80\n");
  // Values are written straight into the delta, so report shows exactly what is set: every field
  // under the sub-document "<report>_<id>" in a fixed order, unset ones as 0.
  EXPECT_EQ(a.report(), "{ }");  // nothing before a valid delta
  auto &ad = a.delta<vorn_mycustom_data_apache>();
  ad.ok = 1;
  ad.busyWorkers = 2;
  ad.idleWorkers = 8;
  ad.totalAccesses = 3;
  ad.scWaiting = 1;
  ad.scFinishing = 4;
  // Apache counters are all numberLong under short keys, with the eight scoreboard letters always
  // present.
  EXPECT_EQ(a.report(),
            "{ \"Apache_main\" : { \"report\" : \"Apache\", \"id\" : \"main\", \"ok\" : { \"$numberLong\" : \"1\" }, "
            "\"bW\" : { \"$numberLong\" : \"2\" }, \"iW\" : { \"$numberLong\" : \"8\" }, \"tA\" : { \"$numberLong\" : "
            "\"3\" }, \"sc_W\" : { \"$numberLong\" : \"1\" }, \"sc_R\" : { \"$numberLong\" : \"0\" }, \"sc_K\" : { "
            "\"$numberLong\" : \"0\" }, \"sc_I\" : { \"$numberLong\" : \"0\" }, \"sc_D\" : { \"$numberLong\" : \"0\" "
            "}, \"sc_F\" : { \"$numberLong\" : \"4\" }, \"sc_C\" : { \"$numberLong\" : \"0\" }, \"sc_L\" : { "
            "\"$numberLong\" : \"0\" } } }");

  ProbeCounter n(nginx_ops, "web 127.0.0.1:80/st\n");
  auto &nd = n.delta<vorn_mycustom_data_nginx>();
  nd.ok = 1;
  nd.all = 2.5;
  nd.active = 3;
  nd.keepalive = 1;
  // The request rate rps is a numberDouble and the connection counts are numberLong.
  EXPECT_EQ(n.report(),
            "{ \"Nginx_web\" : { \"report\" : \"Nginx\", \"id\" : \"web\", \"ok\" : { \"$numberLong\" : \"1\" }, "
            "\"rps\" : { \"$numberDouble\" : \"2.5\" }, \"active\" : { \"$numberLong\" : \"3\" }, \"reading\" : { "
            "\"$numberLong\" : \"0\" }, \"writing\" : { \"$numberLong\" : \"0\" }, \"keepalive\" : { \"$numberLong\" "
            ": \"1\" } } }");

  ProbeCounter f(fpm_ops, "main 127.0.0.1:9000 /status\n");
  auto &fd = f.delta<vorn_mycustom_data_fpm>();
  fd.ok = 1;
  fd.accepted = 0.5;
  fd.total = 2;
  fd.lqueue = 4096;
  // accepted is a rate and so a numberDouble; the pool counts are numberLong.
  EXPECT_EQ(f.report(),
            "{ \"FPM_main\" : { \"report\" : \"FPM\", \"id\" : \"main\", \"ok\" : { \"$numberLong\" : \"1\" }, "
            "\"accepted\" : { \"$numberDouble\" : \"0.5\" }, \"active\" : { \"$numberLong\" : \"0\" }, \"idle\" : { "
            "\"$numberLong\" : \"0\" }, \"total\" : { \"$numberLong\" : \"2\" }, \"lqueue\" : { \"$numberLong\" : "
            "\"4096\" }, \"max_children\" : { \"$numberLong\" : \"0\" } } }");
}

}  // namespace
