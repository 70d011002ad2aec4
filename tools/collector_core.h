#pragma once
// The collector's work on one packet, whatever brought it: check, count,
// decode, keep; and what a scrape or the status page reads back.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "collector_metrics.h"
#include "collector_report.h"
#include "collector_store.h"

namespace vorn_collector {

struct collector_options {
  bool print = false;   // one JSON line per packet on standard output
  bool pretty = false;  // indented JSON
  size_t max_agents = 100000;
  uint64_t max_packets = 0;  // not 0: packets after this many are ignored (--count)
};

// Sources that send many packets with bad signatures are muted for a
// while: their packets are dropped (and counted as bad signatures) without
// a signature being computed, so a flood costs little more than its
// reception and the other agents' reports still get through. A legitimate
// agent sends one report per interval; only a flood passes the threshold.
// One per receiver thread (no lock).
class flood_guard {
 public:
  static constexpr uint32_t bad_per_second = 64;
  static constexpr double mute_seconds = 2;

  bool muted(uint32_t addr, double now) const;
  void saw_bad(uint32_t addr, double now);

 private:
  struct entry {
    uint32_t addr = 0;
    uint32_t bad = 0;
    double window = 0;  // when this second of counting began
    double until = 0;   // muted until then
  };
  static size_t index_of(uint32_t addr) { return (addr * 2654435761u) >> 23; }  // 9 bits
  std::array<entry, 512> table_{};
};

class collector {
 public:
  collector(secret_book secrets, const metric_catalog &catalog, collector_options opt)
      : secrets_(std::move(secrets)), catalog_(catalog), opt_(opt), store_(opt.max_agents) {}

  // One packet as it arrived (proto "udp" or "tcp"); a receiver thread
  // passes its flood guard.
  void handle_packet(const uint8_t *p, size_t n, const sockaddr_in &from, const char *proto,
                     flood_guard *guard = nullptr);

  // A packet over the size limit whose bytes were not all read.
  void handle_too_large(const sockaddr_in &from, const char *proto, size_t seen);

  std::string metrics(double now);
  std::string status_page(double now);

  agent_store &store() { return store_; }
  collector_counters &counters() { return counters_; }

 private:
  void print(const std::string &line);
  bool count_packet();  // false past --count

  secret_book secrets_;
  const metric_catalog &catalog_;
  collector_options opt_;
  agent_store store_;
  collector_counters counters_;
  std::mutex print_lock_;
};

// Unix time now, in seconds.
double unix_now();

}  // namespace vorn_collector
