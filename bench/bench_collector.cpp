// The collector's work per report and per scrape, without the network:
// signature check, decode, the whole packet path into the agent table, and
// /metrics for 10 000 agents (plain and gzip).

#include <benchmark/benchmark.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "collector_core.h"
#include "collector_net.h"

using namespace vorn_collector;

namespace {

const char *secret = "bench-secret";

std::string captured() {
  std::ifstream f(VORN_TEST_DATA "/report_id42_redis_memcache_custom.bson", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The captured report as agent `id`, signed.
std::string packet_of(const std::string &doc, uint32_t id) {
  std::string p = doc;
  uint32_t le = htole32(id);
  memcpy(&p[8], &le, 4);  // the report opens with its int32 "id"
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, p.data(), p.size());
  SHA1_Update(&c, secret, strlen(secret));
  SHA1_Final(d, &c);
  for (unsigned char b : d) {
    p += "0123456789abcdef"[b >> 4];
    p += "0123456789abcdef"[b & 15];
  }
  return p;
}

secret_book book() {
  secret_book b;
  b.set_default(secret);
  return b;
}

void BM_CheckSignature(benchmark::State &state) {
  std::string p = packet_of(captured(), 1);
  secret_book b = book();
  for (auto _ : state) benchmark::DoNotOptimize(check_packet((const uint8_t *)p.data(), p.size(), b));
}
BENCHMARK(BM_CheckSignature);

void BM_DecodeReport(benchmark::State &state) {
  std::string doc = captured();
  for (auto _ : state) {
    report_snapshot s;
    decode_report((const uint8_t *)doc.data(), doc.size(), metric_catalog::builtin(), s);
    benchmark::DoNotOptimize(s.samples.data());
  }
}
BENCHMARK(BM_DecodeReport);

// Check, decode and swap into the table of 10 000 agents.
void BM_HandlePacket(benchmark::State &state) {
  std::string doc = captured();
  std::vector<std::string> packets;
  for (uint32_t id = 1; id <= 10000; id++) packets.push_back(packet_of(doc, id));
  collector c(book(), metric_catalog::builtin(), {});
  sockaddr_in from{};
  size_t i = 0;
  for (auto _ : state) {
    const std::string &p = packets[i++ % packets.size()];
    c.handle_packet((const uint8_t *)p.data(), p.size(), from, "udp");
  }
  if (c.counters().accepted.load() != (uint64_t)state.iterations()) state.SkipWithError("a report was dropped");
}
BENCHMARK(BM_HandlePacket);

void BM_Metrics(benchmark::State &state) {
  std::string doc = captured();
  collector c(book(), metric_catalog::builtin(), {});
  sockaddr_in from{};
  for (uint32_t id = 1; id <= (uint32_t)state.range(0); id++) {
    std::string p = packet_of(doc, id);
    c.handle_packet((const uint8_t *)p.data(), p.size(), from, "udp");
  }
  bool packed = state.range(1) != 0;
  size_t bytes = 0;
  double now = unix_now();  // the captured report's interval is 1 s: no agent may fall silent meanwhile
  for (auto _ : state) {
    std::string text = c.metrics(now);
    if (packed) {
      std::string gz;
      gzip(text, gz);
      bytes = gz.size();
    } else {
      bytes = text.size();
    }
  }
  state.counters["bytes"] = (double)bytes;
}
BENCHMARK(BM_Metrics)->Args({10000, 0})->Args({10000, 1})->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
