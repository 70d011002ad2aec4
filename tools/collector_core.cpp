/*
 * Takes each received packet through the collector's steps: a packet count with an optional cap,
 * the per-source flood guard (UDP only), the signature check, decoding into a snapshot, and
 * storing it in the agent store, with an optional JSON line printed for each packet. The flood
 * guard is a 512-slot table indexed by a multiplicative hash of the IPv4 address, so two sources
 * that share a slot overwrite each other's state. Printing goes through one mutex so that lines
 * from several receiver threads never interleave. metrics and status_page render whatever
 * store_.all() returns at the time they are called.
 */
#include "collector_core.h"

#include <arpa/inet.h>

#include <chrono>
#include <ctime>
#include <cstdio>

namespace vorn_collector {

double unix_now() {
  using namespace std::chrono;
  // duration<double> turns the clock's ticks into seconds with a fractional part.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The coarse monotonic clock is cheaper to read and has lower resolution, which is enough for
// one-second windows and two-second mutes.
double monotonic_coarse() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

}  // namespace

bool flood_guard::muted(uint32_t addr, double now) const {
  const entry &e = table_[index_of(addr)];
  // A slot held by another address never mutes this one, and until starts at 0, so a fresh entry
  // is not muted.
  return e.addr == addr && now < e.until;
}

void flood_guard::saw_bad(uint32_t addr, double now) {
  entry &e = table_[index_of(addr)];
  // The new source starts with a zero count, a window beginning now and no mute, so the previous
  // holder of the slot loses its mute.
  if (e.addr != addr) e = {addr, 0, now, 0};  // another source had the slot
  // The windows are fixed one-second windows, not sliding ones. Bad packets at 10.0, 10.5 and 11.2
  // give counts 1, 2, and then 1 again, because a new window starts at 11.2.
  if (now - e.window >= 1) {
    e.window = now;
    e.bad = 0;
  }
  // With 64 allowed per second, the 65th bad packet in one window mutes until now + 2. Muted
  // packets never reach saw_bad, so the mute simply expires.
  if (++e.bad > bad_per_second) e.until = now + mute_seconds;
}

namespace {

// This builds the JSON prefix up to "signature":, so callers append the quoted verdict and the
// closing brace.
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
  // fetch_add returns the previous value, so n is this packet's ordinal. With max_packets 3, the
  // fourth packet gets false but is still counted in received.
  uint64_t n = counters_.received.fetch_add(1, std::memory_order_relaxed) + 1;
  return opt_.max_packets == 0 || n <= opt_.max_packets;
}

void collector::handle_too_large(const sockaddr_in &from, const char *proto, size_t seen) {
  if (!count_packet()) return;
  counters_.drop(drop_reason::too_large);
  if (opt_.print) print(line_head(from, proto, seen) + "\"too_large\"}\n");
}

void collector::handle_packet(const uint8_t *p, size_t n, const sockaddr_in &from, const char *proto,
                              flood_guard *guard) {
  if (!count_packet()) return;
  // The clock is read only when a guard is given. The TCP path passes none.
  double now = guard ? monotonic_coarse() : 0;
  if (guard && guard->muted(from.sin_addr.s_addr, now)) {
    // A muted packet is counted both as a bad signature and as muted.
    counters_.drop(drop_reason::bad_signature);
    counters_.muted.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  packet_check c = check_packet(p, n, secrets_);
  drop_reason why;
  if (dropped_for(c.v, why)) {
    // Only bad signatures feed the guard. Other verdicts do not push a source toward a mute.
    if (guard && why == drop_reason::bad_signature) guard->saw_bad(from.sin_addr.s_addr, now);
    counters_.drop(why);
    if (opt_.print) print(line_head(from, proto, n) + "\"" + verdict_name(c.v) + "\"}\n");
    return;
  }
  auto snap = std::make_shared<report_snapshot>();
  // Decoding reads only the first c.doc_len bytes, not the whole packet n.
  if (decode_report(p, c.doc_len, catalog_, *snap) != decode_status::ok) {
    counters_.drop(drop_reason::not_decodable);
  } else {
    snap->received = unix_now();
    // put fails once the store, sized by max_agents, cannot take another agent.
    if (!store_.put(std::move(snap))) {
      counters_.drop(drop_reason::too_many_agents);
    } else {
      counters_.accepted.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The printed line shows what came: a well-formed document is shown even
  // when it is no report the exposition can use.
  if (opt_.print) {
    // A malformed document still prints a line, with the verdict replaced by "malformed".
    if (!well_formed_report(p, c.doc_len)) return print(line_head(from, proto, n) + "\"malformed\"}\n");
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
  // The reservation is a size guess of 4 KiB per agent plus 4 KiB, so most renders do not
  // reallocate.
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
