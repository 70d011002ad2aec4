// The Memcached and Beanstalkd probes against real servers started by the
// test, over TCP and (memcached) a UNIX socket, and against hostile peers.

#include <gtest/gtest.h>

#include <string>

#include "agent_process.h"
#include "peer_server.h"
#include "probe_counter.h"
#include "test_util.h"
#include "vorn_beanstalk.h"
#include "vorn_clock.h"
#include "vorn_memcache.h"

namespace {

// Each test gets the agent's globals set up fresh by the AgentTest fixture.
struct TextServers : AgentTest {};

TEST_F(TextServers, MemcachedOverTcpAndUnixSocket) {
  // PeerServer fills in "{port}"; "-U 0" turns off memcached's UDP listener so only the TCP port
  // is used.
  PeerServer tcp({.binary = "/usr/bin/memcached", .args = {"-l", "127.0.0.1", "-p", "{port}", "-U", "0", "-u", "root"}});
  ASSERT_TRUE(tcp.ready()) << tcp.log();
  PeerServer unix_server({.binary = "/usr/bin/memcached",
                          .args = {"-s", "{dir}/mc.sock", "-u", "root"},
                          .ready_path = "{dir}/mc.sock"});
  ASSERT_TRUE(unix_server.ready()) << unix_server.log();
  std::string sock = unix_server.file("mc.sock");

  ProbeCounter over_tcp(memcache_ops, "127.0.0.1:" + std::to_string(tcp.port()));
  // A "localhost:" address followed by a path makes the probe use the UNIX socket instead of TCP.
  ProbeCounter over_unix(memcache_ops, "localhost:" + sock);
  // The first cycle only sets the baseline that later rates are taken against.
  ASSERT_EQ(over_tcp.cycle(1), 1);
  ASSERT_EQ(over_unix.cycle(1), 1);
  // 20 sets and 30 gets (10 hits) within the interval, on a held connection.
  vorn_probe_conn held;
  ASSERT_EQ(held.connect_tcp("127.0.0.1", tcp.port()), vorn_probe_status::ok);
  std::string traffic;
  for (int i = 0; i < 20; i++) traffic += "set k" + std::to_string(i) + " 0 0 1\r\nx\r\n";
  // Gets 0..9 ask for k0..k9, which exist (10 hits); gets 10..29 ask for k100..k109, which do not
  // (20 misses).
  for (int i = 0; i < 30; i++) traffic += "get k" + std::to_string(i % 10 + (i < 10 ? 0 : 100)) + "\r\n";
  // talk() returns only once "VERSION" arrives, so every set and get before it has been counted by
  // then.
  ASSERT_NE(talk(tcp.port(), traffic + "version\r\n", "VERSION"), "");
  ASSERT_NE(talk(0, "set u 0 0 1\r\ny\r\nversion\r\n", "VERSION", sock.c_str()), "");
  // The server lets go of a closed connection in its own time: wait until it
  // counts the held one and the asking one only.
  for (long long end = vorn_now_ms() + 3000; vorn_now_ms() < end; usleep(20000))
    if (talk(tcp.port(), "stats\r\n", "END\r\n").find("STAT curr_connections 2\r\n") != std::string::npos) break;

  ASSERT_EQ(over_tcp.cycle(1), 1);
  ASSERT_EQ(over_unix.cycle(1), 1);
  // Rates are per minute: 20 sets in a 1 s cycle give 20 * 60 = 1200.
  EXPECT_EQ(over_tcp.value("set"), 20 * 60);
  EXPECT_EQ(over_tcp.value("get"), 30 * 60);
  EXPECT_EQ(over_tcp.value("hits"), 10 * 60);
  EXPECT_EQ(over_tcp.value("misses"), 20 * 60);
  EXPECT_EQ(over_tcp.value("connections"), 2) << "the held one and the probe's";
  // No -m was given, so this is memcached's default limit of 64 MB.
  EXPECT_EQ(over_tcp.value("max_bytes"), 64 << 20);
  EXPECT_EQ(over_unix.value("set"), 60);

  // "stats reset" takes the counters down: 0, not a wrapped figure.
  ASSERT_NE(talk(tcp.port(), "stats reset\r\n", "RESET\r\n"), "");
  ASSERT_EQ(over_tcp.cycle(1), 1);
  EXPECT_EQ(over_tcp.value("get"), 0);
  EXPECT_EQ(over_tcp.value("read"), 0);

  unix_server.stop();
  // Once the server has stopped, the poll fails with the connect reason and reports() is false.
  EXPECT_EQ(over_unix.cycle(1), 0);
  EXPECT_STREQ(over_unix.c.complaint.reason, "Memcache socket connect failed: connect failed");
  EXPECT_FALSE(over_unix.reports());
}

TEST_F(TextServers, BeanstalkdFigures) {
  PeerServer bs({.binary = "/usr/bin/beanstalkd", .args = {"-l", "127.0.0.1", "-p", "{port}"}});
  ASSERT_TRUE(bs.ready()) << bs.log();
  ProbeCounter p(beanstalk_ops, "127.0.0.1:" + std::to_string(bs.port()));
  ASSERT_EQ(p.cycle(2), 1);
  vorn_probe_conn held;
  ASSERT_EQ(held.connect_tcp("127.0.0.1", bs.port()), vorn_probe_status::ok);
  std::string puts;
  for (int i = 0; i < 6; i++) puts += "put 0 0 60 3\r\nabc\r\n";
  // "stats-job 999" answers NOT_FOUND and ends the exchange; by then the six puts and "delete 1"
  // have been handled.
  ASSERT_NE(talk(bs.port(), puts + "delete 1\r\nstats-job 999\r\n", "NOT_FOUND\r\n"), "");
  ASSERT_EQ(p.cycle(2), 1);
  // With a 2 s cycle, 6 puts give 6 * 60 / 2 = 180, and the one delete gives 30.
  EXPECT_EQ(p.value("put"), 6 * 60 / 2);
  EXPECT_EQ(p.value("cdelete"), 30);
  EXPECT_EQ(p.value("connections"), 2) << "the held one and the probe's";
  EXPECT_GE(p.value("uptime"), 0);
  // jobs is a plain count of the jobs put, not a per-minute rate.
  EXPECT_EQ(p.delta<vorn_mycustom_data_beanstalk>().jobs, 6u);

  bs.stop();
  EXPECT_EQ(p.cycle(2), 0);
  EXPECT_STREQ(p.c.complaint.reason, "connect: connect failed");
  EXPECT_FALSE(p.reports());
}

TEST_F(TextServers, HostilePeersFailThePollWithinTheBound) {
  // This is the 1 s bound that the 1500 ms limits below depend on.
  config.counter_tcp_to = 1;
  TempDir dir;
  // Every hostile mode serves this one reply file to both probes.
  std::string stats = dir.write("stats", "STAT pid 1\r\nSTAT cmd_get 5\r\nOK 20000000\r\n" + std::string(3000, 's'));
  int before = open_fds();
  for (const char *mode : {"silent", "garbage", "huge", "trickle", "half", "close"}) {
    HostilePeer peer(mode, stats);
    ASSERT_GT(peer.port(), 0);
    for (const vorn_counter_ops *ops : {&memcache_ops, &beanstalk_ops}) {
      ProbeCounter p(*ops, "127.0.0.1:" + peer.port_text());
      long long t0 = vorn_now_ms();
      // Each mode must fail the update inside the bound and leave a reason.
      EXPECT_EQ(p.update(), 0) << mode;
      EXPECT_LT(vorn_now_ms() - t0, 1500) << mode;
      EXPECT_NE(p.c.complaint.reason[0], '\0') << mode;
    }
  }
  {
    // A UNIX socket peer that never answers is bounded the same way.
    AgentProcess silent({"silent", "--unix", dir.file("silent.sock")}, {.binary = VORN_HOSTILE_PEER});
    ASSERT_TRUE(silent.wait_for("listening ", 5000));
    ProbeCounter p(memcache_ops, "localhost:" + dir.file("silent.sock"));
    long long t0 = vorn_now_ms();
    EXPECT_EQ(p.update(), 0);
    EXPECT_STREQ(p.c.complaint.reason, "read() failed: timed out");
    EXPECT_LT(vorn_now_ms() - t0, 1500);
  }
  // A descriptor count equal to the one at the start shows that each failed poll closed its
  // socket.
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
