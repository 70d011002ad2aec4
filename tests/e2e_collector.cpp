// The collector between real agents and a real Prometheus: figures with
// conventional names and units, a fleet across two collectors joined by
// remote write, hostile senders beside a real agent, the status page in a
// real browser, and a secret that never shows on a command line.

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <bson/bson.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector_peers.h"

namespace {

// SetUp skips each test before any process is started when the run is not as root.
class CollectorEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  }
};

// The packet an agent with this secret sends for doc.
std::string signed_packet(const std::string &doc, const std::string &secret) {
  // The digest is SHA-1 over the document bytes followed by the secret bytes, in that order, so
  // changing one byte of either gives a different tail.
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, doc.data(), doc.size());
  SHA1_Update(&c, secret.data(), secret.size());
  SHA1_Final(d, &c);
  std::string p = doc;
  // Appends the 20 digest bytes as 40 lowercase hex digits, high nibble first, so a packet is
  // doc.size() + 40 bytes; a digest byte 0xa7 becomes "a7".
  for (unsigned char b : d) {
    p += "0123456789abcdef"[b >> 4];
    p += "0123456789abcdef"[b & 15];
  }
  return p;
}

// The captured report as agent `id`.
std::string report_of(uint32_t id) {
  // The BSON document starts with its int32 total length (4 bytes), then the element type byte and
  // the key "id" with its NUL (4 bytes), so the int32 value sits at offset 8; the fixture must
  // open with that element.
  std::string doc = fixture("report_id42_redis_memcache_custom.bson");
  uint32_t le = htole32(id);
  memcpy(&doc[8], &le, 4);  // it opens with its int32 "id"
  return doc;
}

// Binds to the given source address with port 0, so the kernel picks a port and the collector sees
// the packets as coming from that address.
int udp_from(const char *source) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  bind(s, (sockaddr *)&a, sizeof a);
  return s;
}

// Returns -1 when connect fails, which callers treat as a refused connection; otherwise the
// connection to the collector's loopback port comes from the given source address.
int tcp_from(const char *source, int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  bind(s, (sockaddr *)&a, sizeof a);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (sockaddr *)&to, sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void send_to(int s, int port, const std::string &p) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(s, p.data(), p.size(), 0, (sockaddr *)&to, sizeof to);
}

// std::stol skips the spaces after the tag and stops at the unit, so "VmRSS:   12345 kB" gives
// 12345; -1 when no such line is read, for instance once the process is gone.
long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Read in binary so that NUL-separated files such as /proc cmdline and environ come back whole and
// find sees every entry.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A figure of the "report" of a JSON line the collector printed, by a path
// of keys.
double reported(const nx_json *report, std::initializer_list<const char *> path) {
  // Each key descends one level; a value that is neither integer nor double gives NaN, and since
  // NaN equals nothing the report holding it cannot count as a match.
  const nx_json *n = report;
  for (const char *k : path) n = nx_json_get(n, k);
  if (n->type == NX_JSON_INTEGER) return (double)n->int_value;
  if (n->type == NX_JSON_DOUBLE) return n->dbl_value;
  return NAN;
}

// ---------------------------------------------------------------------------

