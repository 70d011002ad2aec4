// The Elasticsearch probe against the stand-in node (tests/fakes/fake_elastic):
// true figures over one connection, every way a response may be framed,
// peers that misbehave, container addresses.

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent_process.h"
#include "peer_server.h"
#include "probe_counter.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_docker_core.h"
#include "vorn_elastic.h"

namespace {

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// The stand-in node on a free port (or on port); state() rewrites the
// figures it serves.
class FakeElastic {
 public:
  explicit FakeElastic(const std::string &state = "", int port = 0)
      : state_(dir_.write("state", state)),
        proc_(port ? std::vector<std::string>{"--state", state_, "--port", std::to_string(port)}
                   : std::vector<std::string>{"--state", state_},
              {.binary = VORN_FAKE_ELASTIC}) {
    proc_.wait_for("listening ", 5000);
    size_t at = proc_.output().find("listening ");
    port_ = at == std::string::npos ? 0 : atoi(proc_.output().c_str() + at + 10);
  }
  int port() const { return port_; }
  void state(const std::string &text) { dir_.write("state", text); }
  const std::string &output() { return proc_.drain(); }
  size_t count(const std::string &text) {
    proc_.drain();
    return proc_.count(text);
  }

 private:
  TempDir dir_;
  std::string state_;
  AgentProcess proc_;
  int port_ = 0;
};

// One configured probe; poll() runs its update and keeps what it printed.
struct Probe : ProbeCounter {
  explicit Probe(const std::string &cfg) : ProbeCounter(elastic_ops, cfg) {}
  vorn_mycustom_data_elastic &d() { return cur<vorn_mycustom_data_elastic>(); }
};

std::string line_for(int port, const char *node = "node-1", const char *host = "127.0.0.1") {
  return std::string("main ") + host + ":" + std::to_string(port) + " " + node + "\n";
}

struct ElasticProbe : testing::Test {
  void SetUp() override {
    reset_agent_globals();
    config.counter_tcp_to = 1;
  }
  void TearDown() override { reset_agent_globals(); }
};

TEST_F(ElasticProbe, TrueFiguresOverOneConnectionWithAHostHeader) {
  FakeElastic es(
      "search_queue 3\nsearch_active 2\npool_queue 4\npool_active 1\n"
      "status yellow\nrelocating 2\ninitializing 1\nunassigned 70000\n");
  ASSERT_GT(es.port(), 0);
  Probe p(line_for(es.port()));
  ASSERT_EQ(p.poll(), 1) << p.out;
  EXPECT_EQ(p.d().ok, 1);
  EXPECT_EQ(p.d().threads_search_queue, 3u);
  EXPECT_EQ(p.d().threads_search_active, 2u);
  EXPECT_EQ(p.d().node_queue_size, 3u + 12 * 4);
  EXPECT_EQ(p.d().node_active_size, 2u + 12 * 1);
  EXPECT_EQ(p.d().status, 2);
  EXPECT_EQ(p.d().relocating_shards, 2u);
  EXPECT_EQ(p.d().initializing_shards, 1u);
  EXPECT_EQ(p.d().unassigned_shards, 70000u);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(es.count("accepted "), 1u) << es.output();
  EXPECT_EQ(es.count("GET /_nodes/node-1/stats/thread_pool host=yes"), 1u) << es.output();
  EXPECT_EQ(es.count("GET /_cluster/health host=yes"), 1u) << es.output();
  EXPECT_EQ(es.count("host=no"), 0u);

  // Green, then a word the probe does not know (0: no health told; never the
  // last sample's), then red.
  for (auto [word, want] : {std::pair{"green", 3}, std::pair{"purple", 0}, std::pair{"red", 1}}) {
    es.state(std::string("status ") + word + "\n");
    ASSERT_EQ(p.poll(), 1) << word << p.out;
    EXPECT_EQ(p.d().status, want) << word;
  }
  EXPECT_EQ(es.count("accepted "), 4u) << "a new connection every poll";
}

TEST_F(ElasticProbe, EveryFramingReadWholeAndMisbehaviourBounded) {
  struct Case {
    const char *mode;
    int ok;
    size_t connections;
  } cases[] = {
      {"normal", 1, 1},  // Content-Length, kept alive: one connection
      {"chunked", 1, 1},
      {"split", 1, 1},  // the headers alone, then the body in 4096-byte pieces
      {"close", 1, 2},  // to the end of the stream: the second GET needs a new connection
      {"linger", 1, 2},  // "Connection: close" but left open: never reused
      {"silent", 0, 1},
      {"garbage", 0, 1},
      {"huge", 0, 1},
  };
  int before = open_fds();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.mode);
    FakeElastic es(std::string("mode ") + k.mode + "\nsearch_queue 5\nunassigned 9\n");
    Probe p(line_for(es.port()));
    long long t0 = vorn_now_ms();
    EXPECT_EQ(p.poll(), k.ok) << p.out;
    long long took = vorn_now_ms() - t0;
    EXPECT_EQ(p.d().ok, k.ok);
    if (k.ok) {
      EXPECT_LT(took, 900) << "a whole response never waits for the time-out";
      EXPECT_EQ(p.d().threads_search_queue, 5u);
      EXPECT_EQ(p.d().unassigned_shards, 9u);
    } else {
      EXPECT_LT(took, 1800) << "one bounded wait";
      EXPECT_EQ(p.out.rfind("[elastic] main: /_nodes/.../stats/thread_pool: ", 0), 0u) << p.out;
    }
    EXPECT_EQ(es.count("accepted "), k.connections) << es.output();
  }
  EXPECT_EQ(open_fds(), before);
}

