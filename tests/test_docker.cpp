#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "bson_check.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_docker_client.h"
#include "vorn_docker_core.h"
#include "vorn_docker_worker.h"
#include "vorn_main.h"

namespace {

class DockerTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_agent_globals();
    config.shm_key = test_shm_key(0x76700000);
    ASSERT_EQ(docker_init(&config.docker), 1);
    fake_ = std::make_unique<AgentProcess>(std::vector<std::string>{sock()},
                                           AgentProcess::Options{.binary = VORN_FAKE_DOCKER});
    ASSERT_TRUE(fake_->wait_for("listening", 5000)) << fake_->output();
    vorn_docker_set_sock(config.docker, sock().c_str());
    vorn_docker_engine() = {};
  }
  void TearDown() override {
    vorn_docker_release(config.docker);
    reset_agent_globals();
  }
  std::string sock() const { return dir_.file("docker.sock"); }

  // Resolution with the library's messages kept out of the test output.
  const char *resolve(const char *name) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const char *ip = vorn_docker_resolve(config.docker, name);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return ip;
  }

  TempDir dir_;
  std::unique_ptr<AgentProcess> fake_;
  std::string out_, err_;
};

// Aligned 8-byte words of [p, p + size) that hold an address mapped in this
// process: a pointer would mean nothing to the other process.
int addresses_in(const void *p, size_t size) {
  std::vector<std::pair<uintptr_t, uintptr_t>> maps;
  std::ifstream in("/proc/self/maps");
  std::string line;
  while (std::getline(in, line)) {
    uintptr_t lo = 0, hi = 0;
    if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2) maps.emplace_back(lo, hi);
  }
  int n = 0;
  for (size_t off = 0; off + 8 <= size; off += 8) {
    uintptr_t v;
    memcpy(&v, static_cast<const char *>(p) + off, 8);
    for (auto [lo, hi] : maps) n += v >= lo && v < hi;
  }
  return n;
}

TEST_F(DockerTest, SegmentIsPrivateAndHoldsNoPointers) {
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(shmget(config.shm_key + 1, 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
  EXPECT_EQ(ds.shm_segsz, sizeof(vorn_docker_t));
  // A table in use: entries resolved, the socket path stored, CPU written.
  resolve("web");
  resolve("netted");
  config.docker->containers[0].cpu_usage = 12.5;
  EXPECT_EQ(addresses_in(config.docker, sizeof(vorn_docker_t)), 0);
  EXPECT_STREQ(config.docker->sock_path, sock().c_str());
}

// A segment another user created at the table's key (before the agent
// started) is never attached: the agent's table is a new one of its own.
TEST(DockerTable, ForeignSegmentIsNeverUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  reset_agent_globals();
  config.shm_key = test_shm_key(0x76680000);
  int foreign = foreign_segment(config.shm_key + 1, sizeof(vorn_docker_t), 0x41);
  ASSERT_GE(foreign, 0);
  testing::internal::CaptureStdout();
  ASSERT_EQ(docker_init(&config.docker), 1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("was not the agent's own"), std::string::npos) << out;
  int id = shmget(config.shm_key + 1, 0, 0);
  ASSERT_GE(id, 0);
  EXPECT_NE(id, foreign);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.cuid, 0u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
  EXPECT_EQ(config.docker->count, 0);
  EXPECT_EQ(config.docker->containers[0].name[0], '\0');
  EXPECT_NE(shmctl(foreign, IPC_STAT, &ds), 0) << "the foreign segment is removed";
  reset_agent_globals();
}

TEST_F(DockerTest, ResolutionByState) {
  struct Case {
    const char *name;
    const char *ip;  // null: not resolved
    int state;
  };
  const Case cases[] = {{"web", "172.17.0.2", VORN_DOCKER_CONT_STATE_RUNNING},
                        {"old", nullptr, VORN_DOCKER_CONT_STATE_EXITED},
                        {"pz", nullptr, VORN_DOCKER_CONT_STATE_PAUSED},
                        {"rs", nullptr, VORN_DOCKER_CONT_STATE_RESTARTING},
                        {"netted", "172.18.0.5", VORN_DOCKER_CONT_STATE_RUNNING}};
  for (const Case &c : cases) {
    const char *ip = resolve(c.name);
    if (c.ip) {
      ASSERT_NE(ip, nullptr) << c.name;
      EXPECT_STREQ(ip, c.ip);
    } else {
      EXPECT_EQ(ip, nullptr) << c.name;
    }
    int i = vorn_docker_find_container(config.docker, c.name);
    ASSERT_GE(i, 0) << c.name;  // added even when not running
    EXPECT_EQ(config.docker->containers[i].state, c.state) << c.name;
  }
  EXPECT_EQ(config.docker->count, 5);
  resolve("web");  // again: the same entry
  EXPECT_EQ(config.docker->count, 5);
}

TEST_F(DockerTest, NoSuchContainerHasNoEntryAndARemovedOneLeavesTheReport) {
  EXPECT_EQ(resolve("mistyped"), nullptr);
  EXPECT_EQ(vorn_docker_find_container(config.docker, "mistyped"), -1);
  EXPECT_EQ(config.docker->count, 0);
  // An entry whose container was removed since.
  resolve("web");
  vorn_docker_add_container(config.docker, "removed");
  vorn_docker_update(config.docker);
  vorn_bson_doc d;
  vorn_docker_tobson(config.docker, d.get());
  vorn_bson_finish(d.get());
  std::string json = bson_json(d.get());
  EXPECT_NE(json.find("\"web\""), std::string::npos) << json;
  EXPECT_EQ(json.find("removed"), std::string::npos) << json;
}

TEST_F(DockerTest, SilentDaemonCostsOneTimeOutPerRefresh) {
  // The table holds ten containers; the daemon accepts and never answers.
  for (int i = 0; i < 10; i++) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'c');
    vorn_docker_add_container(config.docker, name.c_str());
  }
  std::string path = dir_.file("silent.sock");
  AgentProcess silent({"silent", "--unix", path}, {.binary = VORN_HOSTILE_PEER});
  ASSERT_TRUE(silent.wait_for("listening", 5000));
  vorn_docker_set_sock(config.docker, path.c_str());
  config.counter_tcp_to = 1;
  auto start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  vorn_docker_update(config.docker);
  std::string out = testing::internal::GetCapturedStdout();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 1.6) << out;
  // A stop ends the walk at once.
  stop = 1;
  start = std::chrono::steady_clock::now();
  testing::internal::CaptureStdout();
  vorn_docker_update(config.docker);
  testing::internal::GetCapturedStdout();
  stop = 0;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.2);
}