TEST_F(CollectorEndToEnd, PrometheusGraphsARealAgentsFiguresInBaseUnits) {
  // Saving is turned off with an empty --save, so the server writes no snapshot into its directory
  // during the test.
  PeerServer redis({.binary = "/usr/bin/redis-server",
                    .args = {"--port", "{port}", "--bind", "127.0.0.1", "--dir", "{dir}", "--save", ""}});
  ASSERT_TRUE(redis.ready()) << redis.log();
  CollectorProcess col("e2e-s3cret", {}, true);
  ASSERT_TRUE(col.ready()) << col.process().output();
  NamespacedAgent agent(col.port(), "id 42\ninterval 1\nsecret e2e-s3cret\nredis_cache mon:@127.0.0.1:" +
                                        std::to_string(redis.port()) + "\n");
  Prometheus prom({.scrape_ports = {col.metrics_port()}});
  ASSERT_TRUE(prom.ready()) << prom.log();

  // The probe's rate needs two of the agent's cycles and a scrape.
  std::vector<Prometheus::Sample> rate = prom.wait("vorn_redis_commands_processed_per_second{id=\"42\"} > 0", 1, 30000);
  // Exactly one series for agent 42, the redis instance configured as "cache" in the agent's
  // config line.
  ASSERT_EQ(rate.size(), 1u) << prom.log() << col.process().drain() << agent.process().drain();
  EXPECT_EQ(rate[0].labels["service"], "redis");
  EXPECT_EQ(rate[0].labels["service_id"], "cache");

  // One scrape's figures, asked together: one sample time for all.
  std::vector<Prometheus::Sample> got = prom.query(
      "{__name__=~\"vorn_cpu_idle_ratio|vorn_mem_used_bytes|vorn_mount_free_bytes|"
      "vorn_redis_commands_processed_per_second|vorn_os_uptime_seconds\",id=\"42\"}");
  std::map<std::string, double> value;
  std::string mountpoint;
  std::set<double> times;
  for (Prometheus::Sample &s : got) {
    std::string name = s.labels["__name__"];
    // Every mount has its own free-bytes series; only the first one's mountpoint is kept so the
    // report lookup below uses the same mount.
    if (name == "vorn_mount_free_bytes") {
      if (!mountpoint.empty()) continue;  // the first mount will do
      mountpoint = s.labels["mountpoint"];
    }
    value[name] = s.value;
    times.insert(s.time);
  }
  // Five names means each of the five families had at least one series for agent 42; on failure
  // the count of all its series is printed.
  ASSERT_EQ(value.size(), 5u) << prom.query("{id=\"42\"}").size();
  ASSERT_EQ(times.size(), 1u);

  // The same figures in the report the collector decoded them from (the
  // collector prints every packet): converted to the families' units,
  // equal.
  std::istringstream lines(col.process().drain());
  bool matched = false;
  // Stops at the first matching line; the loop also ends when the output runs out, leaving matched
  // false.
  for (std::string line; !matched && std::getline(lines, line);) {
    // Only lines the collector verified are parsed, so the report came from this agent with the
    // right secret.
    if (line.find("\"signature\":\"ok\"") == std::string::npos) continue;
    const nx_json *root = nx_json_parse(line.data(), nullptr);
    const nx_json *r = nx_json_get(root, "report");
    // Report units are converted to the exposed ones and compared exactly: idle percent / 100,
    // used KiB * 1024, free MiB * 1048576 (2 MiB gives 2097152 bytes), total commands / 60, uptime
    // unchanged.
    matched = reported(r, {"cpu", "idle"}) / 100 == value["vorn_cpu_idle_ratio"] &&
              reported(r, {"mem", "used"}) * 1024 == value["vorn_mem_used_bytes"] &&
              reported(r, {"mounts", mountpoint.c_str(), "free"}) * 1048576 == value["vorn_mount_free_bytes"] &&
              reported(r, {"redises", "cache", "total_commands_processed"}) / 60 ==
                  value["vorn_redis_commands_processed_per_second"] &&
              reported(r, {"uptime_sec"}) == value["vorn_os_uptime_seconds"];
    // Each parsed line is freed before the next is read, whether or not it matched.
    nx_json_free(root);
  }
  EXPECT_TRUE(matched) << "no report carries the figures Prometheus has: idle " << value["vorn_cpu_idle_ratio"]
                       << ", used " << value["vorn_mem_used_bytes"] << ", free of " << mountpoint << " "
                       << value["vorn_mount_free_bytes"] << ", commands/s " << value["vorn_redis_commands_processed_per_second"];

  // Prometheus took the families' HELP and TYPE.
  std::string meta = prom.metadata("vorn_mount_free_bytes");
  EXPECT_NE(meta.find("\"type\":\"gauge\""), std::string::npos) << meta;
  // The HELP text must reach Prometheus exactly, with the unit suffix appended in parentheses.
  EXPECT_NE(meta.find("Space free for users (the root reserve left out) (in bytes)."), std::string::npos) << meta;
}