// The figures are reported with the node's totals 0, and what was missing
// is told once, as a failure is.
TEST_F(ElasticProbe, NodeMissingFromTheClusterIsZeroToldOnceAndStillReported) {
  FakeElastic es("search_queue 5\nunassigned 3\n");
  Probe p(line_for(es.port(), "node-9"));
  EXPECT_EQ(p.poll(), 0);
  EXPECT_EQ(p.d().ok, 1);
  EXPECT_EQ(p.d().threads_search_queue + p.d().node_queue_size + p.d().node_active_size, 0u);
  EXPECT_EQ(p.d().unassigned_shards, 3u);
  EXPECT_EQ(p.out,
            "[elastic] main: 'queue' not found in thread_pool object; 'active' not found in thread_pool object\n");
  EXPECT_EQ(p.poll(), 0);
  EXPECT_EQ(p.out, "");
}

// A dead line is told at once, not again at the next poll, and once when
// it works again.
TEST_F(ElasticProbe, NothingListeningFailsAtOnceAndIsToldOnce) {
  int port = PeerServer::free_port();
  Probe p(line_for(port));
  long long t0 = vorn_now_ms();
  EXPECT_EQ(p.poll(), 0);
  EXPECT_LT(vorn_now_ms() - t0, 500);
  EXPECT_EQ(p.out, "[elastic] main: could not bind socket or connect whatever: (connect failed)3\n");
  EXPECT_EQ(p.poll(), 0);
  EXPECT_EQ(p.out, "");
  FakeElastic es("", port);
  ASSERT_EQ(es.port(), port);
  EXPECT_EQ(p.poll(), 1);
  EXPECT_EQ(p.out, "[elastic] main: works again after 2 failed polls\n");
}

// Any 2xx status is an answer; any other fails the poll with the status line.
TEST_F(ElasticProbe, StatusOtherThan2xxFailsThePoll) {
  TempDir dir;
  struct Case {
    const char *status;
    int ok;
  } cases[] = {{"200 OK", 1}, {"203 Non-Authoritative Information", 1}, {"401 Unauthorized", 0},
               {"503 Service Unavailable", 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.status);
    // Both requests get the node document: for the health an object
    // without shard counts, so the poll works when the status does.
    std::string body = fixture("elastic_node_stats.json");
    std::string reply = dir.write("reply", std::string("HTTP/1.1 ") + k.status + "\r\n\r\n" + body);
    AgentProcess peer({"reply", "--reply", reply}, {.binary = VORN_HOSTILE_PEER});
    ASSERT_TRUE(peer.wait_for("listening ", 5000));
    Probe p(line_for(atoi(peer.output().c_str() + peer.output().find("listening ") + 10)));
    EXPECT_EQ(p.poll(), k.ok) << p.out;
    if (!k.ok) {
      EXPECT_EQ(p.out, std::string("[elastic] main: /_nodes/.../stats/thread_pool: HTTP/1.1 ") + k.status + "\n");
    }
  }
}

TEST_F(ElasticProbe, ContainerAddressThroughTheContainerTable) {
  TempDir dir;
  config.shm_key = test_shm_key(0x76710000);
  ASSERT_EQ(docker_init(&config.docker), 1);
  AgentProcess docker({dir.file("docker.sock")}, {.binary = VORN_FAKE_DOCKER});
  ASSERT_TRUE(docker.wait_for("listening", 5000)) << docker.output();
  vorn_docker_set_sock(config.docker, dir.file("docker.sock").c_str());
  FakeElastic es("search_active 4\n");

  Probe p(line_for(es.port(), "node-1", "[at-127.0.0.1]"));
  EXPECT_EQ(p.d().in_docker, 1);
  ASSERT_EQ(p.poll(), 1) << p.out << p.err;
  EXPECT_EQ(p.d().threads_search_active, 4u);
  EXPECT_EQ(es.count("accepted "), 1u);

  Probe gone(line_for(es.port(), "node-1", "[nosuch]"));
  EXPECT_EQ(gone.poll(), 0);
  EXPECT_EQ(gone.out, "[elastic] main: Cannot resolve IP for container 'nosuch'\n");
  vorn_docker_release(config.docker);
}

}  // namespace
