// One poll of the Apache, Nginx and PHP-FPM probes against their real
// servers, beside the same exchange done bare (connect, send, read to the end
// of the reply, close; no parsing), in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorn_apache.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_fpm.h"
#include "vorn_http.h"
#include "vorn_nginx.h"
#include "web_servers.h"

namespace {

// Polls per benchmark: enough for a steady figure, few enough that the
// closed connections never use up the loopback's ports.
const int kIterations = getenv("VORN_BENCH_ITERATIONS") ? atoi(getenv("VORN_BENCH_ITERATIONS")) : 2000;

PeerServer &apache() {
  static PeerServer s(apache_peer());
  return s;
}

PeerServer &nginx() {
  static PeerServer s(nginx_peer());
  return s;
}

PeerServer &fpm() {
  static PeerServer s(fpm_peer());
  return s;
}

// The bare exchange: blocking socket, whole request, read until the peer
// closes or, for a response with Content-Length, until the body is in.
bool bare(int port, const std::string &request, bool by_length) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size();
  std::string got;
  char buf[16384];
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, (size_t)n);
    if (by_length) {
      size_t head = got.find("\r\n\r\n");
      size_t len = got.find("Content-Length: ");
      if (head != std::string::npos && len != std::string::npos &&
          got.size() >= head + 4 + strtoul(got.c_str() + len + 16, nullptr, 10))
        break;
    }
  }
  close(fd);
  return ok && !got.empty();
}

// A counter as the configuration reader makes it; init's line kept quiet.
struct Counter {
  vorn_mycustom_counter c{};
  Counter(const vorn_counter_ops &ops, const std::string &value) {
    init_config();
    vorn_counter_set(&c, value.c_str(), ops);
    FILE *keep = stdout;
    stdout = fopen("/dev/null", "w");
    c.init(&c);
    fclose(stdout);
    stdout = keep;
  }
  ~Counter() { c.free(&c); }
};

template <typename T>
void poll(benchmark::State &state, PeerServer &server, const vorn_counter_ops &ops, const std::string &value) {
  if (!server.ready()) return state.SkipWithError("server did not start");
  Counter k(ops, value);
  // PHP-FPM's status page answers 500 now and then, most after its start
  // (its scoreboard was busy): the timing starts once a poll works, and a
  // later 500 is a whole exchange all the same, counted.
  for (int tries = 0; tries < 100; tries++, usleep(50000)) {
    k.c.update(&k.c);
    if (static_cast<T *>(k.c.data)->ok) break;
  }
  if (!static_cast<T *>(k.c.data)->ok) return state.SkipWithError(k.c.complaint.reason);
  double failed = 0;
  for (auto _ : state) {
    k.c.update(&k.c);
    failed += static_cast<T *>(k.c.data)->ok ? 0 : 1;
  }
  state.counters["failed_polls"] = failed;
}

void BM_ApachePoll(benchmark::State &state) {
  poll<vorn_mycustom_data_apache>(state, apache(), apache_ops,
                                  "main mon:s3cret@127.0.0.1:" + std::to_string(apache().port()) + "\n");
}
void BM_ApacheBare(benchmark::State &state) {
  if (!apache().ready()) return state.SkipWithError("server did not start");
  vorn_mycustom_data_apache d{};
  snprintf(d.auth64, sizeof d.auth64, "%s", vorn_base64("mon:s3cret").c_str());
  std::string req = apache_request(d, true);
  for (auto _ : state)
    if (!bare(apache().port(), req, false)) return state.SkipWithError("exchange failed");
}

void BM_NginxPoll(benchmark::State &state) {
  poll<vorn_mycustom_data_nginx>(state, nginx(), nginx_ops,
                                 "main 127.0.0.1:" + std::to_string(nginx().port()) + "/basic_status\n");
}
void BM_NginxBare(benchmark::State &state) {
  if (!nginx().ready()) return state.SkipWithError("server did not start");
  vorn_mycustom_data_nginx d{};
  snprintf(d.request_uri, sizeof d.request_uri, "basic_status");
  std::string req = nginx_request(d, "127.0.0.1");
  for (auto _ : state)
    if (!bare(nginx().port(), req, true)) return state.SkipWithError("exchange failed");
}

void BM_FpmPoll(benchmark::State &state) {
  poll<vorn_mycustom_data_fpm>(state, fpm(), fpm_ops, "main 127.0.0.1:" + std::to_string(fpm().port()) + " /status\n");
}
void BM_FpmBare(benchmark::State &state) {
  if (!fpm().ready()) return state.SkipWithError("server did not start");
  std::string req = fcgi_build_request("/status");
  for (auto _ : state)
    if (!bare(fpm().port(), req, false)) return state.SkipWithError("exchange failed");
}

BENCHMARK(BM_ApachePoll)->Iterations(kIterations);
BENCHMARK(BM_ApacheBare)->Iterations(kIterations);
BENCHMARK(BM_NginxPoll)->Iterations(kIterations);
BENCHMARK(BM_NginxBare)->Iterations(kIterations);
BENCHMARK(BM_FpmPoll)->Iterations(kIterations);
BENCHMARK(BM_FpmBare)->Iterations(kIterations);

}  // namespace