// Two collectors share one secret, each with its own agent; each first-tier Prometheus scrapes one
// collector, labels it "a" or "b" and remote-writes to a central receiver.
TEST_F(CollectorEndToEnd, TwoCollectorsForwardToACentralPrometheusThatAnswersForBothAgents) {
  CollectorProcess a("fleet-s3cret"), b("fleet-s3cret");
  ASSERT_TRUE(a.ready() && b.ready());
  NamespacedAgent one(a.port(), "id 1\ninterval 1\nsecret fleet-s3cret\n");
  NamespacedAgent two(b.port(), "id 2\ninterval 1\nsecret fleet-s3cret\n");
  Prometheus central({.receiver = true});
  ASSERT_TRUE(central.ready()) << central.log();
  Prometheus pa({.scrape_ports = {a.metrics_port()}, .external_label = "a", .remote_write_port = central.port()});
  Prometheus pb({.scrape_ports = {b.metrics_port()}, .external_label = "b", .remote_write_port = central.port()});
  ASSERT_TRUE(pa.ready() && pb.ready()) << pa.log() << pb.log();

  // Two series are needed, one per agent; the longer wait covers a scrape plus the remote-write
  // hop.
  std::vector<Prometheus::Sample> got = central.wait("vorn_mem_used_bytes", 2, 45000);
  ASSERT_EQ(got.size(), 2u) << pa.log() << pb.log() << central.log();
  std::map<std::string, std::string> collector_of;
  for (Prometheus::Sample &s : got) {
    // The external label arrives on the central side as the "collector" label, so id 1 must map to
    // "a" and id 2 to "b".
    collector_of[s.labels["id"]] = s.labels["collector"];
    EXPECT_GT(s.value, 0);
  }
  EXPECT_EQ(collector_of["1"], "a");
  EXPECT_EQ(collector_of["2"], "b");
  // Each first-tier server keeps its own agent only.
  EXPECT_EQ(pa.query("vorn_mem_used_bytes").size(), 1u);
  // The fleet's view: both collectors' own figures too.
  EXPECT_EQ(central.wait("vorn_collector_agents == 1", 2, 10000).size(), 2u);
}

TEST_F(CollectorEndToEnd, HostileSendersAreCountedAndDroppedWhileARealAgentKeepsReporting) {
  const std::string secret = "h0stile-s3cret";
  CollectorProcess col(secret);
  ASSERT_TRUE(col.ready());
  NamespacedAgent agent(col.port(), "id 42\ninterval 1\nsecret " + secret + "\n");
  const std::string last_report = "vorn_agent_last_report_timestamp_seconds{id=\"42\"}";
  // The always-true predicate waits only for the series to appear; NaN means it never did within
  // 15 s.
  ASSERT_FALSE(std::isnan(col.wait_value(last_report, [](double) { return true; }, 15000))) << col.metrics();
  // Baseline resident size in KiB, taken once the agent is reporting and before any hostile
  // traffic.
  long rss_before = rss_kib(col.process().pid());

  // Not decodable, from 127.0.0.3, before the flood: every one counted.
  auto deep = [] {
    // Each round wraps the previous document as the "mem" subdocument of a new one, so after 40
    // rounds the original report sits 40 levels down.
    std::string inner = report_of(7);
    for (int i = 0; i < 40; i++) {  // a document in a document, 40 deep
      bson_t *b = bson_new();
      BSON_APPEND_INT32(b, "id", 7);
      bson_t child;
      bson_init_static(&child, (const uint8_t *)inner.data(), inner.size());
      BSON_APPEND_DOCUMENT(b, "mem", &child);
      // Copied out before bson_destroy frees b; the append has already copied child, so
      // overwriting inner's buffer here is fine.
      inner.assign((const char *)bson_get_data(b), b->len);
      bson_destroy(b);
    }
    return inner;
  };
  bson_t *u = bson_new();
  BSON_APPEND_UTF8(u, "uuid", "\xc3\x28-not-UTF-8");
  // Signed with the right secret below, so this packet can only fail on its content.
  std::string not_text((const char *)bson_get_data(u), u->len);
  bson_destroy(u);
  std::string doc = report_of(7);
  // Five packets: too deep, bad text, half a report without signature, a signature cut to 20 of
  // its 40 hex digits, and 300 bytes of 0xff; 20 rounds of five give the 100 expected.
  const std::vector<std::string> undecodable = {
      signed_packet(deep(), secret), signed_packet(not_text, secret), doc.substr(0, doc.size() / 2),
      signed_packet(doc, secret).substr(0, doc.size() + 20), std::string(300, '\xff')};
  int other = udp_from("127.0.0.3");
  for (int round = 0; round < 20; round++)
    for (const std::string &p : undecodable) send_to(other, col.port(), p);
  double dropped = col.wait_value("vorn_collector_reports_dropped_total{reason=\"not_decodable\"}",
                                  [](double v) { return v >= 100; }, 5000);
  // Waits for at least 100 and then requires exactly 100, so no packet is counted under this
  // reason twice.
  EXPECT_EQ(dropped, 100) << col.metrics();

  // Over TCP: reports over 64 KiB, and a crowd of connections that send a
  // byte and wait.
  for (int i = 0; i < 3; i++) {
    int s = tcp_from("127.0.0.3", col.port());
    // The signed report plus 70 KiB of padding goes past the 64 KiB limit; three such connections
    // give the too_large count of 3 checked below.
    std::string big = signed_packet(doc, secret) + std::string(70 * 1024, 'x');
    send(s, big.data(), big.size(), MSG_NOSIGNAL);
    close(s);
  }
  std::vector<int> crowd;
  // A hundred connections each send one byte and stay open until the flood ends; entries of -1 are
  // kept but never closed, and at least 60 must be refused.
  for (int i = 0; i < 100; i++) {
    int s = tcp_from("127.0.0.2", col.port());
    if (s >= 0) send(s, "x", 1, MSG_NOSIGNAL);
    crowd.push_back(s);
  }

  // The flood: mis-signed copies of a real report from 127.0.0.2, as fast
  // as one sender goes, for four seconds.
  std::atomic<bool> flooding{true};
  std::atomic<long> sent{0};
  std::thread flood([&] {
    int s = udp_from("127.0.0.2");
    // Signed with a secret the collector does not have, so every copy fails as bad_signature.
    std::string bad = signed_packet(report_of(7), "guessed");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)col.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mmsghdr msgs[32];
    iovec iov = {bad.data(), bad.size()};
    // All 32 messages point at the same buffer and destination; msg_len starts at 0 and the kernel
    // fills it in.
    for (mmsghdr &m : msgs) m = {{&to, sizeof to, &iov, 1, nullptr, 0, 0}, 0};
    while (flooding) {
      int n = sendmmsg(s, msgs, 32, 0);
      // Only the count the kernel accepted is added; it appears in the failure message only.
      if (n > 0) sent += n;
    }
    close(s);
  });
  std::set<double> seen;
  // About 20 polls, 200 ms apart, each adding the agent's last report time when the series is
  // present.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::chrono::steady_clock::now() < until) {
    double v = exposed(col.metrics(), last_report);
    if (!std::isnan(v)) seen.insert(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  flooding = false;
  // The thread captures col by reference, so it is joined before col can go out of scope.
  flood.join();
  for (int s : crowd)
    if (s >= 0) close(s);

  // The agent's series kept updating: a new report in (almost) every second.
  EXPECT_GE(seen.size(), 3u) << "flood of " << sent << " packets";
  std::string m = col.metrics();
  EXPECT_GE(exposed(m, "vorn_collector_reports_dropped_total{reason=\"bad_signature\"}"), 1000) << m;
  EXPECT_GT(exposed(m, "vorn_collector_reports_muted_total"), 0);
  EXPECT_EQ(exposed(m, "vorn_collector_reports_dropped_total{reason=\"too_large\"}"), 3);
  EXPECT_GE(exposed(m, "vorn_collector_tcp_connections_refused_total"), 60);
  // Every hostile packet carries id 7, so no series for agent 7 means none of them was taken as a
  // report.
  EXPECT_TRUE(std::isnan(exposed(m, "vorn_agent_last_report_timestamp_seconds{id=\"7\"}"))) << m;
  // Still there, and no bigger for it.
  ASSERT_EQ(kill(col.process().pid(), 0), 0);
  // The resident size may grow by less than 16 MiB (16 * 1024 KiB) across all of the above.
  EXPECT_LT(rss_kib(col.process().pid()), rss_before + 16 * 1024);
  close(other);
}

