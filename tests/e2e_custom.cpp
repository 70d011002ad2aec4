#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>

#include "e2e_helper.h"

namespace {

TEST(CustomDelivery, CustomCountersReachTheReportFromTheWorker) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  const key_t key = 4242;
  DeliveryRun run("id 4242\ninterval 1\n"
                  "custom web rps periods=1 echo 42\n"
                  "custom \"my app\" queue periods=2 sh -c 'echo 7; echo warn >&2; echo alert one'\n",
                  "");
  ASSERT_TRUE(run.wait_reports(5, 12000)) << run.agent().output();
  // The table and the custom results: private to the agent and marked for
  // removal, so nothing can open them by key and they go with the agent.
  std::vector<Segment> segs = segments_of(run.agent().pid());
  ASSERT_EQ(segs.size(), 2u);
  for (const Segment &g : segs) {
    EXPECT_EQ(g.mode & 0777, 0600);
    EXPECT_TRUE(g.mode & SHM_DEST);
  }
  EXPECT_LT(shmget(key, 0, 0), 0);
  const std::string agent = std::to_string(run.agent().pid());
  pid_t worker = 0;
  ASSERT_TRUE(std::ifstream("/proc/" + agent + "/task/" + agent + "/children") >> worker);
  run.stop();
  std::vector<std::string> packets = run.packets();
  ASSERT_GE(packets.size(), 5u);
  const std::string rps = "\"web_rps\":{\"report\":\"web\",\"name\":\"rps\",\"interval\":1,\"value\":42,\"errors\":0}";
  const std::string queue =
      "\"my app_queue\":{\"report\":\"my app\",\"name\":\"queue\",\"interval\":2,\"value\":7,\"errors\":1,"
      "\"alerts\":[\"alert one\"]}";
  int with_rps = 0, with_queue = 0, errors_counted = 0;
  for (const std::string &p : packets) {
    with_rps += p.find(rps) != std::string::npos;
    bool q = p.find(queue) != std::string::npos;
    with_queue += q;
    // The command's warning counts in "custom_errors" exactly when its
    // record is imported.
    if (p.find("\"custom_errors\":1,") != std::string::npos) errors_counted++;
  }
  // Values published one cycle after the worker ran them: the every-cycle
  // counter shows from the second report on, the every-other-cycle counter
  // in about half the reports.
  EXPECT_GE(with_rps, (int)packets.size() - 2);
  EXPECT_GE(with_queue, 1);
  EXPECT_LT(with_queue, (int)packets.size());
  EXPECT_GE(errors_counted, with_queue);
  // Both segments went with the agent.
  for (const Segment &g : segs) {
    for (int i = 0; i < 20 && segment_exists(g.id); i++) usleep(100000);
    EXPECT_FALSE(segment_exists(g.id)) << g.id;
  }
  EXPECT_NE(run.agent().output().find("Killing child..."), std::string::npos);
  // The worker is not left running (a dead one may wait for its adopter
  // to reap it).
  bool left = true;
  for (int i = 0; i < 30 && left; i++) {
    std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
    std::string ignore, state;
    left = (stat >> ignore >> ignore >> state) && state != "Z";
    if (left) usleep(100000);
  }
  EXPECT_FALSE(left) << "the worker " << worker << " is left";
}

// JSON has no nan or infinity: the collector prints null for them.
TEST(Collector, NonFiniteDoublesPrintAsNull) {
  AgentProcess collector({"--port", std::to_string(kCollectorPort), "--count", "1"}, {.binary = VORN_COLLECTOR});
  ASSERT_TRUE(collector.wait_for("listening", 5000)) << collector.output();
  bson_t *doc = bson_new();
  bson_append_double(doc, "nan", -1, NAN);
  bson_append_double(doc, "inf", -1, -INFINITY);
  bson_append_double(doc, "x", -1, 1.5);
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCollectorPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(s, bson_get_data(doc), doc->len, 0, (sockaddr *)&to, sizeof to), (ssize_t)doc->len);
  close(s);
  bson_destroy(doc);
  ASSERT_TRUE(collector.wait_for("\"signature\":", 5000)) << collector.output();
  EXPECT_NE(collector.output().find("\"report\":{\"nan\":null,\"inf\":null,\"x\":1.5}"), std::string::npos)
      << collector.output();
}

}  // namespace
