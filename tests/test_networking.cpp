#include <gtest/gtest.h>

#include <string>

#include "bson_check.h"
#include "fakes/dns_peer.h"
#include "test_util.h"
#include "vorn_bson.h"
#include "vorn_clock.h"
#include "vorn_custom.h"
#include "vorn_main.h"
#include "vorn_networking.h"
#include "vorn_sign.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

class NetTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_agent_globals();
    config.id = 42;
  }
  void TearDown() override { reset_agent_globals(); }
};

TEST_F(NetTest, SignatureIsSha1OfDocumentAndSecret) {
  struct Case {
    const char *msg, *secret, *digest;
  };
  const Case cases[] = {
      {"ab", "c", "a9993e364706816aba3e25717850c26c9cd0d89d"},  // SHA-1("abc")
      {"", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"The quick brown fox jumps over the lazy ", "dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
  };
  for (const Case &c : cases) {
    vorn_copy(config.secret, c.secret);
    uint8_t *out = nullptr;
    uint32_t len = 0;
    int n = (int)strlen(c.msg);
    ASSERT_EQ(sign(reinterpret_cast<const uint8_t *>(c.msg), n, &out, &len), 0);
    vorn_buffer owner(out);
    ASSERT_EQ(len, (uint32_t)n + 40);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), std::string(c.msg) + c.digest);
  }
  // Without a secret the packet is the message itself.
  config.secret[0] = 0;
  uint8_t *out = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(sign(reinterpret_cast<const uint8_t *>("doc"), 3, &out, &len), 0);
  vorn_buffer owner(out);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), len), "doc");
}

TEST_F(NetTest, LocalAddressMask) {
  struct Case {
    uint32_t raw;
    const char *key;
    uint32_t masked;
  };
  const Case cases[] = {
      {0x7F000001, "0123456789abcdef", 0x7F000001 ^ 0x01234567},
      {0x7F000001, "FFFFFFFF", 0x80FFFFFE},
      {0x7F000001, "7f000001", 0},       // address equal to the mask
      {0x7F000001, "0123456", 0},        // shorter than eight characters
      {0x7F000001, nullptr, 0},
      {0x7F000001, "01zz4567", 0x7E000001},  // reading stops at the first bad pair
  };
  for (const Case &c : cases) EXPECT_EQ(encrypt_long(c.raw, c.key), c.masked) << (c.key ? c.key : "null");
}

TEST_F(NetTest, EndsWith) {
  EXPECT_EQ(endsWith("collector.example.net", ".example.net"), 1);
  EXPECT_EQ(endsWith("example.net", "example.net"), 1);
  EXPECT_EQ(endsWith("net", "example.net"), 0);
  EXPECT_EQ(endsWith("collector.EXAMPLE.net", ".example.net"), 0);
  EXPECT_EQ(endsWith("x", ""), 1);
  EXPECT_EQ(endsWith(nullptr, "x"), 0);
  EXPECT_EQ(endsWith("x", nullptr), 0);
}

TEST_F(NetTest, ReportTopLevelOrder) {
  uint8_t *doc;
  uint32_t len;
  ASSERT_EQ(stats_to_bson(&doc, &len, 0), 0);
  vorn_buffer a(doc);
  EXPECT_EQ(bson_keys(doc, len),
            "id,name,time,interval,version,custom_errors,memcaches,beanstalks,custom,mysqls,redises,mycustoms");
  EXPECT_NE(bson_json(doc, len).find("\"memcaches\" : [  ]"), std::string::npos);

  config.id = 0;
  vorn_copy(config.uuid, "00000001-0002-0003-0004-000000000005");
  vorn_copy(config.project_secret, "ps");
  ASSERT_EQ(stats_to_bson(&doc, &len, 0x7E234566), 0);
  vorn_buffer b(doc);
  EXPECT_EQ(bson_keys(doc, len),
            "uuid,server_name,project_name,project_secret,local_ip,name,time,interval,version,custom_errors,"
            "memcaches,beanstalks,custom,mysqls,redises,mycustoms");
  EXPECT_NE(bson_json(doc, len).find("\"local_ip\" : { \"$numberLong\" : \"2116240742\" }"), std::string::npos);
}

