// The Redis probe against real redis-server instances started by the test.

#include <gtest/gtest.h>

#include <string>

#include "agent_process.h"
#include "peer_server.h"
#include "probe_counter.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_docker_core.h"
#include "vorn_redis.h"

namespace {

// The fixed arguments give a server that listens only on the loopback, and the empty --save with
// --appendonly no keeps it from writing any data files. Extra options such as --requirepass or
// --replicaof go after the fixed ones.
PeerServer::Launch redis_launch(std::vector<std::string> extra = {}) {
  PeerServer::Launch s{.binary = "/usr/bin/redis-server",
                     .args = {"--port", "{port}", "--bind", "127.0.0.1", "--dir", "{dir}", "--save", "", "--appendonly", "no"}};
  s.args.insert(s.args.end(), extra.begin(), extra.end());
  return s;
}

std::string conf(int port, const std::string &cred = "mon:") {
  return "main " + cred + "@127.0.0.1:" + std::to_string(port) + "\n";
}

struct RedisProbe : AgentTest {};

TEST_F(RedisProbe, TrueFiguresAndRatesFromARealServer) {
  PeerServer redis(redis_launch());
  ASSERT_TRUE(redis.ready()) << redis.log();
  ProbeCounter p(redis_ops, conf(redis.port()));
  ASSERT_EQ(p.cycle(1), 1);
  EXPECT_FALSE(p.reports()) << "the first cycle primes";

  // Three clients besides the probe's own connection.
  vorn_probe_conn held[3];
  // The three connections stay open until the test ends, so connected_clients must show them along
  // with the probe's own connection: 3 + 1 = 4.
  for (auto &h : held) ASSERT_EQ(h.connect_tcp("127.0.0.1", redis.port()), vorn_probe_status::ok);
  std::string sets;
  // All 300 SETs go in one write, followed by a PING. Waiting for +PONG means every SET has been
  // processed before the next cycle reads the counters.
  for (int i = 0; i < 300; i++) sets += "SET key" + std::to_string(i) + " v\r\n";
  ASSERT_NE(talk(redis.port(), sets + "PING\r\n", "+PONG\r\n"), "");

  ASSERT_EQ(p.cycle(1), 1);
  auto fields = p.fields();
  ASSERT_FALSE(fields.empty());
  EXPECT_EQ(fields.front().first, "ok");
  EXPECT_EQ(p.value("status"), 1);
  EXPECT_EQ(p.value("connected_clients"), 4);
  EXPECT_EQ(p.value("keys"), 300) << "the keyspace section comes after the first 4 KiB";
  // 300 SETs, the PING and the probe's own INFO within one second.
  int64_t rate = p.value("total_commands_processed");
  // With a cycle of 1 second, a counter's increase is reported per minute. For example, 300 SETs,
  // the PING and the probe's INFO make 302 commands, giving 18120, which lies between 18000 and
  // 18300.
  EXPECT_GE(rate, 300 * 60);
  EXPECT_LE(rate, 305 * 60);
  // Five new connections in the interval give 5 × 60 = 300.
  EXPECT_EQ(p.value("total_connections_received"), 5 * 60) << "3 held, 1 traffic, 1 probe";
  EXPECT_EQ(p.value("master_link_status"), -1) << "a master has no link status";

  // CONFIG RESETSTAT takes the counters down: 0, not a wrapped figure.
  ASSERT_NE(talk(redis.port(), "CONFIG RESETSTAT\r\n", "+OK\r\n"), "");
  ASSERT_EQ(p.cycle(1), 1);
  // After the reset the server's counters are lower than the previous sample, and the reported
  // rate must then be 0.
  EXPECT_EQ(p.value("total_commands_processed"), 0);
  EXPECT_EQ(p.value("total_connections_received"), 0);

  // The server goes away: no element, the poll fails at once.
  redis.stop();
  // The time is measured around a poll of a stopped server, so a refused connection must not cost
  // a full timeout.
  long long t0 = vorn_now_ms();
  EXPECT_EQ(p.cycle(1), 0);
  EXPECT_LT(vorn_now_ms() - t0, 500);
  EXPECT_FALSE(p.reports());
  EXPECT_EQ(p.cur<vorn_mycustom_data_redis>().status, 0u);
}

TEST_F(RedisProbe, PasswordRightAndWrongNeverPrinted) {
  const std::string secret = "Sup3r-s3cret";
  PeerServer redis(redis_launch({"--requirepass", secret}));
  ASSERT_TRUE(redis.ready()) << redis.log();
  struct Case {
    std::string cred;
    int want;
  } cases[] = {{"mon:" + secret, 1}, {"mon:wrong-" + secret, 0}, {"mon:", 0}};
  for (const Case &k : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Debug output stays on for every case, so anything the probe logs during both cycles and the
    // dump is checked for the password.
    config.debug = 1;
    int got;
    std::string dump;
    {
      // The counter lives in an inner scope, so output from its destruction is captured as well.
      // Only then are the captured streams read.
      ProbeCounter p(redis_ops, conf(redis.port(), k.cred));
      got = p.cycle(1);
      p.cycle(1);
      p.c.dump(&p.c);
    }
    config.debug = 0;
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, k.want) << k.cred;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    // Only the wrong password is checked for the server's WRONGPASS reply in the message. The
    // empty password has to fail the same way, but no message text is checked for it.
    if (k.cred == "mon:wrong-" + secret) {
      EXPECT_NE(out.find("[redis] main: auth failed -WRONGPASS"), std::string::npos) << out;
    }
  }
}

