#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <thread>

#include "e2e_helper.h"
#include "vorn_docker_core.h"

namespace {

TEST(DockerDelivery, ContainerStateAndCpuReachTheReport) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  TempDir dir;
  std::string sock = dir.file("docker.sock");
  AgentProcess fake({sock}, {.binary = VORN_FAKE_DOCKER});
  ASSERT_TRUE(fake.wait_for("listening", 5000));
  const key_t key = 5151 + 1;
  DeliveryRun run("id 5151\ninterval 1\ndocker_sock " + sock + "\n", "");
  ASSERT_TRUE(run.agent().wait_for("[docker-child] shmat() succeeded", 8000)) << run.agent().output();
  // The table: private to the agent and marked for removal.
  std::vector<Segment> segs = segments_of(run.agent().pid());
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].size, sizeof(vorn_docker_t));
  EXPECT_EQ(segs[0].mode & 0777, 0600);
  EXPECT_TRUE(segs[0].mode & SHM_DEST);
  EXPECT_LT(shmget(key, 0, 0), 0);

  // What a probe naming [web] does: an entry in the shared table.
  int id = segs[0].id;
  auto *t = static_cast<vorn_docker_t *>(shmat(id, nullptr, 0));
  ASSERT_NE(t, (void *)-1);
  memset(&t->containers[0], 0, sizeof t->containers[0]);
  snprintf(t->containers[0].name, sizeof t->containers[0].name, "web");
  t->containers[0].state = VORN_DOCKER_CONT_STATE_EXITED;
  t->count = 1;
  shmdt(t);
  // The parent wakes the idle worker when it adds a container.
  {
    const std::string &out = run.agent().drain();
    size_t at = out.find("Successfully forked docker child pid = ");
    ASSERT_NE(at, std::string::npos);
    kill(atoi(out.c_str() + at + strlen("Successfully forked docker child pid = ")), SIGUSR1);
  }

  // The worker follows the stream: 0.5e9 of 8e9 ns per message on 4 CPUs.
  bool seen = false;
  for (size_t n = 1; n < 16 && !seen; n++) {
    run.wait_reports(n, 2000);
    for (const std::string &p : run.packets())
      seen |= p.find("\"docker\":{\"web\":{\"cpu_usage\":25,\"state\":\"running\"}}") != std::string::npos;
  }
  EXPECT_TRUE(seen) << (run.packets().empty() ? run.agent().drain() : run.packets().back());

  const std::string &out = run.agent().drain();
  size_t at = out.find("Successfully forked docker child pid = ");
  ASSERT_NE(at, std::string::npos);
  pid_t worker = atoi(out.c_str() + at + strlen("Successfully forked docker child pid = "));
  // A worker killed outright removes nothing: the agent's clean stop (or
  // the kernel) does.
  kill(worker, SIGKILL);
  run.stop();
  for (int i = 0; i < 30 && segment_exists(id); i++) usleep(100000);
  EXPECT_FALSE(segment_exists(id)) << "the table outlived the agent";
}

// An engine that never answers, or answers a byte at a time, costs the
// probes naming containers their shares of the cycle, never the report: one
// report every interval, and the engine's failure told once.
TEST(DockerDelivery, MisbehavingEngineNeverDelaysTheReport) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  TempDir dir;
  std::string sock = dir.file("docker.sock");
  AgentProcess fake({sock}, {.binary = VORN_FAKE_DOCKER});
  ASSERT_TRUE(fake.wait_for("listening", 5000));
  DeliveryRun run("id 5153\ninterval 2\ndocker_sock " + sock +
                      "\nredis_a mon:@[silent]:6379\nredis_b mon:@[trickle]:6379\n",
                  "");
  ASSERT_TRUE(run.wait_reports(3, 12000)) << run.agent().output();
  run.stop();
  const std::string &out = run.agent().output();
  std::vector<long> cycles;
  std::vector<std::string> told;
  for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) {
    std::string line = out.substr(p, e - p);
    if (line.rfind("Main loop iteration at ", 0) == 0) cycles.push_back(atol(line.c_str() + 23));
    // The first telling (repeats and debug lines name the polls); debug
    // progress may come before it on its line.
    size_t at = line.find("[docker]: ");
    if (at != std::string::npos && !line.ends_with("polls failed)") && !line.ends_with(" polls)"))
      told.push_back(line.substr(at));
  }
  ASSERT_GE(cycles.size(), 4u) << out;
  for (size_t i = 1; i < cycles.size(); i++) EXPECT_EQ(cycles[i] - cycles[i - 1], 2) << out;
  EXPECT_EQ(told, std::vector<std::string>{"[docker]: /containers/silent/json: timed out"}) << out;
}

}  // namespace
