#pragma once
// What the probe benchmarks of the library probes share: a poll's CPU time
// on the client side, this process's and its library helper's together,
// beside the benchmark's own times; and a probe's poll through its helper.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_helper.h"

// Standard output to /dev/null while it lives: a counter's init prints.
struct Quiet {
  Quiet() {
    fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

// A probe counter as the agent makes it.
struct Counter {
  vorn_mycustom_counter c{};
  Counter(const std::string &cfg, const vorn_counter_ops &ops) {
    vorn_counter_set(&c, cfg.c_str(), ops);
    Quiet q;
    c.init(&c);
  }
  ~Counter() { c.free(&c); }
};

// CPU time in microseconds: this process's, and a process's by its pid.
inline double self_cpu_us() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
}
inline double process_cpu_us(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1000.0;
}

// The CPU per iteration of this process and of a library's helper, as
// counters beside the benchmark's own times.
struct Cpu {
  Cpu(benchmark::State &s, pid_t h) : state(s), helper(h), self(self_cpu_us()), other(h ? process_cpu_us(h) : 0) {}
  ~Cpu() {
    double n = (double)state.iterations(), own = (self_cpu_us() - self) / n,
           theirs = helper ? (process_cpu_us(helper) - other) / n : 0;
    state.counters["agent_cpu_us"] = own;
    state.counters["helper_cpu_us"] = theirs;
    state.counters["total_cpu_us"] = own + theirs;
  }
  benchmark::State &state;
  pid_t helper;
  double self, other;
};

// Polls the counter through its helper, once before the timing (the helper
// started and its library opened, as in a running agent).
inline void probe_poll(benchmark::State &state, vorn_mycustom_counter &c, vorn_library library) {
  config.counter_tcp_to = 10;
  if (c.update(&c) != 1) return state.SkipWithError(c.complaint.reason);
  Cpu cpu(state, vorn_helper_pid(library));
  for (auto _ : state) {
    if (c.update(&c) != 1) {
      state.SkipWithError(c.complaint.reason);
      break;
    }
  }
}

