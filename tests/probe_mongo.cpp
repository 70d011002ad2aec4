// The MongoDB probe through the real C driver against fake-mongo: figures of
// every numeric type, replica-set role and lag, rates across a restart,
// credentials, containers, and peers that misbehave at every stage. The
// driver runs in the MongoDB helper, so no reply can end this process; the
// helper keeps its client between polls.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "agent_process.h"
#include "peer_server.h"
#include "mongo_collector.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_docker_core.h"
#include "vorn_helper.h"
#include "vorn_mongo.h"

namespace {

// Children of this process other than `except`.
int children_except(pid_t except) {
  int n = 0;
  DIR *d = opendir("/proc");
  while (dirent *e = d ? readdir(d) : nullptr) {
    int pid = atoi(e->d_name);
    if (pid <= 0 || pid == except) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid()) n++;
  }
  if (d) closedir(d);
  return n;
}

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// fake-mongo on a free port, its figures in a file the test rewrites.
class FakeMongo {
 public:
  explicit FakeMongo(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--figures", figures_path()};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<AgentProcess>(args, AgentProcess::Options{.binary = VORN_FAKE_MONGO});
    proc_->wait_for("listening ", 5000);
    size_t at = proc_->output().find("listening ");
    port_ = at == std::string::npos ? 0 : atoi(proc_->output().c_str() + at + 10);
  }
  int port() const { return port_; }
  pid_t pid() const { return proc_->pid(); }
  void figures(const std::string &text) const { dir_.write("figures", text); }
  std::string output() { return proc_->drain(); }

 private:
  std::string figures_path() const { return dir_.file("figures"); }
  TempDir dir_;
  std::unique_ptr<AgentProcess> proc_;
  int port_ = 0;
};

struct Poll {
  int rc;
  vorn_mycustom_data_mongo d;
  std::string why, out;  // the reason of a failure; what the poll printed (nothing)
  long long ms;
};

// One poll through the MongoDB helper within timeout_ms (whole seconds), as
// the probe sends it for one counter.
Poll poll_fake(int port, int timeout_ms = 2000, const char *user = "", const char *pass = "",
               const char *host = "127.0.0.1") {
  static int counter;
  config.counter_tcp_to = timeout_ms / 1000;
  mongo_job job{};
  job.d.port = (uint32_t)port;
  vorn_copy(job.host, host);
  vorn_copy(job.user, user);
  vorn_copy(job.password, pass);
  job.longest_wait_ms = timeout_ms;
  Poll p{};
  long long t0 = vorn_now_ms();
  testing::internal::CaptureStdout();
  p.rc = vorn_helper_poll(mongo_op, &counter, &job, sizeof job, p.why);
  p.out = testing::internal::GetCapturedStdout();
  p.ms = vorn_now_ms() - t0;
  p.d = job.d;
  return p;
}

struct MongoProbe : testing::Test {
  void SetUp() override {
    reset_agent_globals();
    config.counter_tcp_to = 2;
  }
  void TearDown() override { reset_agent_globals(); }
};