TEST_F(DockerTest, TableRefusesThe101stContainer) {
  for (int i = 0; i < 100; i++) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'c');
    ASSERT_NE(resolve(name.c_str()), nullptr) << i;
  }
  EXPECT_EQ(resolve("c100"), nullptr);
  EXPECT_NE(out_.find("[docker] Max containers number reached: 100, cannot allocate one more\n"), std::string::npos);
  EXPECT_EQ(config.docker->count, 100);
}

// The engine's lines in what the agent printed.
std::vector<std::string> engine_lines(const std::string &out) {
  std::vector<std::string> lines;
  for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1)
    if (out.compare(p, 10, "[docker]: ") == 0) lines.push_back(out.substr(p, e - p));
  return lines;
}

TEST_F(DockerTest, NoDaemonFailsEachResolutionWithoutLeaksAndIsToldOnce) {
  std::string absent = dir_.file("absent.sock");
  vorn_docker_set_sock(config.docker, absent.c_str());
  int before = open_fds();
  std::string all;
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(resolve("web"), nullptr);
    all += out_;
  }
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(engine_lines(all), std::vector<std::string>{"[docker]: " + absent + ": connect failed"}) << all;
  EXPECT_EQ(vorn_docker_engine().failures, 100u);
  // The engine back: said once.
  vorn_docker_set_sock(config.docker, sock().c_str());
  EXPECT_NE(resolve("web"), nullptr);
  EXPECT_EQ(engine_lines(out_), std::vector<std::string>{"[docker]: works again after 100 failed polls"});
}

