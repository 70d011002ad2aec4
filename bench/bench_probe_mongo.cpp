// One MongoDB poll against fake-mongo beside the same exchange done bare
// (connect, one serverStatus OP_MSG, read the reply by its length, close),
// and the pieces of a poll: the child process alone, the driver in this
// process with a new client (connection set-up included) and with one client
// kept across polls (no set-up). A poll's CPU is this process's plus its
// child's (child_cpu_us).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "mongo_collector.h"
#include "peer_server.h"
#include "vorn_child.h"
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

double children_cpu_us() {
  rusage r{};
  getrusage(RUSAGE_CHILDREN, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}

// Reports the children's CPU per iteration beside the benchmark's own.
struct ChildCpu {
  benchmark::State &state;
  double start = children_cpu_us();
  ~ChildCpu() {
    state.counters["child_cpu_us"] =
        benchmark::Counter((children_cpu_us() - start) / (double)state.iterations(), benchmark::Counter::kDefaults);
  }
};

void BM_MongoPoll(benchmark::State &state) {
  if (!fake().ready()) return state.SkipWithError("fake-mongo did not start");
  config.counter_tcp_to = 2;
  ChildCpu cpu{state};
  for (auto _ : state) {
    vorn_mycustom_data_mongo d{};
    std::string why;
    if (!fill_mongo_struct(&d, "127.0.0.1", fake().port(), 2000, "", "", why)) return state.SkipWithError(why.c_str());
    benchmark::DoNotOptimize(d.C_C);
  }
}
BENCHMARK(BM_MongoPoll)->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_MongoBare)->Unit(benchmark::kMicrosecond);

// What the child process alone costs: fork, one record through the pipe, reap.
void BM_MongoChildOnly(benchmark::State &state) {
  ChildCpu cpu{state};
  for (auto _ : state) {
    int record = 0;
    auto work = [](int &r) { r = 1; };
    auto after = [] {};
    if (vorn_run_in_child(record, 2000, work, after) != vorn_child_status::ok) return state.SkipWithError("child");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_MongoChildOnly)->Unit(benchmark::kMicrosecond);

// The same with the driver's one-time set-up, which each poll's child does.
void BM_MongoChildInit(benchmark::State &state) {
  ChildCpu cpu{state};
  for (auto _ : state) {
    int record = 0;
    auto work = [](int &r) {
      setenv("MONGOC_DISABLE_SHM", "1", 1);
      mongoc_init();
      r = 1;
    };
    auto after = [] {};
    if (vorn_run_in_child(record, 2000, work, after) != vorn_child_status::ok) return state.SkipWithError("child");
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_MongoChildInit)->Unit(benchmark::kMicrosecond);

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
  for (auto _ : state) {
    mongoc_client_t *client = mongoc_client_new_from_uri(uri);
    vorn_mycustom_data_mongo d{};
    char err[256];
    if (!mongo_collect(client, d, err, sizeof err)) return state.SkipWithError(err);
    mongoc_client_destroy(client);
  }
  mongoc_uri_destroy(uri);
}
BENCHMARK(BM_MongoDriverNewClient)->Unit(benchmark::kMicrosecond);

// The driver with one client (one connection) kept across polls.
void BM_MongoDriverReusedClient(benchmark::State &state) {
  if (!fake().ready()) return state.SkipWithError("fake-mongo did not start");
  mongoc_init();
  mongoc_uri_t *uri = mongoc_uri_new(fake_uri().c_str());
  mongoc_client_t *client = mongoc_client_new_from_uri(uri);
  for (auto _ : state) {
    vorn_mycustom_data_mongo d{};
    char err[256];
    if (!mongo_collect(client, d, err, sizeof err)) return state.SkipWithError(err);
  }
  mongoc_client_destroy(client);
  mongoc_uri_destroy(uri);
}
BENCHMARK(BM_MongoDriverReusedClient)->Unit(benchmark::kMicrosecond);

}  // namespace
