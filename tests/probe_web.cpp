// The Apache, Nginx and PHP-FPM probes against the real servers (Debian's
// apache2, nginx and php-fpm8.2 with private configurations on free loopback
// ports) and against peers that misbehave.

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "bson.h"
#include "peer_server.h"
#include "probe_counter.h"
#include "test_util.h"
#include "vorn_apache.h"
#include "vorn_clock.h"
#include "vorn_complain.h"
#include "vorn_docker_core.h"
#include "vorn_fpm.h"
#include "vorn_http.h"
#include "vorn_nginx.h"
#include "vorn_probe.h"
#include "web_servers.h"

namespace {

// The count includes "." and ".." and the descriptor opendir itself holds, so only the difference
// between two counts taken the same way has meaning.
int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// One raw HTTP request on a fresh connection; the response's body.
std::string http_get(int port, const std::string &request) {
  // A failed connect and a failed exchange both return an empty string, so callers cannot tell
  // them apart from an empty body.
  vorn_probe_conn c;
  std::string raw;
  vorn_http_response resp;
  if (c.connect_tcp("127.0.0.1", port) != vorn_probe_status::ok) return "";
  if (vorn_http_exchange(c, request, raw, resp) != vorn_probe_status::ok) return "";
  return resp.body;
}

// Each request uses its own connection and its body is thrown away. Every call adds one request to
// the server's counters.
void load(int port, int n) {
  for (int i = 0; i < n; i++) http_get(port, "GET / HTTP/1.0\r\n\r\n");
}

// A counter of one kind made from its configuration value, as the
// configuration reader makes it.
using Probe = ProbeCounter;

// Globals are reset before and after each test, so a test's changes to config (debug,
// apacheSlashed, timeouts) do not carry into the next one. Each wait is 2 s unless a test lowers
// it.
struct WebProbe : testing::Test {
  void SetUp() override {
    reset_agent_globals();
    config.counter_tcp_to = 2;
  }
  void TearDown() override { reset_agent_globals(); }
};

// ---------------------------------------------------------------------------
// Real servers

TEST_F(WebProbe, ApacheFiguresAndRateMatchTheServersOwnPage) {
  PeerServer apache(apache_peer());
  ASSERT_TRUE(apache.ready()) << apache.log();
  std::string port = std::to_string(apache.port());
  Probe p(apache_ops, "main mon:s3cret@127.0.0.1:" + port + "\n");
  auto &d = p.cur<vorn_mycustom_data_apache>();
  config.debug = 1;
  // Both values of config.apacheSlashed must yield a full sample from the same server. Debug
  // output is on, so p.out is also checked for the password.
  for (int slashed : {1, 0}) {
    config.apacheSlashed = slashed;
    ASSERT_EQ(p.poll(), 1) << p.out;
    EXPECT_EQ(d.ok, 1);
    EXPECT_GE(d.busyWorkers, 1u) << "slashed " << slashed;  // the worker serving the probe
    EXPECT_GE(d.busyWorkers + d.idleWorkers, 8u);
    EXPECT_GE(d.scWaiting, 1u);
    EXPECT_EQ(p.out.find("s3cret"), std::string::npos);
  }
  // This step makes the current sample the baseline for the rate checked after the load.
  p.step(1);
  uint64_t before = d.totalAccesses;
  load(apache.port(), 25);
  ASSERT_EQ(p.poll(), 1) << p.out;
  // The server's own status page, fetched with the same credential, is also counted by the server.
  // Its total may therefore run up to 2 past the probe's figure.
  std::string own = http_get(apache.port(), "GET /server-status?auto HTTP/1.0\r\nAuthorization: Basic " +
                                                vorn_base64("mon:s3cret") + "\r\n\r\n");
  vorn_mycustom_data_apache server{};
  ASSERT_EQ(apache_parse_res(own, server), 1);
  EXPECT_GE(server.totalAccesses, d.totalAccesses);
  EXPECT_LE(server.totalAccesses, d.totalAccesses + 2);
  p.step(1);
  auto &rate = p.delta<vorn_mycustom_data_apache>();
  EXPECT_EQ(rate.ok, 1);
  // With a step of 1 the rate equals the plain difference of the two samples. Here that is the 25
  // loaded requests plus at most the two status fetches, so 25 to 27.
  EXPECT_EQ(rate.totalAccesses, d.totalAccesses - before);
  EXPECT_GE(rate.totalAccesses, 25u);
  EXPECT_LE(rate.totalAccesses, 27u);
}

// A page that is not the status page (a protected or missing one, a wrong
// path) fails every poll: no element, never zeros, and the failure names the
// line and the status line.
TEST_F(WebProbe, StatusPagesThatAreNot2xxFailThePollWithTheirStatusLine) {
  PeerServer apache(apache_peer()), no_status(apache_peer(false)), nginx(nginx_peer()), fpm(fpm_peer());
  for (PeerServer *s : {&apache, &no_status, &nginx, &fpm}) ASSERT_TRUE(s->ready()) << s->log();
  std::string a = std::to_string(apache.port()), b = std::to_string(no_status.port());
  std::string n = std::to_string(nginx.port()), f = std::to_string(fpm.port());
  struct Case {
    const vorn_counter_ops *ops;
    std::string value;
    const char *status;
  } cases[] = {
      {&apache_ops, "bad mon:wrong@127.0.0.1:" + a, "HTTP/1.1 401 Unauthorized"},
      {&apache_ops, "none 127.0.0.1:" + a, "HTTP/1.1 401 Unauthorized"},
      {&apache_ops, "empty mon:@127.0.0.1:" + a, "HTTP/1.1 401 Unauthorized"},
      {&apache_ops, "missing mon:s3cret@127.0.0.1:" + b, "HTTP/1.1 404 Not Found"},
      {&nginx_ops, "wrong 127.0.0.1:" + n + "/elsewhere", "HTTP/1.1 404 Not Found"},
      {&fpm_ops, "wrong 127.0.0.1:" + f + " /elsewhere", "Status: 404 Not Found"},
  };
  // For PHP-FPM the status comes from the FastCGI reply's Status header, not an HTTP status line.
  // That is why its case expects "Status: 404 Not Found".
  for (const Case &k : cases) {
    Probe p(*k.ops, k.value + "\n");
    // Three failing polls in a row: the first must print exactly "name: status line", and no poll
    // may produce a report.
    for (uint64_t i = 0; i < 3; i++) {
      EXPECT_EQ(p.poll(), 0) << k.value;
      if (i == 0) {
        EXPECT_EQ(p.out, vorn_counter_name(p.c) + ": " + k.status + "\n") << k.value;
      }
      p.step(1);
      EXPECT_FALSE(p.reports()) << k.value;
    }
    // The complaint keeps the status line as its reason after the repeated failures.
    EXPECT_STREQ(p.c.complaint.reason, k.status);
    // The credential's user and password must not appear in the output, even though they were
    // wrong.
    EXPECT_EQ(p.out.find("wrong@"), std::string::npos) << p.out;
  }
}

TEST_F(WebProbe, NginxFiguresAndRateMatchTheServersOwnPage) {
  PeerServer nginx(nginx_peer());
  ASSERT_TRUE(nginx.ready()) << nginx.log();
  std::string port = std::to_string(nginx.port());
  // Without a server word: the address goes in the Host header.
  for (std::string value : {"main 127.0.0.1:" + port + "/basic_status\n",
                            "main 127.0.0.1:" + port + "/basic_status localhost\n"}) {
    Probe p(nginx_ops, value);
    auto &d = p.cur<vorn_mycustom_data_nginx>();
    ASSERT_EQ(p.poll(), 1) << value << p.out;
    p.step(1);
    double before = d.all;
    load(nginx.port(), 15);
    ASSERT_EQ(p.poll(), 1) << p.out;
    vorn_mycustom_data_nginx server{};
    // This fetch happens after the probe's poll, and the page counts its own request. Its total is
    // therefore exactly one past the probe's figure.
    ASSERT_EQ(nginx_parse_res(http_get(nginx.port(), "GET /basic_status HTTP/1.0\r\n\r\n"), server), 1);
    EXPECT_EQ(server.all, d.all + 1) << "the server's page counts its own request";
    EXPECT_GE(d.active, 1u);  // the probe's own connection
    EXPECT_GE(d.writing, 1u);
    p.step(1);
    EXPECT_EQ(p.delta<vorn_mycustom_data_nginx>().ok, 1);
    EXPECT_DOUBLE_EQ(p.delta<vorn_mycustom_data_nginx>().all, d.all - before);
    // 15 loaded requests plus the probe's own request give 16.
    EXPECT_DOUBLE_EQ(p.delta<vorn_mycustom_data_nginx>().all, 16.0);  // the load and the probe's request
  }
  // A 200 page that is not the status page fails the poll too.
  Probe other(nginx_ops, "main 127.0.0.1:" + port + "/\n");
  // The root page answers 200 but lacks the "Active connections:" line, so the poll fails with the
  // reason checked on the next line.
  EXPECT_EQ(other.poll(), 0);
  EXPECT_STREQ(other.c.complaint.reason, "not a status page: no \"Active connections:\" line");
}

TEST_F(WebProbe, NginxAndFpmReachAContainerByName) {
  PeerServer nginx(nginx_peer());
  ASSERT_TRUE(nginx.ready()) << nginx.log();
  PeerServer fpm(fpm_peer());
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  TempDir dir;
  config.shm_key = test_shm_key(0x76710000);
  ASSERT_EQ(docker_init(&config.docker), 1);
  AgentProcess fake({dir.file("docker.sock")}, {.binary = VORN_FAKE_DOCKER});
  ASSERT_TRUE(fake.wait_for("listening", 5000)) << fake.output();
  vorn_docker_set_sock(config.docker, dir.file("docker.sock").c_str());

  // The bracketed names are resolved through the fake docker daemon set up above. For PHP-FPM the
  // path comes after a space rather than right after the port.
  Probe n(nginx_ops, "c [at-127.0.0.1]:" + std::to_string(nginx.port()) + "/basic_status\n");
  EXPECT_EQ(n.poll(), 1) << n.out;
  EXPECT_EQ(n.cur<vorn_mycustom_data_nginx>().ok, 1);
  Probe f(fpm_ops, "c [at-127.0.0.1]:" + std::to_string(fpm.port()) + " /status\n");
  EXPECT_EQ(f.poll(), 1) << f.out;
  EXPECT_EQ(f.cur<vorn_mycustom_data_fpm>().ok, 1);
  EXPECT_EQ(f.cur<vorn_mycustom_data_fpm>().total, 2u);

  // An unknown container fails the poll, and each probe kind tags its own message with its prefix.
  Probe gone(nginx_ops, "g [nowhere]:80/basic_status\n");
  EXPECT_EQ(gone.poll(), 0);
  EXPECT_NE(gone.out.find("[nginx] g: Cannot resolve IP for container 'nowhere'\n"), std::string::npos) << gone.out;
  Probe fgone(fpm_ops, "g [nowhere]:9000 /status\n");
  EXPECT_EQ(fgone.poll(), 0);
  EXPECT_NE(fgone.out.find("[fpm] g: Cannot resolve IP for container 'nowhere'\n"), std::string::npos) << fgone.out;
  vorn_docker_release(config.docker);
}

TEST_F(WebProbe, FpmOverTcpAndUnixSocketMatchesThePool) {
  PeerServer fpm(fpm_peer());
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  Probe tcp(fpm_ops, "main 127.0.0.1:" + std::to_string(fpm.port()) + " /status\n");
  auto &d = tcp.cur<vorn_mycustom_data_fpm>();
  ASSERT_EQ(tcp.poll(), 1) << tcp.out << fpm.log();
  // The pool listens before its second process runs, and counts the start-up
  // check's connection only when a process takes it: poll until both
  // processes are there and one poll adds one connection.
  for (int i = 0; i < 100; i++) {
    double last = d.accepted;
    usleep(10000);
    ASSERT_EQ(tcp.poll(), 1) << tcp.out;
    if (d.total == 2 && d.accepted == last + 1) break;
  }
  EXPECT_EQ(d.total, 2u);
  EXPECT_EQ(d.active + d.idle, 2u);
  EXPECT_GE(d.active, 1u);  // the process serving the probe
  // The pool's listen.backlog must be 7 for this check to hold.
  EXPECT_EQ(d.lqueue, 7u) << "the listen queue's size (listen.backlog), not the connections waiting";
  tcp.step(1);
  double before = d.accepted;
  // Five more requests to the pool between the two polls.
  for (int i = 0; i < 5; i++) {
    vorn_probe_conn c;
    ASSERT_EQ(c.connect_tcp("127.0.0.1", fpm.port()), vorn_probe_status::ok);
    std::string raw;
    fcgi_frame frame;
    ASSERT_EQ(c.request(fcgi_build_request("/status"), raw, frame), vorn_probe_status::ok);
  }
  // The five requests plus this poll's own connection add 6 to accepted.
  ASSERT_EQ(tcp.poll(), 1);
  EXPECT_EQ(d.accepted, before + 6) << "the five requests and the probe's own";
  tcp.step(2);
  EXPECT_EQ(tcp.delta<vorn_mycustom_data_fpm>().ok, 1);
  // The same increase of 6 over a step of 2 gives a rate of 6 / 2 = 3.
  EXPECT_DOUBLE_EQ(tcp.delta<vorn_mycustom_data_fpm>().accepted, 3.0);

  // The UNIX pool answers only its long status path.
  Probe sock(fpm_ops, "u unix:" + fpm.file("fpm.sock") + " " + kLongPath + "\n");
  ASSERT_EQ(sock.poll(), 1);
  auto &s = sock.cur<vorn_mycustom_data_fpm>();
  ASSERT_EQ(s.ok, 1);
  // A pool reached over a UNIX socket reports port 0.
  EXPECT_EQ(s.port, 0u);
  EXPECT_EQ(s.total, 1u);
  EXPECT_GE(s.accepted, 1.0);
}

// ---------------------------------------------------------------------------
// Peers that misbehave

TEST_F(WebProbe, HostilePeersFailOnePollWithinItsWaitAndLeaveNothingOpen) {
  // A 1 s wait and debug output are set for every case, so each failure's message lands in p->out,
  // which is printed when an expectation fails.
  config.counter_tcp_to = 1;
  config.debug = 1;
  TempDir dir;
  std::string apache_page = "Total Accesses: 9\nBusyWorkers: 2\nIdleWorkers: 6\nScoreboard: W_K_____\n";
  std::string nginx_page = "Active connections: 3 \nserver accepts handled requests\n 5 5 12 \n"
                           "Reading: 0 Writing: 1 Waiting: 2 \n";
  // The page is split into two chunks, the first carrying a chunk extension, followed by a trailer
  // after the zero chunk. A decoder must skip both to get the page back. For example, the 69-byte
  // Apache page gives chunks of 34 and 35 bytes, announced as "22;ext=1" and "23".
  auto chunked = [](const std::string &page) {
    std::string half = page.substr(0, page.size() / 2), rest = page.substr(page.size() / 2);
    char a[16], b[16];
    snprintf(a, sizeof a, "%zx;ext=1", half.size());
    snprintf(b, sizeof b, "%zx", rest.size());
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(a) + "\r\n" + half + "\r\n" + b +
           "\r\n" + rest + "\r\n0\r\nX-Trailer: t\r\n\r\n";
  };
  // This header section never ends, and the next file's reply has no length at all.
  std::string endless_headers = dir.write("endless", "HTTP/1.1 200 OK\r\nX-Filler: ");
  std::string big_body = dir.write("big", "HTTP/1.1 200 OK\r\n\r\n");
  // The body is far shorter than the 400 bytes announced, so it can complete only if the peer
  // sends more.
  std::string page = dir.write("page", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\nActive connections: 1\n");
  std::string apache_chunked = dir.write("apache_chunked", chunked(apache_page));
  std::string nginx_chunked = dir.write("nginx_chunked", chunked(nginx_page));
  // A STDOUT record announcing 65535 content bytes, then the peer closes.
  std::string fcgi_short = dir.write("fcgi_short", std::string("\x01\x06\x00\x01\xff\xff\x00\x00", 8) + "accepted");
  std::string fcgi_record = dir.write("fcgi_record", std::string("\x01\x06\x00\x01\x00\x10\x00\x00", 8) +
                                                         "accepted conn: 4" + std::string("\x01\x03\x00\x01\x00\x08\x00\x00", 8) +
                                                         std::string(8, '\0'));
  // Whole STDOUT records past the receive cap, then the peer closes.
  std::string stdout_40k = std::string("\x01\x06\x00\x01\x9c\x40\x00\x00", 8) + std::string(40000, 'o');
  std::string fcgi_over_cap = dir.write("fcgi_over_cap", stdout_40k + stdout_40k);
  struct Case {
    const char *kind;
    const char *mode;
    std::string reply;
    // Only the well-formed replies in "reply" mode, meaning the two chunked pages and the complete
    // FastCGI exchange, are expected to leave ok at 1.
    int ok;  // the sample's ok after the poll
  } cases[] = {
      {"apache", "silent", page, 0},          {"apache", "huge", endless_headers, 0},
      {"apache", "huge", big_body, 0},        {"apache", "trickle", page, 0},
      {"apache", "garbage", page, 0},         {"apache", "half", page, 0},
      {"apache", "reply", apache_chunked, 1}, {"nginx", "silent", page, 0},
      {"nginx", "huge", endless_headers, 0},  {"nginx", "huge", big_body, 0},
      {"nginx", "trickle", page, 0},          {"nginx", "close", page, 0},
      {"nginx", "reply", nginx_chunked, 1},   {"fpm", "silent", fcgi_record, 0},
      {"fpm", "trickle", fcgi_record, 0},     {"fpm", "reply", fcgi_short, 0},
      {"fpm", "huge", fcgi_short, 0},         {"fpm", "garbage", fcgi_record, 0},
      {"fpm", "half", fcgi_record, 0},        {"fpm", "reply", fcgi_over_cap, 0},
      {"fpm", "reply", fcgi_record, 1},
  };
  int before = open_fds();
  for (const Case &k : cases) {
    HostilePeer peer(k.mode, k.reply);
    ASSERT_GT(peer.port(), 0);
    std::string kind = k.kind, port = std::to_string(peer.port());
    std::unique_ptr<Probe> p;
    // Each kind takes its own address form: a bare address for Apache, a path after the port for
    // Nginx, and a path after a space for PHP-FPM.
    if (kind == "apache") p = std::make_unique<Probe>(apache_ops, "h 127.0.0.1:" + port + "\n");
    if (kind == "nginx") p = std::make_unique<Probe>(nginx_ops, "h 127.0.0.1:" + port + "/basic_status\n");
    if (kind == "fpm") p = std::make_unique<Probe>(fpm_ops, "h 127.0.0.1:" + port + " /status\n");
    long long t0 = vorn_now_ms();
    p->update();
    long long took = vorn_now_ms() - t0;
    // Each case is labelled with the kind, the mode and the reply's file name, taken from after
    // the last '/'.
    std::string what = kind + " " + k.mode + " " + k.reply.substr(k.reply.rfind('/') + 1);
    // The bound is one wait of 1 s plus 600 ms of slack.
    EXPECT_LT(took, 1600) << what << ": one wait of counter_tcp_to at most";
    int ok = kind == "apache"  ? p->cur<vorn_mycustom_data_apache>().ok
             : kind == "nginx" ? p->cur<vorn_mycustom_data_nginx>().ok
                               : p->cur<vorn_mycustom_data_fpm>().ok;
    EXPECT_EQ(ok, k.ok) << what << "\n" << p->out;
    if (k.ok && kind == "apache") {
      EXPECT_EQ(p->cur<vorn_mycustom_data_apache>().totalAccesses, 9u);
      // The single "K" in the scoreboard "W_K_____" makes one keep-alive worker.
      EXPECT_EQ(p->cur<vorn_mycustom_data_apache>().scKeepalive, 1u);
    }
    if (k.ok && kind == "nginx") {
      // 12 is the third figure, requests, in the " 5 5 12 " line of the Nginx page.
      EXPECT_EQ(p->cur<vorn_mycustom_data_nginx>().all, 12.0);
    }
    if (k.ok && kind == "fpm") {
      EXPECT_EQ(p->cur<vorn_mycustom_data_fpm>().accepted, 4.0);
    }
  }
  // An unchanged descriptor count means every case closed its socket, whatever way the poll ended.
  EXPECT_EQ(open_fds(), before);
}

TEST_F(WebProbe, FpmFailsAtOnceWhenNothingListens) {
  TempDir dir;
  config.debug = 1;
  // Nothing listens on loopback port 1, and the socket file is never created. Both attempts must
  // fail at connect, well within 500 ms, and say so in the output.
  for (std::string value : {std::string("a 127.0.0.1:1 /status\n"), "b unix:" + dir.file("absent.sock") + " /status\n"}) {
    Probe p(fpm_ops, value);
    long long t0 = vorn_now_ms();
    EXPECT_EQ(p.poll(), 0) << value;
    EXPECT_LT(vorn_now_ms() - t0, 500);
    EXPECT_EQ(p.cur<vorn_mycustom_data_fpm>().ok, 0);
    EXPECT_NE(p.out.find("connect"), std::string::npos) << p.out;
  }
}

}  // namespace
