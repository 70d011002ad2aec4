// The RabbitMQ probe against a real node (Debian's rabbitmq-server, a
// private node on loopback with its own name, ports, directories and epmd)
// and against peers that misbehave.
//
// The node takes many seconds to start and ctest runs every TEST in a
// process of its own, so everything that needs the node is one TEST.

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "bson_check.h"
#include "fakes/peer_io.h"
#include "fakes/peer_listen.h"
#include "peer_server.h"
#include "probe_counter.h"
#include "rabbit_node.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_core.h"
#include "vorn_http.h"
#include "vorn_json.h"
#include "vorn_rabbit.h"

extern char **environ;

namespace {

// A password with the characters that separate the parts of the line.
constexpr const char *kUser = "vorn";
constexpr const char *kPass = "s3cr:et@x";

int open_fds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// The management API as the test sees it, for comparison with the probe.
class Api {
 public:
  explicit Api(int port) : port_(port), auth_(vorn_base64(std::string(kUser) + ":" + kPass)) {}
  // The body of the response, or "" unless it answered 2xx (status holds
  // the status). Whole lists, however large.
  std::string call(const std::string &method, const std::string &path, const std::string &body = "") {
    status = 0;
    // The node may take its time over thousands of queues.
    int probes_wait = config.counter_tcp_to;
    config.counter_tcp_to = 120;
    struct restore {
      int s;
      ~restore() { config.counter_tcp_to = s; }
    } r{probes_wait};
    vorn_probe_conn c;
    if (c.connect_tcp("127.0.0.1", port_) != vorn_probe_status::ok) return "";
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + auth_ +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    std::string raw;
    vorn_http_response resp;
    if (vorn_http_exchange(c, req, raw, resp, 256u << 20) != vorn_probe_status::ok) return "";
    status = resp.status;
    return resp.status / 100 == 2 ? resp.body : "";
  }
  int status = 0;

