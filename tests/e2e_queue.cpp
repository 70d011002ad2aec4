// The agent with a RabbitMQ and an Elasticsearch line: their figures reach
// the collector in the "mycustoms" array, and no output shows the password.

#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e_helper.h"

namespace {

// Waits up to five seconds for "listening " in the process's output, then parses the number after
// it (10 is that text's length); returns 0 when it never appears, which the ASSERT_GT checks below
// catch.
int listening_port(AgentProcess &p) {
  if (!p.wait_for("listening ", 5000)) return 0;
  return atoi(p.output().c_str() + p.output().find("listening ") + 10);
}

TEST(QueueProbesEndToEnd, FiguresReachTheCollectorAndThePasswordNoOutput) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  TempDir dir;
  // The state file sets the fake Elasticsearch's figures; queue 7 and 70000 unassigned shards are
  // expected back as node_queue_size 7 and unassigned_shards 70000, and status red as "status":1.
  AgentProcess es({"--state", dir.write("state", "search_queue 7\nunassigned 70000\nstatus red\n")},
                  {.binary = VORN_FAKE_ELASTIC});
  // A management API that answers every request with one node and closes.
  std::string reply = dir.write("reply", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n"
                                         R"([{"fd_used":12,"fd_total":1024,"proc_used":300,"proc_total":1000,)"
                                         R"("running":true,"processors":4,"messages":6}])");
  AgentProcess mq({"reply", "--reply", reply}, {.binary = VORN_HOSTILE_PEER});
  int es_port = listening_port(es), mq_port = listening_port(mq);
  ASSERT_GT(es_port, 0);
  ASSERT_GT(mq_port, 0);
  // The password holds ':' and '@', the same characters that separate the rabbit line's user,
  // password and host.
  const char *pass = "pa55:w@rd";
  DeliveryRun run("id 42\ninterval 1\nelastic es 127.0.0.1:" + std::to_string(es_port) + " node-1\nrabbit mq vorn:" +
                      pass + "@127.0.0.1:" + std::to_string(mq_port) + "\n",
                  "");
  // Only the last packet is checked for figures, so waiting for two reports lets it come from a
  // later cycle.
  ASSERT_TRUE(run.wait_reports(2, 10000)) << run.agent().output();
  run.stop();
  std::vector<std::string> packets = run.packets();
  ASSERT_FALSE(packets.empty());
  const std::string &last = packets.back();
  EXPECT_NE(last.find("\"Elastic_es\":{\"report\":\"Elastic\",\"id\":\"es\",\"ok\":1,\"node_queue_size\":7,"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("\"status\":1,\"initializing_shards\":0,\"relocating_shards\":0,\"unassigned_shards\":70000}"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("\"Rabbit_mq\":{\"report\":\"Rabbit\",\"id\":\"mq\",\"ok\":1,\"running\":1,\"processors\":4,"
                      "\"fd_used\":12,\"fd_total\":1024,"),
            std::string::npos)
      << last;
  // The reply's one entry, with "messages":6, is expected as queues_sum_len 6 and queues_count 1.
  EXPECT_NE(last.find("\"queues_sum_len\":6,\"queues_count\":1}"), std::string::npos) << last;
  EXPECT_NE(run.agent().output().find("MyCustom Rabbit report mq(1) :"), std::string::npos);
  EXPECT_EQ(run.agent().output().find(pass), std::string::npos);
  // Every packet is checked, not only the last.
  for (const std::string &p : packets) EXPECT_EQ(p.find(pass), std::string::npos);
}

}  // namespace