TEST_F(MongoProbe, FiguresOfEveryNumericTypeAreRead) {
  FakeMongo fake;
  ASSERT_GT(fake.port(), 0);
  fake.figures(
      "extra_info.heap_usage_bytes int32 123456\n"
      "connections.current int32 7\n"
      "backgroundFlushing.average_ms double 2.5\n"
      "globalLock.activeClients.readers int64 3\n"
      "globalLock.activeClients.writers double 4\n"
      "opcounters.insert int64 5000000000\n"  // past 2^32
      "opcounters.query int32 11\n"
      "opcounters.update double 12\n"
      "opcounters.delete int64 13\n"
      "opcounters.getmore int64 14\n"
      "opcounters.command int64 15\n"
      "opcountersRepl.insert int64 21\n"
      "opcountersRepl.command int64 26\n"
      "wiredTiger.cache.pages read into cache int64 31\n"
      "wiredTiger.cache.pages written from cache int64 32\n");
  Poll p = poll_fake(fake.port());
  ASSERT_EQ(p.rc, 1) << p.why;
  EXPECT_EQ(p.d.ok, 1);
  EXPECT_EQ(p.d.EI_HUB, 123456u);
  EXPECT_EQ(p.d.C_C, 7u);
  EXPECT_DOUBLE_EQ(p.d.BF_A, 2.5);
  EXPECT_EQ(p.d.AC_R, 3u);
  EXPECT_EQ(p.d.AC_W, 4u);
  EXPECT_EQ(p.d.OC_I, 5000000000u);
  EXPECT_EQ(p.d.OC_Q, 11u);
  EXPECT_EQ(p.d.OC_U, 12u);
  EXPECT_EQ(p.d.OC_D, 13u);
  EXPECT_EQ(p.d.OC_GM, 14u);
  EXPECT_EQ(p.d.OC_C, 15u);
  EXPECT_EQ(p.d.OCR_I, 21u);
  EXPECT_EQ(p.d.OCR_C, 26u);
  EXPECT_EQ(p.d.Ca_RI, 31u);
  EXPECT_EQ(p.d.Ca_WF, 32u);
  // A standalone: replSetGetStatus refused, no repl section.
  EXPECT_EQ(p.d.repl_role, 0u);
  EXPECT_EQ(p.d.repl_behindPrimary, 0u);
  EXPECT_EQ(p.out, "");
  // The driver ran in the helper: no thread of it is here.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      EXPECT_EQ(line, "Threads:\t1");
    }
  }
}

TEST_F(MongoProbe, ReplicaSetRoleAndLag) {
  FakeMongo fake;
  struct Case {
    const char *figures;
    uint64_t role, behind, version;
  } cases[] = {
      // A secondary 5 s behind its primary.
      {"rs myState 2\nrs member 1 1765000000\nrs member 2 1764999995\nrepl.setVersion int32 4\n", 2, 5, 4},
      // Level with the primary, or ahead of it: no lag.
      {"rs myState 2\nrs member 1 1765000000\nrs member 2 1765000000\n", 2, 0, 0},
      {"rs myState 2\nrs member 1 1764999990\nrs member 2 1765000000\n", 2, 0, 0},
      {"rs myState 1\nrs member 1 1765000000\n", 1, 0, 0},
      // Standalone fallbacks from serverStatus' repl section.
      {"repl.ismaster int32 1\n", 3, 0, 0},
      {"repl.ismaster bool true\n", 3, 0, 0},
      {"repl.secondary int32 1\n", 2, 0, 0},
      {"repl.ismaster int32 0\n", 0, 0, 0},
  };
  for (const Case &k : cases) {
    fake.figures(k.figures);
    Poll p = poll_fake(fake.port());
    ASSERT_EQ(p.rc, 1) << k.figures << p.why;
    EXPECT_EQ(p.d.repl_role, k.role) << k.figures;
    EXPECT_EQ(p.d.repl_behindPrimary, k.behind) << k.figures;
    EXPECT_EQ(p.d.repl_version, k.version) << k.figures;
  }
}

// The counter's whole life through the configuration: rates per minute, and
// 0 for the interval in which the server restarted.
TEST_F(MongoProbe, RatesPerMinuteAndZeroAfterARestart) {
  FakeMongo fake;
  TempDir dir;
  ConfigRun r = run_parse_config(dir, "mongodb main 127.0.0.1:" + std::to_string(fake.port()) + "\n");
  ASSERT_EQ(stats.nmycustoms, 1) << r.out;
  vorn_mycustom_counter &c = stats.mycustom_counters[0];
  ASSERT_EQ(c.init(&c), 1);
  auto poll = [&](uint64_t inserts, uint64_t iteration) {
    fake.figures("opcounters.insert int64 " + std::to_string(inserts) + "\n");
    testing::internal::CaptureStdout();
    int rc = c.update(&c);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1) << out;
    c.delta(&c, 15, iteration);
    return *static_cast<vorn_mycustom_data_mongo *>(c.data_delta);
  };
  EXPECT_EQ(poll(1000, 0).ok, 0);
  vorn_mycustom_data_mongo d = poll(1030, 1);
  EXPECT_EQ(d.ok, 1);
  EXPECT_EQ(d.OC_I, 120u);  // 30 in 15 s
  d = poll(10, 2);          // restarted
  EXPECT_EQ(d.ok, 1);
  EXPECT_EQ(d.OC_I, 0u);
  EXPECT_EQ(poll(40, 3).OC_I, 120u);
  c.free(&c);
}

