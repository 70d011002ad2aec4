#pragma once
// The collector's work on one packet, whatever brought it: check, count,
// decode, keep; and what a scrape or the status page reads back.

#include <netinet/in.h>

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

class collector {
 public:
  collector(secret_book secrets, const metric_catalog &catalog, collector_options opt)
      : secrets_(std::move(secrets)), catalog_(catalog), opt_(opt), store_(opt.max_agents) {}

  // One packet as it arrived (proto "udp" or "tcp"). `n` may exceed
  // max_packet_bytes only to say the sender sent too much.
  void handle_packet(const uint8_t *p, size_t n, const sockaddr_in &from, const char *proto);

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