TEST_F(RedisProbe, ReplicaReportsItsLink) {
  PeerServer primary(redis_launch());
  ASSERT_TRUE(primary.ready()) << primary.log();
  PeerServer replica(redis_launch({"--replicaof", "127.0.0.1", std::to_string(primary.port())}));
  ASSERT_TRUE(replica.ready()) << replica.log();
  // This waits up to 100 × 100 ms = 10 s for the replica to report its link up, so the probes'
  // cycles see a finished sync.
  for (int i = 0; i < 100 && talk(replica.port(), "INFO replication\r\n", "master_link_status:up").empty(); i++)
    usleep(100000);
  ProbeCounter r(redis_ops, conf(replica.port()));
  ProbeCounter m(redis_ops, conf(primary.port()));
  // Each counter is cycled twice, because a first cycle only primes.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(r.cycle(1), 1);
    ASSERT_EQ(m.cycle(1), 1);
  }
  EXPECT_EQ(r.value("master_link_status"), 1);
  EXPECT_EQ(m.value("connected_slaves"), 1);
  // -1 stands for a field that is absent from the reply, and a primary has no link status.
  EXPECT_EQ(m.value("master_link_status"), -1);
}

TEST_F(RedisProbe, ContainerNameResolvesThroughTheContainerTable) {
  TempDir dir;
  config.shm_key = test_shm_key(0x76710000);
  ASSERT_EQ(docker_init(&config.docker), 1);
  AgentProcess fake({dir.file("docker.sock")}, {.binary = VORN_FAKE_DOCKER});
  ASSERT_TRUE(fake.wait_for("listening", 5000));
  vorn_docker_set_sock(config.docker, dir.file("docker.sock").c_str());
  PeerServer redis(redis_launch());
  ASSERT_TRUE(redis.ready()) << redis.log();

  ProbeCounter p(redis_ops, "box mon:@[at-127.0.0.1]:" + std::to_string(redis.port()));
  EXPECT_EQ(p.update(), 1);
  testing::internal::CaptureStdout();
  ProbeCounter gone(redis_ops, "gone mon:@[nosuch]:" + std::to_string(redis.port()));
  // "nosuch" has no address, so the update fails before connecting and prints the name it could
  // not resolve.
  EXPECT_EQ(gone.update(), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[redis] gone: Cannot resolve IP for container 'nosuch'"),
            std::string::npos);
  vorn_docker_release(config.docker);
}

TEST_F(RedisProbe, HostilePeersFailThePollWithinTheBound) {
  // Each wait is capped at 1 s, so a poll against any of the misbehaving modes must end within
  // 1500 ms.
  config.counter_tcp_to = 1;
  TempDir dir;
  // A bulk reply that announces 20 MB: trickled, halved or streamed past the
  // size cap, it never completes.
  std::string reply = dir.write("reply", "$20000000\r\n" + std::string(4000, 'a'));
  int before = open_fds();
  for (const char *mode : {"silent", "garbage", "huge", "trickle", "half", "close"}) {
    HostilePeer peer(mode, reply);
    ASSERT_GT(peer.port(), 0);
    ProbeCounter p(redis_ops, conf(peer.port()));
    long long t0 = vorn_now_ms();
    EXPECT_EQ(p.update(), 0) << mode;
    EXPECT_LT(vorn_now_ms() - t0, 1500) << mode;
  }
  // An equal descriptor count after all six modes shows that every failed poll closed its socket.
  EXPECT_EQ(open_fds(), before);
}

}  // namespace

namespace {

// A sample starts empty: after FLUSHALL the reply has no "db0:" line, and
// once a sync is over no "master_sync_left_bytes:" line; neither figure may
// stay at its last value.
TEST_F(RedisProbe, AFigureTheReplyNoLongerCarriesIsZero) {
  PeerServer redis(redis_launch());
  ASSERT_TRUE(redis.ready()) << redis.log();
  ProbeCounter p(redis_ops, conf(redis.port()));
  // Two keys are written before either cycle. The second cycle is the first that reports, and only
  // then is keys read.
  ASSERT_NE(talk(redis.port(), "SET a 1\r\nSET b 2\r\nPING\r\n", "+PONG\r\n"), "");
  ASSERT_EQ(p.cycle(1), 1);
  ASSERT_EQ(p.cycle(1), 1);
  EXPECT_EQ(p.value("keys"), 2);
  ASSERT_NE(talk(redis.port(), "FLUSHALL\r\n", "+OK\r\n"), "");
  ASSERT_EQ(p.cycle(1), 1);
  EXPECT_EQ(p.value("keys"), 0);

  // A write to the current sample here stands for a figure left over from an earlier reply. The
  // next cycle must clear it, because a primary's reply carries no such line.
  auto &d = p.cur<vorn_mycustom_data_redis>();
  d.master_sync_left_bytes = 77;  // as a sync left it
  ASSERT_EQ(p.cycle(1), 1);
  EXPECT_EQ(p.value("master_sync_left_bytes"), 0);
}

}  // namespace
