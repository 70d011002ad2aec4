#pragma once
// The container statistics worker: the agent's worker process when no
// custom counter is configured. It follows the statistics stream of every
// container in the table (see vorn_docker_core.h) and writes each
// container's CPU usage into its entry, for the parent's report.

#include <cstdint>

struct docker_stats_t {
  char name[100];
  int32_t ok;
  int32_t ncpu;
  int64_t cpu_usage;
  int64_t sys_usage;
  int64_t pre_cpu_usage;
  int64_t pre_sys_usage;
  double cpu_usage_percent;
};

// Reads one statistics message (the first JSON object in buf) into cnt;
// ok 0 when there is none.
void parse_response(char *buf, docker_stats_t *cnt);
// The CPU share of one statistics message in percent: 0 when a counter went
// down or no system time passed; negative when the share cannot be a
// measurement (outside 0 to 100 times the CPUs), and is then not reported.
double vorn_docker_cpu_percent(const docker_stats_t &s);
// Waits for containers, follows their streams until the agent stops, then
// removes the table.
void docker_loop();
// The worker's whole life after the fork.
void dockerThread();
// The worker started again by the parent after its predecessor ended.
void vorn_docker_worker_restart();
