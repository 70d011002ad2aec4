#pragma once
// The latest report of every agent, and what the collector counted.
//
// Receivers decode a report into a new snapshot with no lock held, then
// swap it into the agent's slot under the lock of one shard (a pointer
// swap). A scrape copies the pointers shard by shard and renders from them
// with no lock held: a reader never waits for a decode, a receiver never
// waits for a render.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "collector_metrics.h"
#include "collector_report.h"

namespace vorn_collector {

using snapshot_ptr = std::shared_ptr<const report_snapshot>;

// An agent silent for this many of its intervals leaves the exposition.
constexpr double silent_intervals = 3;

class agent_store {
 public:
  explicit agent_store(size_t max_agents) : max_agents_(max_agents) {}

  // Keeps s as its agent's latest report; false (nothing kept) when the
  // agent is new and the store already holds max_agents.
  bool put(snapshot_ptr s);

  // Every agent's latest report, in no order.
  std::vector<snapshot_ptr> all() const;

  // Forgets agents that sent nothing for min_age seconds and at least
  // three of their intervals.
  size_t forget_silent(double now, double min_age);

  size_t size() const { return count_.load(std::memory_order_relaxed); }

 private:
  struct shard {
    mutable std::mutex lock;
    std::unordered_map<std::string, snapshot_ptr> agents;
  };
  shard &shard_of(const std::string &key);

  size_t max_agents_;
  std::atomic<size_t> count_{0};
  std::array<shard, 32> shards_;
};

// What the collector counted since it started; receivers add with relaxed
// atomics, a scrape reads.
struct collector_counters {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> accepted{0};
  std::array<std::atomic<uint64_t>, drop_reasons> dropped{};
  std::atomic<uint64_t> muted{0};         // dropped unchecked: their source was flooding
  std::atomic<uint64_t> tcp_refused{0};   // connections over the caps
  std::atomic<uint64_t> udp_overflow{0};  // datagrams the kernel dropped on full receive queues

  void drop(drop_reason r) { dropped[(size_t)r].fetch_add(1, std::memory_order_relaxed); }
  uint64_t dropped_total() const;
};

// The Prometheus text exposition (format 0.0.4) of the agents not silent
// at `now`, then the collector's own figures (with the time this render
// took).
void render_exposition(std::string &out, const std::vector<snapshot_ptr> &agents, const metric_catalog &catalog,
                       const collector_counters &counters, double now);

// The status page: agents known with the age of their last report, and the
// drop counters; plain HTML.
void render_status_page(std::string &out, const std::vector<snapshot_ptr> &agents, const collector_counters &counters,
                        double now);

// Whether an agent whose last report came at `received` is silent at `now`.
inline bool is_silent(const report_snapshot &s, double now) {
  return now - s.received > silent_intervals * s.interval;
}

}  // namespace vorn_collector