// The page is rendered by a real browser and its DOM dumped to standard output, so the checks see
// the document as loaded.
TEST_F(CollectorEndToEnd, StatusPageInAHeadlessBrowserListsTheAgents) {
  CollectorProcess col("page-s3cret");
  ASSERT_TRUE(col.ready());
  NamespacedAgent agent(col.port(), "id 42\ninterval 1\nsecret page-s3cret\n");
  ASSERT_FALSE(std::isnan(col.wait_value("vorn_agent_last_report_timestamp_seconds{id=\"42\"}",
                                         [](double) { return true; }, 15000)));
  int s = udp_from("127.0.0.1");
  send_to(s, col.port(), report_of(7));  // unsigned: one bad signature
  close(s);
  // Waits until the drop is counted, so the page has a bad_signature column to show.
  col.wait_value("vorn_collector_reports_dropped_total{reason=\"bad_signature\"}", [](double v) { return v > 0; },
                 5000);

  TempDir profile;
  // The profile lives in a fresh temporary directory so the browser keeps no state between runs;
  // --dump-dom prints the DOM and exits.
  AgentProcess browser({"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + profile.path(), "--dump-dom",
                        "http://127.0.0.1:" + std::to_string(col.metrics_port()) + "/"},
                       {.binary = "/usr/bin/chromium"});
  int status = browser.wait_exit(60000);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << browser.output();
  const std::string &dom = browser.output();
  EXPECT_NE(dom.find("<td>id:42</td>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<td>reporting</td>"), std::string::npos);
  EXPECT_NE(dom.find("<th>dropped: bad_signature</th>"), std::string::npos);
  // One agent: the unsigned report for id 7 did not add a second.
  EXPECT_NE(dom.find("<b id=\"agents\">1</b>"), std::string::npos);
}

