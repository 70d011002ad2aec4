// One MongoDB poll against fake-mongo through the MongoDB helper (the agent's
// and the helper's CPU together, total_cpu_us), beside the same two commands
// through the same driver in this process with one client kept across polls
// (as the helper keeps one), with a new client per poll (what keeping it
// saves), and the serverStatus exchange done bare with no driver (connect,
// one OP_MSG, read the reply by its length, close).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "bench_helper.h"
#include "mongo_collector.h"
#include "peer_server.h"
#include "vorn_config.h"

namespace {

PeerServer::Launch fake_launch() {
  PeerServer::Launch launch;
  launch.binary = VORN_FAKE_MONGO;
  launch.args = {"--port", "{port}"};
  return launch;
}

PeerServer &fake() {
  static PeerServer server(fake_launch());
  return server;
}

void BM_MongoPoll(benchmark::State &state) {
  if (!fake().ready()) return state.SkipWithError("fake-mongo did not start");
  Counter c("main 127.0.0.1:" + std::to_string(fake().port()), mongo_ops);
  probe_poll(state, c.c, vorn_library::mongo);
}
BENCHMARK(BM_MongoPoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void put32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xff);
}

// The same serverStatus exchange with no driver: a hand-made OP_MSG.
void BM_MongoBare(benchmark::State &state) {
  if (!fake().ready()) return state.SkipWithError("fake-mongo did not start");
  bson_t *cmd = BCON_NEW("serverStatus", BCON_INT32(1), "$db", BCON_UTF8("admin"));
  std::string body;
  put32(body, 0);
  body += '\0';
  body.append((const char *)bson_get_data(cmd), cmd->len);
  bson_destroy(cmd);
  std::string msg;
  put32(msg, (uint32_t)(16 + body.size()));
  put32(msg, 1);
  put32(msg, 0);
  put32(msg, 2013);
  msg += body;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)fake().port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  for (auto _ : state) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return state.SkipWithError("connect");
    if (send(s, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) return state.SkipWithError("send");
    reply.clear();
    char buf[16384];
    size_t want = 0;
    while (want == 0 || reply.size() < want) {
      ssize_t n = read(s, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, (size_t)n);
      if (want == 0 && reply.size() >= 4) want = (unsigned char)reply[0] | (unsigned char)reply[1] << 8 |
                                                (unsigned char)reply[2] << 16 | (size_t)(unsigned char)reply[3] << 24;
    }
    close(s);
    benchmark::DoNotOptimize(reply.size());
  }
}
BENCHMARK(BM_MongoBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

std::string fake_uri() {
  std::string s;
  mongo_connection_string(s, "127.0.0.1", fake().port(), 2000, "", "");
  return s;
}

// The driver in this process: a new client per poll, as a poll makes one.
void BM_MongoDriverNewClient(benchmark::State &state) {
  if (!fake().ready()) return state.SkipWithError("fake-mongo did not start");
  mongoc_init();
  mongoc_uri_t *uri = mongoc_uri_new(fake_uri().c_str());
  Cpu cpu(state, 0);
  for (auto _ : state) {
    mongoc_client_t *client = mongoc_client_new_from_uri(uri);
    vorn_mycustom_data_mongo d{};
    char err[256];
    if (!mongo_collect(client, d, err, sizeof err)) return state.SkipWithError(err);
    mongoc_client_destroy(client);
  }
  mongoc_uri_destroy(uri);
}
BENCHMARK(BM_MongoDriverNewClient)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The driver with one client (one connection) kept across polls.
void BM_MongoDriverReusedClient(benchmark::State &state) {
  if (!fake().ready()) return state.SkipWithError("fake-mongo did not start");
  mongoc_init();
  mongoc_uri_t *uri = mongoc_uri_new(fake_uri().c_str());
  mongoc_client_t *client = mongoc_client_new_from_uri(uri);
  Cpu cpu(state, 0);
  for (auto _ : state) {
    vorn_mycustom_data_mongo d{};
    char err[256];
    if (!mongo_collect(client, d, err, sizeof err)) return state.SkipWithError(err);
  }
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
}
BENCHMARK(BM_MongoDriverReusedClient)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
