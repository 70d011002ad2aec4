// The agent with MongoDB lines: a healthy server's figures reach the report
// while a server answering garbage and one that never answers cost their own
// poll only, and no password reaches the agent's output.

#include <gtest/gtest.h>

#include "e2e_helper.h"

namespace {

struct Fake {
  AgentProcess proc;
  int port = 0;
  explicit Fake(std::vector<std::string> args) : proc(args, {.binary = VORN_FAKE_MONGO}) {
    proc.wait_for("listening ", 5000);
    size_t at = proc.output().find("listening ");
    port = at == std::string::npos ? 0 : atoi(proc.output().c_str() + at + 10);
  }
};

TEST(MongoDelivery, FiguresReachTheReportAndBadPeersCostOnlyTheirPoll) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  TempDir dir;
  std::string figures = dir.write("figures", "connections.current int32 9\nopcounters.insert int64 6000000000\n");
  Fake good({"--figures", figures});
  Fake garbage({"--mode", "zero-length", "--after", "1"});
  Fake silent({"--mode", "silent", "--after", "1"});
  ASSERT_TRUE(good.port && garbage.port && silent.port);
  DeliveryRun run("id 5353\ninterval 2\n"
                  "mongodb main 127.0.0.1:" + std::to_string(good.port) + "\n"
                  "mongodb2 bad ops:Pa55\\@word@127.0.0.1:" + std::to_string(garbage.port) + "\n"
                  "mongodb3 mute 127.0.0.1:" + std::to_string(silent.port) + "\n",
                  "");
  bool seen = false;
  for (size_t n = 1; n < 6 && !seen; n++) {
    run.wait_reports(n, 5000);
    for (const std::string &p : run.packets())
      seen |= p.find("\"Mongo_main\":{\"report\":\"Mongo\",\"id\":\"main\",\"ok\":1,\"EI_HUB\":0,\"C_C\":9,") !=
              std::string::npos;
  }
  EXPECT_TRUE(seen) << (run.packets().empty() ? run.agent().drain() : run.packets().back());
  std::string last = run.packets().empty() ? "" : run.packets().back();
  EXPECT_EQ(last.find("Mongo_bad"), std::string::npos) << last;
  EXPECT_EQ(last.find("Mongo_mute"), std::string::npos) << last;
  run.stop();
  const std::string &out = run.agent().drain();
  // The failure names its line: the sixth of the agent's file.
  EXPECT_NE(out.find("vorn.conf:6): Error while requesting mongo: "), std::string::npos) << out;
  EXPECT_NE(out.find("[mongodb] bad ("), std::string::npos) << out;
  EXPECT_EQ(out.find("Pa55"), std::string::npos) << out;
}

}  // namespace
