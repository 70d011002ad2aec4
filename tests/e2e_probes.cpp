// The agent with service probes: every probe is asked every cycle, silent
// peers cost only their share of the update phase, and reports keep their
// schedule.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e_helper.h"
#include "peer_server.h"

namespace {

TEST(ProbeSchedule, SilentPeersNeverDelayReportsNorStarveAHealthyProbe) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  PeerServer redis({.binary = "/usr/bin/redis-server",
                    .args = {"--port", "{port}", "--bind", "127.0.0.1", "--dir", "{dir}", "--save", ""}});
  ASSERT_TRUE(redis.ready()) << redis.log();
  std::vector<std::unique_ptr<HostilePeer>> silent;
  std::string lines = "interval 2\ncounter_tcp_to 2\nid 7301\n";
  for (char name : std::string("abcd")) {
    silent.push_back(std::make_unique<HostilePeer>("silent"));
    ASSERT_GT(silent.back()->port(), 0);
    lines += std::string("redis_") + name + " mon:@127.0.0.1:" + silent.back()->port_text() + "\n";
  }
  lines += "redis_z mon:@127.0.0.1:" + std::to_string(redis.port()) + "\n";

  DeliveryRun run(lines, "");
  using clock = std::chrono::steady_clock;
  std::vector<clock::time_point> arrivals;
  for (size_t n = 1; n <= 5; n++) {
    ASSERT_TRUE(run.wait_reports(n, 8000)) << run.agent().drain();
    arrivals.push_back(clock::now());
  }
  // The real server goes away: its element goes, the reports go on.
  redis.stop();
  ASSERT_TRUE(run.wait_reports(8, 10000)) << run.agent().drain();
  run.stop();
  for (size_t i = 1; i < arrivals.size(); i++) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]).count();
    EXPECT_GE(gap, 1000) << "report " << i;
    EXPECT_LE(gap, 3000) << "report " << i;
  }
  std::vector<std::string> packets = run.packets();
  ASSERT_GE(packets.size(), 8u);
  EXPECT_EQ(packets.back().find("\"z\":{"), std::string::npos) << packets.back();
  EXPECT_NE(packets.back().find("\"redises\":[]"), std::string::npos) << packets.back();
  for (size_t i = 1; i < 5; i++)
    EXPECT_NE(packets[i].find("\"z\":{\"ok\":1,\"status\":1"), std::string::npos) << packets[i];
  // Every silent peer was asked every cycle: at least one connection per
  // report plus the priming cycle.
  for (auto &peer : silent) EXPECT_GE(peer->accepted(), packets.size() + 1);
}

}  // namespace