// Counters writing text that is not UTF-8, or leaving a level open, cost
// only their own elements.
int32_t bad_mount_tobson(vorn_mycustom_counter *, bson *b) {
  vorn_bson_append_start_object(b, "mounts");
  vorn_bson_append_start_object(b, "/mnt/caf\xe9");
  vorn_bson_append_int(b, "free", 1);
  vorn_bson_append_finish_object(b);
  vorn_bson_append_start_object(b, "/");
  vorn_bson_append_int(b, "free", 2);
  vorn_bson_append_finish_object(b);
  return vorn_bson_append_finish_object(b);
}
int32_t unclosed_tobson(vorn_mycustom_counter *, bson *b) {
  vorn_bson_append_start_object(b, "web");
  return vorn_bson_append_string(b, "name", "bad\xff");
}

TEST_F(NetTest, BadTextInACounterDoesNotStopTheReport) {
  stats.ncore_counters = 7;
  stats.core_counters[4].tobson = bad_mount_tobson;
  vorn_mycustom_counter *c = vorn_stats_add(stats, vorn_group::mycustoms);
  c->tobson = unclosed_tobson;
  uint8_t *doc;
  uint32_t len;
  ASSERT_EQ(stats_to_bson(&doc, &len, 0), 0);
  vorn_buffer owner(doc);
  std::string json = bson_json(doc, len);
  EXPECT_NE(json.find("\"mounts\" : { \"/\" : { \"free\" : { \"$numberInt\" : \"2\" } } }"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"mycustoms\" : [ {  } ]"), std::string::npos) << json;
}

TEST_F(NetTest, UdpPacketIsTheSignedDocument) {
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(rx, reinterpret_cast<sockaddr *>(&a), &al);
  config.port = ntohs(a.sin_port);
  vorn_copy(config.defaultServerIp, "127.0.0.1");
  vorn_copy(config.secret, "k");
  send_data();
  uint8_t buf[65536];
  timeval tv{2, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(rx, buf, sizeof buf, 0);
  close(rx);
  ASSERT_GT(n, 45);
  uint32_t doc_len;
  memcpy(&doc_len, buf, 4);
  ASSERT_EQ((size_t)n, doc_len + 40u);
  EXPECT_EQ(bson_keys(buf, doc_len).rfind("id,name,", 0), 0u);  // no local_ip over UDP
  uint8_t *again;
  uint32_t again_len;
  config.secret[0] = 'k';
  ASSERT_EQ(sign(buf, (int)doc_len, &again, &again_len), 0);
  vorn_buffer owner(again);
  EXPECT_EQ(memcmp(again, buf, (size_t)n), 0);
}

TEST_F(NetTest, TcpFailureIsReportedNotFatal) {
  config.proto = 6;
  vorn_copy(config.defaultServerIp, "127.0.0.1");
  config.port = 1;  // nothing listens
  testing::internal::CaptureStdout();
  send_data();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("could not bind socket or connect whatever (127.0.0.1) -1 ", 0), 0u) << out;
}

TEST_F(NetTest, NameServersAreAskedInTurn) {
  if (geteuid() != 0) GTEST_SKIP() << "name servers listen on port 53";
  DnsPeer first("127.0.0.2", "127.0.0.11");
  DnsPeer second("127.0.0.3", "127.0.0.12");
  DnsPeer mute("127.0.0.4", "127.0.0.13", true);
  ASSERT_TRUE(first.ok() && second.ok() && mute.ok());
  vorn_copy(config.serverName, "collector.test");
  vorn_copy(config.dns_servers[0], "127.0.0.2");
  vorn_copy(config.dns_servers[1], "127.0.0.3");
  vorn_copy(config.dns_servers[2], "127.0.0.4");
  config.dns_servers_count = 3;
  config.counter_tcp_to = 1;
  dns_rr_counter = 0;
  const char *expect[] = {"127.0.0.11", "127.0.0.12", "127.0.0.12", "127.0.0.11"};
  std::string outputs;
  for (const char *ip : expect) {
    testing::internal::CaptureStdout();
    update_ip();
    outputs += testing::internal::GetCapturedStdout() + "|";
    EXPECT_STREQ(config.serverIp, ip);
  }
  // The silent one fails with "error 2" and the address found before stays.
  EXPECT_EQ(outputs, "||error 2||");
  EXPECT_EQ(first.queries(), 2);
  EXPECT_EQ(second.queries(), 1);
  EXPECT_GE(mute.queries(), 1);
  EXPECT_EQ(dns_rr_counter, 1);
}