// An engine that is silent, trickles, fails, answers garbage or too much
// costs each resolution one wait of counter_tcp_to at most; the failure is
// told once, and nothing stays open.
TEST_F(DockerTest, MisbehavingEngineCostsOneBoundedWaitAndIsToldOnce) {
  config.counter_tcp_to = 1;
  struct Case {
    const char *name;
    const char *told;
  } cases[] = {
      {"silent", "[docker]: /containers/silent/json: timed out"},
      {"trickle", "[docker]: /containers/trickle/json: timed out"},
      {"fails", "[docker]: /containers/fails/json: HTTP/1.0 500 Internal Server Error"},
      {"garbage", "[docker]: /containers/garbage/json: malformed reply"},
      {"huge", "[docker]: answer to /containers/huge/json is over 1048576 bytes: ignored"},
      {"broken", "[docker]: /containers/broken/json: the answer is no JSON object"},
  };
  int before = open_fds();
  for (const Case &c : cases) {
    vorn_docker_engine() = {};
    std::string all;
    for (int i = 0; i < 2; i++) {
      long long t0 = vorn_now_ms();
      EXPECT_EQ(resolve(c.name), nullptr) << c.name;
      EXPECT_LT(vorn_now_ms() - t0, 1300) << c.name << ": one wait of counter_tcp_to at most";
      all += out_;
    }
    EXPECT_EQ(engine_lines(all), std::vector<std::string>{c.told}) << c.name;
    EXPECT_EQ(vorn_docker_find_container(config.docker, c.name), -1) << c.name;
  }
  EXPECT_EQ(open_fds(), before);
  // The JSON reader quotes a few dozen bytes of a 900 KB answer, no more.
  EXPECT_NE(err_.find("NXJSON PARSE ERROR"), std::string::npos);
  EXPECT_LT(err_.size(), 200u) << err_.substr(0, 300);
}