// Through the counter: a dead server is told once with the driver's reason,
// not again at the next poll, and once when it works again.
TEST_F(MongoProbe, ADeadServerIsToldOnceAndItsRecoveryOnce) {
  int port = PeerServer::free_port();
  vorn_mycustom_counter c{};
  vorn_counter_set(&c, ("main 127.0.0.1:" + std::to_string(port)).c_str(), mongo_ops);
  ASSERT_EQ(c.init(&c), 1);
  auto poll = [&](int want) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.update(&c), want);
    return testing::internal::GetCapturedStdout();
  };
  std::string out = poll(0);
  EXPECT_EQ(out.rfind("[mongodb] main: Error while requesting mongo: ", 0), 0u) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(poll(0), "");
  FakeMongo fake({"--port", std::to_string(port)});
  ASSERT_EQ(fake.port(), port);
  EXPECT_EQ(poll(1), "[mongodb] main: works again after 2 failed polls\n");
  EXPECT_EQ(poll(1), "");
  c.free(&c);
}

// Every misbehaviour, at the first reply (the handshake) and after it, costs
// one bounded poll that fails; this process lives and, once the helper is
// stopped, keeps no descriptor or child.
TEST_F(MongoProbe, MisbehavingPeersFailOneBoundedPoll) {
  struct Case {
    const char *mode;
    const char *after;
  } cases[] = {
      {"silent", "0"},      {"silent", "1"},      {"garbage", "0"}, {"garbage", "1"},
      {"huge-length", "0"}, {"huge-length", "1"}, {"zero-length", "0"}, {"zero-length", "1"},
      {"reset", "0"},       {"reset", "1"},       {"slow", "0"},    {"slow", "1"},
  };
  int before = open_fds();
  for (const Case &k : cases) {
    // "slow": each read of the driver ends within its own time-out, the
    // exchange as a whole far past the poll's bound.
    FakeMongo fake({"--mode", k.mode, "--after", k.after, "--delay-ms", "500"});
    ASSERT_GT(fake.port(), 0);
    Poll p = poll_fake(fake.port(), 1000);
    std::string what = std::string(k.mode) + " after " + k.after + ": " + p.why;
    EXPECT_EQ(p.rc, 0) << what;
    EXPECT_EQ(p.d.ok, 0) << what;
    EXPECT_LT(p.ms, 1300) << what;
    EXPECT_TRUE(p.why.rfind("Error while requesting mongo: ", 0) == 0 ||
                p.why == "no answer within 1000 ms; the helper was replaced")
        << what;
    EXPECT_EQ(p.out, "") << what;
  }
  vorn_helpers_stop();
  EXPECT_EQ(children_except(0), 0) << "a helper left behind";
  EXPECT_EQ(open_fds(), before);
}