TEST_F(NetTest, LocalResolverWithoutNameServers) {
  vorn_copy(config.serverName, "localhost");
  update_ip();
  EXPECT_STREQ(config.serverIp, "127.0.0.1");
  vorn_copy(config.serverName, "no-such-host.invalid");
  update_ip();
  EXPECT_STREQ(config.serverIp, "127.0.0.1");  // a failed lookup keeps the last address
  config.serverName[0] = 0;
  config.serverIp[0] = 0;
  update_ip();
  EXPECT_STREQ(config.serverIp, "");
}

// n custom counters in the registry, each with `alerts` alert texts of 250
// characters and report and name texts of `name_len` characters.
std::vector<vorn_mycustom_data_custom> fill_customs(unsigned n, int alerts, size_t name_len) {
  std::vector<vorn_mycustom_data_custom> data(n);
  stats.ncustom_counters = n;
  for (unsigned i = 0; i < n; i++) {
    vorn_mycustom_counter &c = stats.custom_counters[i];
    vorn_counter_set(&c, nullptr, custom_ops);
    std::string id = std::to_string(i) + std::string(name_len, 'n');
    vorn_copy(c.report, std::string(name_len, 'r'));
    vorn_copy(c.id, id);
    c.interval = 1;
    c.type = VORN_CUSTOM_TYPE_VALUE;
    vorn_mycustom_data_custom &d = data[i];
    d.ok = d.updated = d.mustBeUpdated = 1;
    d.value = i;
    d.agent_alerts_count = alerts;
    for (int a = 0; a < alerts; a++) vorn_copy(d.agent_alerts[a].text, std::string(250, 'a' + a));
    c.data_delta = &d;
  }
  return data;
}

// A datagram receiver on a free loopback port; config.port points to it.
struct UdpSink {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  UdpSink() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t al = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al);
    config.port = ntohs(a.sin_port);
    vorn_copy(config.defaultServerIp, "127.0.0.1");
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSink() { close(fd); }
  std::string receive() {
    std::string buf(70000, '\0');
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? (size_t)n : 0);
    return buf;
  }
};

TEST_F(NetTest, UdpReportTooLargeLosesAlertsThenCustomsButStillGoesOut) {
  struct Case {
    const char *name;
    unsigned customs;
    int alerts;
    size_t name_len;
    bool keeps_customs;
    const char *said;
  };
  const Case cases[] = {
      {"60 customs with long alerts", 60, 10, 8, true, "over the largest UDP datagram: leaving out alerts"},
      {"500 customs with long names", 500, 0, 200, false, "datagram: leaving out custom counters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_agent_globals();
    config.id = 42;
    setCoreCounters();
    for (unsigned i = 0; i < stats.ncore_counters; i++) {
      stats.core_counters[i].init(&stats.core_counters[i]);
      stats.core_counters[i].update(&stats.core_counters[i]);
    }
    vorn_copy(config.secret, "k");
    auto data = fill_customs(c.customs, c.alerts, c.name_len);
    UdpSink sink;
    testing::internal::CaptureStdout();
    send_data();
    std::string out = testing::internal::GetCapturedStdout();
    std::string packet = sink.receive();
    ASSERT_GT(packet.size(), 45u) << out;
    EXPECT_LE(packet.size(), 65507u);
    EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    uint32_t doc_len;
    memcpy(&doc_len, packet.data(), 4);
    ASSERT_EQ(packet.size(), doc_len + 40u);
    // The signature covers what was sent.
    uint8_t *again;
    uint32_t again_len;
    ASSERT_EQ(sign(reinterpret_cast<const uint8_t *>(packet.data()), (int)doc_len, &again, &again_len), 0);
    vorn_buffer owner(again);
    EXPECT_EQ(memcmp(again, packet.data(), packet.size()), 0);
    std::string json = bson_json(reinterpret_cast<const uint8_t *>(packet.data()), doc_len);
    EXPECT_EQ(json.find("\"alerts\""), std::string::npos);
    EXPECT_NE(json.find("\"cpu\""), std::string::npos);
    EXPECT_NE(json.find("\"custom\" : ["), std::string::npos);
    EXPECT_EQ(json.find("\"value\"") != std::string::npos, c.keeps_customs);
    // Said once: the next report says nothing more.
    testing::internal::CaptureStdout();
    send_data();
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("over the largest"), std::string::npos);
    EXPECT_GT(sink.receive().size(), 45u);
    stats.ncustom_counters = 0;
    for (unsigned i = 0; i < stats.ncore_counters; i++) stats.core_counters[i].free(&stats.core_counters[i]);
  }
}

