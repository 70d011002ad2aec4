// One poll of the Redis, Memcached and Beanstalkd probes against their real
// servers, beside the same exchange done bare (blocking connect, send, read
// to the end of the reply, close; no deadline, no parsing), in the same run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "peer_server.h"
#include "vorn_beanstalk.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_memcache.h"
#include "vorn_redis.h"

namespace {

// Each server starts at the first call of its accessor, inside a benchmark. "--save" with an empty
// value turns off Redis snapshots; "-U 0" turns off memcached's UDP port, and "-u root" lets it
// run as root.
PeerServer &redis() {
  static PeerServer s({.binary = "/usr/bin/redis-server",
                       .args = {"--port", "{port}", "--bind", "127.0.0.1", "--dir", "{dir}", "--save", ""}});
  return s;
}
PeerServer &memcached() {
  static PeerServer s({.binary = "/usr/bin/memcached", .args = {"-l", "127.0.0.1", "-p", "{port}", "-U", "0", "-u", "root"}});
  return s;
}
PeerServer &beanstalkd() {
  static PeerServer s({.binary = "/usr/bin/beanstalkd", .args = {"-l", "127.0.0.1", "-p", "{port}"}});
  return s;
}

// The bare exchange: what any client must do at least.
void bare(benchmark::State &state, int port, const char *request, const char *tail) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The reply counts as whole when it ends with tail. For example, a memcached reply ending in
  // "STAT threads 4\r\nEND\r\n" matches the five bytes "END\r\n".
  size_t tail_len = strlen(tail);
  std::string reply;
  char buf[16384];
  for (auto _ : state) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) state.SkipWithError("connect");
    send(s, request, strlen(request), MSG_NOSIGNAL);
    reply.clear();
    for (;;) {
      ssize_t n = read(s, buf, sizeof buf);
      // A peer that closes, or a read error, also ends the reply.
      if (n <= 0) break;
      reply.append(buf, (size_t)n);
      if (reply.size() >= tail_len && memcmp(reply.data() + reply.size() - tail_len, tail, tail_len) == 0) break;
    }
    close(s);
    benchmark::DoNotOptimize(reply.data());
  }
}

// init_config runs before the counter is set from its line. The flush writes out any stdout output
// already buffered before init prints.
void poll(benchmark::State &state, const vorn_counter_ops &ops, const std::string &cfg) {
  init_config();
  vorn_mycustom_counter c{};
  vorn_counter_set(&c, cfg.c_str(), ops);
  fflush(stdout);
  c.init(&c);
  for (auto _ : state)
    if (c.update(&c) != 1) state.SkipWithError("poll failed");
  c.free(&c);
}

// Only the Redis line has fields before its address. Each port comes from the accessor, which
// starts the server on its first call.
void BM_redis_poll(benchmark::State &s) { poll(s, redis_ops, "b x:@127.0.0.1:" + std::to_string(redis().port())); }
void BM_redis_bare(benchmark::State &s) { bare(s, redis().port(), "info\r\n", "\r\n\r\n"); }
void BM_memcache_poll(benchmark::State &s) { poll(s, memcache_ops, "127.0.0.1:" + std::to_string(memcached().port())); }
void BM_memcache_bare(benchmark::State &s) { bare(s, memcached().port(), "stats\r\n", "END\r\n"); }
void BM_beanstalk_poll(benchmark::State &s) { poll(s, beanstalk_ops, "127.0.0.1:" + std::to_string(beanstalkd().port())); }
void BM_beanstalk_bare(benchmark::State &s) { bare(s, beanstalkd().port(), "stats\r\n", "\n\r\n"); }

}  // namespace

// No unit or iteration count is given, so the library's defaults apply.
BENCHMARK(BM_redis_poll);
BENCHMARK(BM_redis_bare);
BENCHMARK(BM_memcache_poll);
BENCHMARK(BM_memcache_bare);
BENCHMARK(BM_beanstalk_poll);
BENCHMARK(BM_beanstalk_bare);
