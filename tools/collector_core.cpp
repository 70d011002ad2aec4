#include "collector_core.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>

namespace vorn_collector {

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

std::string line_head(const sockaddr_in &from, const char *proto, size_t n) {
  char addr[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
  return std::string("{\"from\":\"") + addr + ":" + std::to_string(ntohs(from.sin_port)) + "\",\"proto\":\"" + proto +
         "\",\"bytes\":" + std::to_string(n) + ",\"signature\":";
}

}  // namespace

void collector::print(const std::string &line) {
  std::lock_guard<std::mutex> g(print_lock_);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

bool collector::count_packet() {
  uint64_t n = counters_.received.fetch_add(1, std::memory_order_relaxed) + 1;
  return opt_.max_packets == 0 || n <= opt_.max_packets;
}

void collector::handle_too_large(const sockaddr_in &from, const char *proto, size_t seen) {
  if (!count_packet()) return;
  counters_.drop(drop_reason::too_large);
  if (opt_.print) print(line_head(from, proto, seen) + "\"too_large\"}\n");
}

void collector::handle_packet(const uint8_t *p, size_t n, const sockaddr_in &from, const char *proto) {
  if (!count_packet()) return;
  packet_check c = check_packet(p, n, secrets_);
  drop_reason why;
  if (dropped_for(c.v, why)) {
    counters_.drop(why);
    if (opt_.print) print(line_head(from, proto, n) + "\"" + verdict_name(c.v) + "\"}\n");
    return;
  }
  auto snap = std::make_shared<report_snapshot>();
  if (decode_report(p, c.doc_len, catalog_, *snap) != decode_status::ok) {
    counters_.drop(drop_reason::not_decodable);
    if (opt_.print) print(line_head(from, proto, n) + "\"malformed\"}\n");
    return;
  }
  snap->received = unix_now();
  if (!store_.put(std::move(snap))) {
    counters_.drop(drop_reason::too_many_agents);
  } else {
    counters_.accepted.fetch_add(1, std::memory_order_relaxed);
  }
  if (opt_.print) {
    std::string line = line_head(from, proto, n) + "\"" + verdict_name(c.v) + "\"";
    line += opt_.pretty ? ",\"report\": " : ",\"report\":";
    append_report_json(line, p, c.doc_len, opt_.pretty);
    line += "}\n";
    print(line);
  }
}

std::string collector::metrics(double now) {
  std::vector<snapshot_ptr> agents = store_.all();
  std::string out;
  out.reserve(agents.size() * 4096 + 4096);
  render_exposition(out, agents, catalog_, counters_, now);
  return out;
}

std::string collector::status_page(double now) {
  std::string out;
  render_status_page(out, store_.all(), counters_, now);
  return out;
}

}  // namespace vorn_collector