// The helper keeps one client per line: the polls after the first make no
// new connection (no handshake), only the two commands each.
TEST_F(MongoProbe, TheClientIsKeptBetweenPolls) {
  FakeMongo fake({"--verbose"});
  for (int i = 0; i < 5; i++) ASSERT_EQ(poll_fake(fake.port()).rc, 1);
  std::string seen = fake.output();
  auto count = [&](const std::string &line) {
    size_t n = 0;
    for (size_t at = seen.find(line); at != std::string::npos; at = seen.find(line, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("command serverStatus\n"), 5u) << seen;
  EXPECT_EQ(count("command replSetGetStatus\n"), 5u) << seen;
  EXPECT_EQ(count("command hello\n") + count("command isMaster\n") + count("command ismaster\n"), 1u) << seen;
}

TEST_F(MongoProbe, RefusedPortFailsAtOnceWithTheDriversMessage) {
  int port = 1;  // nothing listens on port 1 of the loopback
  Poll p = poll_fake(port, 2000);
  EXPECT_EQ(p.rc, 0);
  EXPECT_LT(p.ms, 1000);
  EXPECT_EQ(p.why.rfind("Error while requesting mongo: ", 0), 0u) << p.why;
}

TEST_F(MongoProbe, CredentialsReachTheServerDecodedAndThePasswordIsNeverPrinted) {
  FakeMongo fake({"--verbose"});
  const char *user = "ops@site:1/x";
  const char *pass = "p@ss:w/rd%41";
  Poll p = poll_fake(fake.port(), 2000, user, pass);
  EXPECT_EQ(p.rc, 0);  // the fake refuses every authentication
  EXPECT_EQ(p.why.rfind("Error while requesting mongo: ", 0), 0u) << p.why;
  EXPECT_EQ(p.why.find("p@ss"), std::string::npos) << p.why;
  std::string seen = fake.output();
  EXPECT_NE(seen.find(std::string("sasl user ") + user + "\n"), std::string::npos) << seen;
}

TEST_F(MongoProbe, TextThatIsNotUtf8FailsThePollWithAMessage) {
  FakeMongo fake;
  const char *bad = "\xff\xfe";
  for (int which = 0; which < 3; which++) {
    Poll p = poll_fake(fake.port(), 1000, which == 1 ? bad : "u", which == 2 ? bad : "p",
                       which == 0 ? bad : "127.0.0.1");
    EXPECT_EQ(p.rc, 0) << which;
    EXPECT_NE(p.why.find("not valid UTF-8"), std::string::npos) << p.why;
    EXPECT_EQ(p.why.find(bad), std::string::npos);
  }
}

// A "[container]" host goes through the container table to the container's
// address: fake-docker's "at-127.0.0.1" runs on the loopback.
TEST_F(MongoProbe, ContainerAddressResolvesThroughTheTable) {
  FakeMongo fake;
  fake.figures("connections.current int32 9\n");
  TempDir dir;
  config.shm_key = test_shm_key(0x76710000);
  ASSERT_EQ(docker_init(&config.docker), 1);
  AgentProcess docker({dir.file("docker.sock")}, AgentProcess::Options{.binary = VORN_FAKE_DOCKER});
  ASSERT_TRUE(docker.wait_for("listening", 5000));
  vorn_docker_set_sock(config.docker, dir.file("docker.sock").c_str());

  vorn_mycustom_counter c{};
  std::string cfg = "main [at-127.0.0.1]:" + std::to_string(fake.port());
  vorn_counter_set(&c, cfg.c_str(), mongo_ops);
  vorn_mycustom_counter absent{};
  vorn_counter_set(&absent, "other [nosuch]:27017", mongo_ops);
  ASSERT_EQ(c.init(&c), 1);
  ASSERT_EQ(absent.init(&absent), 1);
  testing::internal::CaptureStdout();
  int rc = c.update(&c);
  int rc_absent = absent.update(&absent);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 1) << out;
  EXPECT_EQ(static_cast<vorn_mycustom_data_mongo *>(c.data)->C_C, 9u);
  EXPECT_EQ(rc_absent, 0);
  EXPECT_NE(out.find("[mongodb] other: Cannot resolve IP for container 'nosuch'"), std::string::npos) << out;
  c.free(&c);
  absent.free(&absent);
  vorn_docker_release(config.docker);
}

}  // namespace
