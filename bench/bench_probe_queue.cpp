// One poll of the RabbitMQ probe against a private real node, and of the
// Elasticsearch probe against the stand-in node, each beside the same two
// requests done bare (connect, send, read each response to its length,
// close, no parsing), in the same run. The reading of the two bodies alone
// is measured too: it is the probe's own work.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "peer_server.h"
#include "rabbit_node.h"
#include "vorn_config.h"
#include "vorn_elastic.h"
#include "vorn_http.h"
#include "vorn_http_client.h"
#include "vorn_rabbit.h"
#include "vorn_text.h"

namespace {

// The same pair is added as a user on the node, sent base64-encoded as Basic authorization in
// every request, and written into the poll's configuration line.
constexpr const char *kUser = "bench";
constexpr const char *kPass = "bench-pass";

// The node, started on first use and stopped when the run ends; null when
// it could not start.
RabbitNode *rabbit() {
  // The lambda runs once, on the first call. A failed start or a failed add_user prints the node's
  // log to stderr, and every later call then returns null.
  static std::unique_ptr<RabbitNode> node = [] {
    auto n = std::make_unique<RabbitNode>();
    if (!n->start() || !n->add_user(kUser, kPass)) {
      fprintf(stderr, "rabbit node did not start:\n%s\n", n->log().c_str());
      return std::unique_ptr<RabbitNode>();
    }
    // Until the node has published its figures its documents are short.
    std::string auth = vorn_base64(std::string(kUser) + ":" + kPass);
    // Waits at most 300 tries of 100 ms (30 s) for a /api/nodes body that carries "fd_used", with
    // a new client each try. After the last miss the node is still returned, so the benchmarks
    // then run on the short documents.
    for (int i = 0; i < 300; i++) {
      vorn_http_client http("127.0.0.1", n->api_port());
      vorn_http_response resp;
      std::string req = vorn_rabbit_construct_api_request("/api/nodes", "127.0.0.1", n->api_port(), auth.c_str());
      if (http.request(req, resp) == vorn_probe_status::ok && resp.body.find("\"fd_used\"") != std::string::npos)
        break;
      usleep(100000);
    }
    return n;
  }();
  return node.get();
}

// The server and its state file are made on the first call only, but ready() is asked on every
// call, so a server that is not ready gives null each time.
PeerServer *elastic() {
  static std::unique_ptr<PeerServer> es = [] {
    PeerServer::Launch s;
    s.binary = VORN_FAKE_ELASTIC;
    s.args = {"--state", "{dir}/state", "--port", "{port}"};
    auto p = std::make_unique<PeerServer>(s);
    std::ofstream(p->file("state")) << "search_queue 3\nsearch_active 2\npool_queue 1\nunassigned 4\n";
    return p;
  }();
  return es->ready() ? es.get() : nullptr;
}

// Blocking bare exchange: one connection, each request sent and its
// response read to its Content-Length.
bool bare(int port, const std::string *requests, int n) {
  // All n requests share one connection, so the peer must keep it open between responses. A failed
  // connect, a short send or a recv of zero or less ends the exchange with false; the socket is
  // closed on every path.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  // A response must fit in these 64 KiB: once got reaches the size, recv is asked for zero bytes,
  // returns 0, and the exchange fails.
  static char buf[1 << 16];
  for (int i = 0; ok && i < n; i++) {
    ok = send(s, requests[i].data(), requests[i].size(), MSG_NOSIGNAL) == (ssize_t)requests[i].size();
    size_t got = 0, want = 0;
    while (ok) {
      ssize_t r = recv(s, buf + got, sizeof buf - got, 0);
      if (r <= 0) {
        ok = false;
        break;
      }
      got += (size_t)r;
      if (!want) {
        // Terminates the bytes received so far so that the two searches stop there; a full buffer
        // loses its last byte instead.
        buf[got < sizeof buf ? got : sizeof buf - 1] = '\0';
        const char *end = strstr(buf, "\r\n\r\n");
        const char *len = strcasestr(buf, "content-length:");
        // want is the header length plus Content-Length. With "\r\n\r\n" starting at offset 96 and
        // "Content-Length: 120", want = 100 + 120 = 220. The 15 skips the "content-length:" text,
        // and strtoul skips the space.
        if (end && len) want = (size_t)(end + 4 - buf) + strtoul(len + 15, nullptr, 10);
      }
      // Until both markers are found, the header parse is tried again after each recv.
      if (want && got >= want) break;
    }
  }
  close(s);
  return ok;
}

// The counter is built directly from rabbit_ops: no helper and no Cpu counters. The timeout
// written to the global config stays set for the benchmarks run after this one.
void BM_RabbitPoll(benchmark::State &state) {
  RabbitNode *node = rabbit();
  if (!node) return state.SkipWithError("no rabbit node");
  config.counter_tcp_to = 5;
  vorn_mycustom_counter c{};
  vorn_copy(c.cfg_string, std::string("main ") + kUser + ":" + kPass + "@127.0.0.1:" + std::to_string(node->api_port()));
  rabbit_ops.init(&c);
  for (auto _ : state)
    if (rabbit_ops.update(&c) != 1) return state.SkipWithError("poll failed");
  rabbit_ops.free(&c);
}
BENCHMARK(BM_RabbitPoll)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_RabbitBare(benchmark::State &state) {
  RabbitNode *node = rabbit();
  if (!node) return state.SkipWithError("no rabbit node");
  std::string auth = vorn_base64(std::string(kUser) + ":" + kPass);
  // Both requests are built once; each iteration opens a new connection and sends both on it.
  std::string req[2] = {
      vorn_rabbit_construct_api_request(rabbit_nodes_path().c_str(), "127.0.0.1", node->api_port(), auth.c_str()),
      vorn_rabbit_construct_api_request(rabbit_queues_path().c_str(), "127.0.0.1", node->api_port(), auth.c_str())};
  for (auto _ : state)
    if (!bare(node->api_port(), req, 2)) return state.SkipWithError("bare exchange failed");
}
BENCHMARK(BM_RabbitBare)->Unit(benchmark::kMicrosecond)->MinTime(2);

// The JSON parse of the two bodies a poll reads, alone.
void BM_RabbitParse(benchmark::State &state) {
  RabbitNode *node = rabbit();
  if (!node) return state.SkipWithError("no rabbit node");
  std::string auth = vorn_base64(std::string(kUser) + ":" + kPass);
  vorn_http_client http("127.0.0.1", node->api_port());
  vorn_http_response resp;
  // Both bodies are fetched once before the timing, on one client. resp is reused, so each body is
  // copied before the next request overwrites it.
  http.request(
      vorn_rabbit_construct_api_request(rabbit_nodes_path().c_str(), "127.0.0.1", node->api_port(), auth.c_str()),
      resp);
  std::string nodes = resp.body;
  http.request(
      vorn_rabbit_construct_api_request(rabbit_queues_path().c_str(), "127.0.0.1", node->api_port(), auth.c_str()),
      resp);
  std::string queues = resp.body;
  vorn_mycustom_data_rabbit d{};
  // The sum only keeps the calls from being optimised away; the same d is parsed into on every
  // iteration.
  for (auto _ : state) benchmark::DoNotOptimize(rabbit_parse_node_items(nodes, d) + rabbit_parse_queues_items(queues, d));
  state.SetLabel(std::to_string(nodes.size() + queues.size()) + " bytes");
}
BENCHMARK(BM_RabbitParse)->Unit(benchmark::kMicrosecond);

void BM_ElasticPoll(benchmark::State &state) {
  PeerServer *es = elastic();
  if (!es) return state.SkipWithError("no stand-in node");
  config.counter_tcp_to = 5;
  vorn_mycustom_counter c{};
  // The node name here matches the node in the stats path that the bare and parse benchmarks ask
  // for.
  vorn_copy(c.cfg_string, "main 127.0.0.1:" + std::to_string(es->port()) + " node-1");
  elastic_ops.init(&c);
  for (auto _ : state)
    if (elastic_ops.update(&c) != 1) return state.SkipWithError("poll failed");
  elastic_ops.free(&c);
}
BENCHMARK(BM_ElasticPoll)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_ElasticBare(benchmark::State &state) {
  PeerServer *es = elastic();
  if (!es) return state.SkipWithError("no stand-in node");
  std::string req[2] = {
      vorn_elastic_construct_api_request("/_nodes/node-1/stats/thread_pool", "127.0.0.1", es->port()),
      vorn_elastic_construct_api_request("/_cluster/health", "127.0.0.1", es->port())};
  for (auto _ : state)
    if (!bare(es->port(), req, 2)) return state.SkipWithError("bare exchange failed");
}
BENCHMARK(BM_ElasticBare)->Unit(benchmark::kMicrosecond)->MinTime(2);

void BM_ElasticParse(benchmark::State &state) {
  PeerServer *es = elastic();
  if (!es) return state.SkipWithError("no stand-in node");
  vorn_http_client http("127.0.0.1", es->port());
  vorn_http_response resp;
  http.request(vorn_elastic_construct_api_request("/_nodes/node-1/stats/thread_pool", "127.0.0.1", es->port()), resp);
  std::string nodes = resp.body;
  http.request(vorn_elastic_construct_api_request("/_cluster/health", "127.0.0.1", es->port()), resp);
  std::string health = resp.body;
  vorn_mycustom_data_elastic d{};
  vorn_copy(d.node_name, "node-1");
  for (auto _ : state) benchmark::DoNotOptimize(elastic_parse_node_items(nodes, d) + elastic_parse_cluster_health(health, d));
  state.SetLabel(std::to_string(nodes.size() + health.size()) + " bytes");
}
BENCHMARK(BM_ElasticParse)->Unit(benchmark::kMicrosecond);

}  // namespace