TEST_F(CollectorEndToEnd, HttpAnswersEachRequestAndASilentClientHoldsNoOneUp) {
  CollectorProcess col("http-s3cret");
  ASSERT_TRUE(col.ready());
  // A client that connects and says nothing.
  int silent = tcp_from("127.0.0.1", col.metrics_port());
  ASSERT_GE(silent, 0);
  // One request per connection; the reply is read until the server closes or a 5 s receive timeout
  // ends the loop.
  auto raw = [&](const std::string &request) {
    int s = tcp_from("127.0.0.1", col.metrics_port());
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, (size_t)n);
    close(s);
    return reply;
  };
  struct Case {
    const char *name;
    std::string request;
    std::string status;
    std::string has;  // in the reply
  };
  // An empty "has" is always found, since find("") returns 0, so only the status line is checked
  // in those cases.
  const Case cases[] = {
      {"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"metrics, gzip", "GET /metrics HTTP/1.1\r\nAccept-Encoding: deflate, GZIP;q=0.9\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Encoding: gzip"},
      {"gzip refused", "GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip;q=0\r\n\r\n", "HTTP/1.1 200 OK",
       "vorn_collector_reports_received_total 0"},
      {"status page", "GET /?refresh=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "<h1>vorn collector</h1>"},
      {"head", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: "},
      {"unknown path", "GET /admin HTTP/1.1\r\n\r\n", "HTTP/1.1 404", ""},
      {"other method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405", ""},
      {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400", ""},
      {"headers too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string reply = raw(c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << reply.substr(0, 200);
    EXPECT_NE(reply.find(c.has), std::string::npos) << reply.substr(0, 400);
  }
  // HEAD gives the Content-Length header of the case above but no body, so no HELP line appears.
  EXPECT_EQ(raw("HEAD /metrics HTTP/1.1\r\n\r\n").find("# HELP"), std::string::npos);
  close(silent);
}

TEST_F(CollectorEndToEnd, TheSecretNeverShowsOnACommandLineAndEachProjectHasItsOwn) {
  // A secret given as an option is refused with exit status 2 and a pointer to --secret-file.
  AgentProcess refused({"--secret", "plain-sight"}, {.binary = VORN_COLLECTOR});
  int status = refused.wait_exit(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_NE(refused.output().find("--secret-file"), std::string::npos) << refused.output();

  // A secret file others can read: a warning, and its secrets in force.
  TempDir dir;
  // One project secret, one comment line and a default under "*"; mode 0644 lets others read it,
  // which must give the warning while the file still takes effect.
  std::string file = dir.write("secrets", "# project secret\nshop Sh0p-s3cret\n* default-s3cret\n");
  chmod(file.c_str(), 0644);
  CollectorProcess col("", {"--secret-file", file});
  ASSERT_TRUE(col.ready()) << col.process().output();
  EXPECT_NE(col.process().output().find("warning: others can read or change the secret file"), std::string::npos);
  NamespacedAgent shop(col.port(),
                       "uuid 00000001-0002-0003-0004-000000000005\nserver_name web1\nproject_name shop\n"
                       "secret Sh0p-s3cret\ninterval 1\n");
  std::string series = "vorn_agent_last_report_timestamp_seconds{uuid=\"00000001-0002-0003-0004-000000000005\","
                       "server=\"web1\",project=\"shop\"}";
  // The agent signs with the shop secret, and its series is keyed by uuid, server and project
  // instead of id.
  EXPECT_FALSE(std::isnan(col.wait_value(series, [](double) { return true; }, 15000))) << col.metrics();

  // From the environment: read, then wiped from the process.
  CollectorProcess env("env-s3cret");
  ASSERT_TRUE(env.ready());
  std::string proc = "/proc/" + std::to_string(env.process().pid());
  // /proc environ shows the environment block the process started with, so the value must be
  // overwritten in memory, not just unset, for this to pass.
  EXPECT_EQ(read_file(proc + "/cmdline").find("s3cret"), std::string::npos);
  EXPECT_EQ(read_file(proc + "/environ").find("env-s3cret"), std::string::npos);
  // The file collector's command line has only the file's path, never its contents.
  EXPECT_EQ(read_file("/proc/" + std::to_string(col.process().pid()) + "/cmdline").find("s3cret"), std::string::npos);
}

}  // namespace