// A statistics stream, close-delimited as the engine sends it to HTTP/1.0
// or chunked with chunks that end inside a message, gives whole messages;
// a container the engine does not know ends its stream without a failure,
// one whose stream fails is told.
TEST_F(DockerTest, StatisticsStreamGivesWholeMessages) {
  for (const char *name : {"web", "chunky"}) {
    vorn_docker_stream s;
    ASSERT_TRUE(s.open(sock().c_str(), name, vorn_deadline::in_ms(1000))) << name;
    std::vector<double> shares;
    vorn_deadline until = vorn_deadline::in_ms(3000);
    while (shares.size() < 3 && until.wait(s.fd(), POLLIN) > 0) {
      ASSERT_TRUE(s.read([&](char *line) {
        docker_stats_t rec{};
        parse_response(line, &rec);
        EXPECT_EQ(rec.ok, 1) << line;
        shares.push_back(vorn_docker_cpu_percent(rec));
      })) << name;
    }
    EXPECT_EQ(shares, std::vector<double>(3, 25.0)) << name;
  }
  struct Case {
    const char *name;
    const char *told;  // null: not a failure of the engine
  } cases[] = {{"mistyped", nullptr},
               {"fails", "[docker]: statistics stream: HTTP/1.0 500 Internal Server Error"},
               {"garbage", "[docker]: statistics stream: malformed reply"}};
  for (const Case &c : cases) {
    vorn_docker_engine() = {};
    vorn_docker_stream s;
    ASSERT_TRUE(s.open(sock().c_str(), c.name, vorn_deadline::in_ms(1000))) << c.name;
    int taken = 0;
    testing::internal::CaptureStdout();
    bool more = true;
    for (vorn_deadline until = vorn_deadline::in_ms(2000); more && until.wait(s.fd(), POLLIN) > 0;)
      more = s.read([&](char *) { taken++; });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(more) << c.name;
    EXPECT_FALSE(s.is_open()) << c.name;
    EXPECT_EQ(taken, 0) << c.name << ": an answer that is no stream holds no message";
    EXPECT_EQ(engine_lines(out), c.told ? std::vector<std::string>{c.told} : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(DockerTest, ReportDocumentAndRefresh) {
  resolve("pz");
  resolve("web");
  config.docker->containers[0].cpu_usage = 12.5;
  vorn_docker_update(config.docker);
  vorn_bson_doc d;
  vorn_docker_tobson(config.docker, d.get());
  vorn_bson_finish(d.get());
  EXPECT_EQ(bson_json(d.get()),
            "{ \"docker\" : { \"pz\" : { \"cpu_usage\" : { \"$numberDouble\" : \"12.5\" }, \"state\" : \"paused\" }, "
            "\"web\" : { \"cpu_usage\" : { \"$numberDouble\" : \"0.0\" }, \"state\" : \"running\" } } }");
}

TEST(DockerStats, CpuPercentFromAStatisticsMessage) {
  char msg[] =
      "{\"read\":\"2026-12-11T10:00:00Z\",\"cpu_stats\":{\"cpu_usage\":{\"total_usage\":5000000000000},"
      "\"system_cpu_usage\":98000000000000,\"online_cpus\":4},\"precpu_stats\":{\"cpu_usage\":{\"total_usage\":"
      "4998000000000},\"system_cpu_usage\":97992000000000,\"online_cpus\":4}}\n";
  docker_stats_t s{};
  parse_response(msg, &s);
  ASSERT_EQ(s.ok, 1);
  EXPECT_EQ(s.cpu_usage, 5000000000000LL);
  EXPECT_DOUBLE_EQ(vorn_docker_cpu_percent(s), 100.0);
  s.pre_sys_usage = s.sys_usage;  // no system time: 0, not NaN
  EXPECT_DOUBLE_EQ(vorn_docker_cpu_percent(s), 0.0);
  struct Case {
    int64_t cpu, pre_cpu, sys, pre_sys;
    int32_t ncpu;
    double share;  // negative: not a measurement, not reported
  };
  const Case cases[] = {
      {2000000000, 0, 8000000000, 0, 4, 100.0},
      {1000, 300000000000LL, 98000000000000, 97992000000000, 4, 0.0},  // restarted: the counter went down
      {5000000000000, 4998000000000, 98000000000001, 98000000000000, 4, -1},  // 1 ns of system time
      {3000000000LL << 3, 0, 8000000000, 0, 4, -1},                          // more than all CPUs
      {2000000000, 0, 8000000000, 0, 0, -1},                                 // no CPU count
      {2000000000, 0, 8000000000, 9000000000, 4, 0.0},                       // system time went down
  };
  for (const Case &c : cases) {
    docker_stats_t r{};
    r.cpu_usage = c.cpu;
    r.pre_cpu_usage = c.pre_cpu;
    r.sys_usage = c.sys;
    r.pre_sys_usage = c.pre_sys;
    r.ncpu = c.ncpu;
    double share = vorn_docker_cpu_percent(r);
    if (c.share < 0)
      EXPECT_LT(share, 0) << c.cpu;
    else
      EXPECT_DOUBLE_EQ(share, c.share) << c.cpu;
  }
  char junk[] = "HTTP/1.0 200 OK\r\n\r\n";
  parse_response(junk, &s);
  EXPECT_EQ(s.ok, 0);
}

TEST(DockerConfig, SocketPathBeforeOrAfterTheIdLine) {
  const key_t base = 0x766c0000 + (getpid() & 0xfffe);  // one key per test process
  const std::string id = "id " + std::to_string(base) + "\n";
  for (std::string text : {"docker_sock /tmp/before.sock\n" + id, id + "docker_sock /tmp/after.sock\n"}) {
    reset_agent_globals();
    TempDir dir;
    ConfigRun r = run_parse_config(dir, text);
    ASSERT_EQ(r.rc, 0) << r.out;
    ASSERT_EQ(vorn_docker_setup(&config.docker, config.docker_sock_path), 1);
    EXPECT_STREQ(config.docker->sock_path, config.docker_sock_path);
    EXPECT_EQ(std::string(config.docker->sock_path).rfind("/tmp/", 0), 0u);
  }
  reset_agent_globals();
}

// Reading the configuration makes no segment, however many id or uuid lines
// it has; the one table is set up afterwards with the last key.
TEST(DockerConfig, OneTableWithTheFinalKey) {
  reset_agent_globals();
  const key_t base = 0x76500000 + (getpid() & 0xffff) * 8;  // keys of this test process only
  std::string text;
  for (int i = 0; i < 5; i++) text += "id " + std::to_string(base + i) + "\n";
  TempDir dir;
  ConfigRun r = run_parse_config(dir, text);
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(config.docker, nullptr);
  for (int i = 0; i < 5; i++) EXPECT_LT(shmget(base + i + 1, 0, 0), 0) << i;
  ASSERT_EQ(vorn_docker_setup(&config.docker, nullptr), 1);
  EXPECT_STREQ(config.docker->sock_path, "/var/run/docker.sock");
  for (int i = 0; i < 4; i++) EXPECT_LT(shmget(base + i + 1, 0, 0), 0) << i;
  EXPECT_GE(shmget(base + 5, 0, 0), 0);
  reset_agent_globals();
  EXPECT_LT(shmget(base + 5, 0, 0), 0);
}

}  // namespace