  struct Figures {
    int64_t fd_used = -1, proc_used = -1, queues = -1, messages = -1;
    bool operator==(const Figures &) const = default;
  };
  Figures figures() {
    Figures f;
    std::string nodes = call("GET", "/api/nodes"), queues = call("GET", "/api/queues");
    vorn_json_tree n(nodes.data()), q(queues.data());
    if (!n.root() || !q.root()) return f;
    f.fd_used = json_get_long_by_path(nx_json_item(n.root(), 0), "fd_used");
    f.proc_used = json_get_long_by_path(nx_json_item(n.root(), 0), "proc_used");
    f.queues = q.root()->length;
    f.messages = 0;
    for (const nx_json *e = q.root()->child; e; e = e->next) f.messages += json_get_long_by_path(e, "messages");
    return f;
  }
  // Waits until the API shows this many queues and messages, and the
  // node's figures (which a node just started does not show yet).
  bool wait_queues(int64_t queues, int64_t messages) {
    for (int i = 0; i < 600; i++) {
      Figures f = figures();
      if (f.queues == queues && f.messages == messages && f.fd_used > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  int port_;
  std::string auth_;
};

// One configured probe; poll() runs its update and keeps all it printed.
// A poll here is a whole cycle of 15 s with its dump; last is what it printed.
struct Probe : ProbeCounter {
  explicit Probe(const std::string &cfg) : ProbeCounter(rabbit_ops, cfg) {}
  vorn_mycustom_data_rabbit &d() { return cur<vorn_mycustom_data_rabbit>(); }
  int poll() {
    int rc = 0;
    captured([&] {
      rc = cycle(15);
      c.dump(&c);
    });
    last = out + err;
    return rc;
  }
  std::string last;
};

// The probe's figures equal the API's, read just before and just after the
// poll when those two agree (the node's figures move now and then).
void expect_same_as_api(Api &api, Probe &p) {
  for (int attempt = 0; attempt < 20; attempt++) {
    Api::Figures before = api.figures();
    ASSERT_EQ(p.poll(), 1) << p.last;
    Api::Figures after = api.figures();
    if (!(before == after)) continue;
    EXPECT_EQ((int64_t)p.d().fd_used, before.fd_used);
    EXPECT_EQ((int64_t)p.d().proc_used, before.proc_used);
    EXPECT_EQ((int64_t)p.d().queues_count, before.queues);
    EXPECT_EQ((int64_t)p.d().queues_sum_len, before.messages);
    EXPECT_GT(p.d().fd_used, 0u);
    EXPECT_GT(p.d().proc_total, p.d().proc_used);
    EXPECT_GT(p.d().mem_limit, p.d().mem_used);
    EXPECT_EQ(p.d().running, 1);
    return;
  }
  ADD_FAILURE() << "the API's figures never held still across a poll";
}

struct RabbitProbe : testing::Test {
  void SetUp() override {
    reset_agent_globals();
    config.counter_tcp_to = 5;
  }
  void TearDown() override { reset_agent_globals(); }
};

TEST_F(RabbitProbe, RealNodeFiguresQueuesAndARestart) {
  RabbitNode node;
  ASSERT_TRUE(node.epmd_ready());
  ASSERT_TRUE(node.start()) << node.log();
  ASSERT_TRUE(node.add_user(kUser, kPass)) << node.log();
  Api api(node.api_port());
  std::string line = std::string("main ") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(node.api_port());
  Probe p(line + "\n");

  {
    SCOPED_TRACE("no queues yet");
    ASSERT_TRUE(api.wait_queues(0, 0));
    expect_same_as_api(api, p);
    EXPECT_EQ(p.d().queues_count, 0u);
  }
  {
    SCOPED_TRACE("three messages published to one of two queues");
    for (const char *q : {"jobs", "mail"}) {
      api.call("PUT", std::string("/api/queues/%2F/") + q, R"({"durable":false})");
      ASSERT_EQ(api.status / 100, 2);
    }
    for (int i = 0; i < 3; i++)
      ASSERT_NE(api.call("POST", "/api/exchanges/%2F/amq.default/publish",
                         R"({"properties":{},"routing_key":"jobs","payload":"hello","payload_encoding":"string"})"),
                "");
    ASSERT_TRUE(api.wait_queues(2, 3));
    expect_same_as_api(api, p);
    EXPECT_EQ(p.d().queues_sum_len, 3u);
  }
  {
    SCOPED_TRACE("two of them consumed");
    ASSERT_NE(api.call("POST", "/api/queues/%2F/jobs/get",
                       R"({"count":2,"ackmode":"ack_requeue_false","encoding":"auto"})"),
              "");
    ASSERT_TRUE(api.wait_queues(2, 1));
    expect_same_as_api(api, p);
    EXPECT_EQ(p.d().queues_sum_len, 1u);
    std::string report = p.report();
    EXPECT_NE(report.find("\"Rabbit_main\" : { \"report\" : \"Rabbit\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"queues_sum_len\" : { \"$numberLong\" : \"1\" }, "
                          "\"queues_count\" : { \"$numberLong\" : \"2\" }"),
              std::string::npos)
        << report;
  }
  {
    SCOPED_TRACE("a broker of real size: 3000 queues, asked for the columns the probe reads");
    std::string defs = R"({"queues":[)";
    for (int i = 0; i < 3000; i++)
      defs += (i ? "," : "") + std::string(R"({"name":"q)") + std::to_string(i) +
              R"(","vhost":"/","durable":false,"auto_delete":false,"arguments":{}})";
    api.call("POST", "/api/definitions", defs + "]}");
    ASSERT_EQ(api.status / 100, 2) << node.log();
    ASSERT_TRUE(api.wait_queues(3002, 1));
    // The node honours the columns: the lists the probe reads are small.
    std::string full = api.call("GET", "/api/queues"), queues = api.call("GET", rabbit_queues_path());
    std::string nodes = api.call("GET", rabbit_nodes_path());
    EXPECT_LT(queues.size(), 3002u * 16 + 2) << queues.substr(0, 200);
    EXPECT_GT(full.size(), 20 * queues.size());
    EXPECT_EQ(queues.find("\"name\""), std::string::npos) << queues.substr(0, 200);
    EXPECT_NE(nodes.find("\"fd_used\""), std::string::npos) << nodes;
    EXPECT_EQ(nodes.find("\"os_pid\""), std::string::npos) << nodes;
    // A node keeps a list that took long to make for a few seconds: the
    // probe's may show the queues a little after the whole list does.
    for (int polls = 0; polls < 150 && p.d().queues_count != 3002; polls++) {
      ASSERT_EQ(p.poll(), 1) << p.last;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    expect_same_as_api(api, p);
    EXPECT_EQ(p.d().queues_count, 3002u);
    EXPECT_EQ(p.d().queues_sum_len, 1u);
  }
  {
    SCOPED_TRACE("wrong password");
    Probe wrong(std::string("main ") + kUser + ":nope@127.0.0.1:" + std::to_string(node.api_port()) + "\n");
    EXPECT_EQ(wrong.poll(), 0);
    EXPECT_EQ(wrong.last.rfind("[rabbit] main: /api/nodes: HTTP/1.1 401 Unauthorized\n", 0), 0u) << wrong.last;
  }
  {
    SCOPED_TRACE("node stopped: told once");
    node.stop();
    long long t0 = vorn_now_ms();
    EXPECT_EQ(p.poll(), 0);
    EXPECT_LT(vorn_now_ms() - t0, 1000);
    EXPECT_EQ(p.d().ok, 0);
    EXPECT_EQ(p.last.rfind("[rabbit] main: could not bind socket or connect whatever: (connect failed)3\n", 0), 0u)
        << p.last;
    EXPECT_EQ(p.report(), "{ }");
    EXPECT_EQ(p.poll(), 0);
    EXPECT_EQ(p.last.find("[rabbit]"), std::string::npos) << p.last;
  }
  {
    SCOPED_TRACE("node started again: told once");
    ASSERT_TRUE(node.start()) << node.log();
    int polls = 0;
    p.printed.clear();
    while (p.poll() != 1 && ++polls < 100) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(p.last.find("[rabbit] main: works again after "), std::string::npos) << p.last;
    EXPECT_EQ(p.printed.find("works again"), p.printed.rfind("works again")) << p.printed;
    EXPECT_EQ(p.report(), "{ }") << "the first good poll after a failed one reports nothing";
    ASSERT_TRUE(api.wait_queues(0, 0)) << "the restarted node has no queues (they were not durable)";
    ASSERT_EQ(p.poll(), 1) << p.last;
    EXPECT_NE(p.report().find("\"running\" : { \"$numberLong\" : \"1\" }"), std::string::npos) << p.report();
    EXPECT_GT(p.d().fd_used, 0u);
    EXPECT_EQ(p.d().queues_count, 0u);
  }
  EXPECT_EQ(p.printed.find(kPass), std::string::npos);
  EXPECT_EQ(p.printed.find(p.d().auth64), std::string::npos);
}

// A peer that answers every request with the same node list, without a
// Content-Length, and closes: each response is read to the end of the
// stream, at once, and the second request goes over a new connection.
TEST_F(RabbitProbe, ResponsesToTheEndOfTheStreamAndPeersThatMisbehave) {
  config.counter_tcp_to = 1;
  TempDir dir;
  std::string reply = dir.write("reply", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n\r\n"
                                         R"([{"fd_used":12,"fd_total":1024,"proc_used":300,"proc_total":0,)"
                                         R"("running":true,"messages":4}])");
  int before = open_fds();
  struct Case {
    const char *mode;
    int ok;
  } cases[] = {{"reply", 1}, {"silent", 0}, {"garbage", 0}, {"huge", 0}, {"half", 0}, {"close", 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.mode);
    AgentProcess peer({k.mode, "--reply", reply}, {.binary = VORN_HOSTILE_PEER});
    ASSERT_TRUE(peer.wait_for("listening ", 5000));
    int port = atoi(peer.output().c_str() + peer.output().find("listening ") + 10);
    Probe p(std::string("main ") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(port) + "\n");
    long long t0 = vorn_now_ms();
    EXPECT_EQ(p.poll(), k.ok) << p.last;
    long long took = vorn_now_ms() - t0;
    EXPECT_LT(took, k.ok ? 900 : 1800);
    if (k.ok) {
      EXPECT_EQ(p.d().fd_used, 12u);
      EXPECT_EQ(p.d().proc_used_perc, 0.0) << "no process limit: 0, not a division by zero";
      EXPECT_EQ(p.d().queues_count, 1u);
      EXPECT_EQ(p.d().queues_sum_len, 4u);
      EXPECT_TRUE(peer.wait_for("accepted 2", 2000)) << peer.output();
    } else {
      EXPECT_EQ(p.last.rfind("[rabbit] main: ", 0), 0u) << p.last;
      EXPECT_NE(p.last.substr(0, p.last.find('\n')).find("/api/nodes"), std::string::npos) << p.last;
    }
    EXPECT_EQ(p.printed.find(kPass), std::string::npos);
  }
  EXPECT_EQ(open_fds(), before);
}

// A management API stand-in on a free loopback port: /api/nodes answers the
// captured node list, /api/queues the list the test sets, each by its
// Content-Length on a connection kept open; the request lines are kept.
class ApiPeer {
 public:
  explicit ApiPeer(std::string queues) : nodes_(fixture("rabbit_nodes.json")), queues_(std::move(queues)) {
    fd_ = peer_listen_tcp("api-peer", port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ApiPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  void queues(std::string body) {
    std::lock_guard<std::mutex> g(lock_);
    queues_ = std::move(body);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      for (bool open = true; open && !stop_;) {
        size_t end;
        while (open && (end = in.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n > 0) in.append(buf, (size_t)n);
          open = n > 0;
        }
        if (!open) break;
        std::string line = in.substr(0, in.find("\r\n")), body;
        in.erase(0, end + 4);
        {
          std::lock_guard<std::mutex> g(lock_);
          requests_.push_back(line);
          body = line.find(" /api/nodes") != std::string::npos ? nodes_ : queues_;
        }
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        open = send_all(c, out);
      }
      close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::string nodes_, queues_;
  std::vector<std::string> requests_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A queue list past the reply cap costs the queue figures of that poll only:
// the node's figures are reported and the failure says what is missing.
TEST_F(RabbitProbe, QueueListPastTheCapCostsOnlyTheQueueFigures) {
  // 5 MB, as 3000 queues' whole rows are.
  std::string big = "[";
  while (big.size() < 5000000) big += R"({"messages":1},)";
  big.back() = ']';
  ApiPeer peer(big);
  ASSERT_GT(peer.port(), 0);
  Probe p(std::string("main ") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(peer.port()) + "\n");
  for (int poll = 0; poll < 2; poll++) {
    EXPECT_EQ(p.poll(), 0);
    EXPECT_EQ(p.d().ok, 1);
    EXPECT_EQ(p.d().fd_used, 39u);
    EXPECT_EQ(p.d().queues_ok, 0);
  }
  EXPECT_NE(p.printed.find("[rabbit] main: /api/queues: reply too large after "), std::string::npos) << p.printed;
  EXPECT_NE(p.printed.find(" bytes; node figures reported, queue figures missing\n"), std::string::npos);
  EXPECT_EQ(p.printed.find("[rabbit]"), p.printed.rfind("[rabbit]")) << "told once";
  std::string report = p.report();
  EXPECT_NE(report.find("\"fd_used\" : { \"$numberLong\" : \"39\" }"), std::string::npos) << report;
  EXPECT_EQ(report.find("queues"), std::string::npos) << report;
  // Only the columns the probe reads are asked for, on one connection.
  std::string nodes = "GET " + rabbit_nodes_path() + " HTTP/1.1", queues = "GET " + rabbit_queues_path() + " HTTP/1.1";
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{nodes, queues, nodes, queues}));

  peer.queues(R"([{"messages":2},{}])");
  EXPECT_EQ(p.poll(), 1);
  EXPECT_NE(p.last.find("[rabbit] main: works again after 2 failed polls\n"), std::string::npos) << p.last;
  report = p.report();
  EXPECT_NE(report.find("\"queues_sum_len\" : { \"$numberLong\" : \"2\" }, "
                        "\"queues_count\" : { \"$numberLong\" : \"2\" }"),
            std::string::npos)
      << report;
}

}  // namespace