// Runs fn in a child process; its exit status, or -1 when it is still running
// after limit_ms (it is then killed).
template <typename Fn>
int in_child(int limit_ms, Fn fn, std::function<void(pid_t)> meanwhile = nullptr) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    _exit(fn());
  }
  auto start = std::chrono::steady_clock::now();
  if (meanwhile) meanwhile(pid);
  for (;;) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limit_ms)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    usleep(10000);
  }
}

// A collector that accepts and reads one kilobyte a second.
struct SlowCollector {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::atomic<bool> done{false};
  std::thread reader;
  SlowCollector() {
    int small = 4096;
    setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(listener, 4);
    socklen_t al = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &al);
    config.port = ntohs(a.sin_port);
    vorn_copy(config.defaultServerIp, "127.0.0.1");
    reader = std::thread([this] {
      pollfd p{listener, POLLIN, 0};
      while (!done && poll(&p, 1, 50) <= 0) {
      }
      if (done) return;
      int c = accept(listener, nullptr, nullptr);
      char buf[1024];
      while (!done) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 1000) > 0 && read(c, buf, sizeof buf) <= 0) break;
        for (int i = 0; i < 10 && !done; i++) usleep(100000);
      }
      close(c);
    });
  }
  ~SlowCollector() {
    done = true;
    reader.join();
    close(listener);
  }
};

// Moves the calling process into a network namespace of its own with the
// loopback up and small TCP send buffers, so a slow reader holds a large
// report back at once.
bool private_small_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  if (system("ip link set lo up") != 0) return false;
  std::ofstream("/proc/sys/net/ipv4/tcp_wmem") << "4096 16384 65536\n";
  return true;
}

// Runs one delivery in a child process in its own network, against a
// collector that reads a kilobyte a second: 0 when it ended within
// limit_s seconds, 1 when it took longer, 3 when it ended on stop, 2 when
// the network could not be made; -1 when it still ran after 10 s.
int slow_delivery(double limit_s, std::function<void(pid_t)> meanwhile = nullptr) {
  return in_child(
      10000,
      [limit_s] {
        if (!private_small_network()) return 2;
        vorn_install_signal_handlers();
        SlowCollector slow;
        auto start = std::chrono::steady_clock::now();
        send_data();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (stop) return took < limit_s ? 3 : 1;
        return took < limit_s ? 0 : 1;
      },
      meanwhile);
}

TEST_F(NetTest, TcpDeliveryToASlowCollectorKeepsOneDeadline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace";
  config.proto = 6;
  config.server_tcp_to = 2;
  setCoreCounters();
  auto data = fill_customs(300, 10, 8);  // a report of about 800 KB
  EXPECT_EQ(slow_delivery(3.0), 0);
  // A termination signal ends a long delivery at once.
  config.server_tcp_to = 30;
  EXPECT_EQ(slow_delivery(2.0, [](pid_t pid) {
              usleep(700000);
              kill(pid, SIGTERM);
            }),
            3);
  stats.ncustom_counters = 0;
}

}  // namespace
