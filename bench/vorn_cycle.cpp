// vorn-cycle: the agent's real cycle, N times back to back: update and delta
// of the seven built-in counters, the report, its signature and one UDP
// datagram to 127.0.0.1. Prints CPU microseconds per cycle and the peak
// resident set, in the same key=value shape as the physical floor.
//
//   vorn-cycle [cycles=10000] [port=9]

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_networking.h"
#include "vorn_text.h"

// CPU time of this process's children that are still running (the mount
// helper does the file-system queries on the agent's behalf), in ns.
static double children_cpu_ns() {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  double total = 0;
  int pid;
  while (fscanf(f, "%d", &pid) == 1) {
    char stat_path[64];
    snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", pid);
    FILE *s = fopen(stat_path, "r");
    if (!s) continue;
    unsigned long ut = 0, st = 0;
    if (fscanf(s, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) == 2)
      total += (double)(ut + st) * 1e9 / (double)sysconf(_SC_CLK_TCK);
    fclose(s);
  }
  fclose(f);
  return total;
}

static double cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

int main(int argc, char **argv) {
  long cycles = argc > 1 ? atol(argv[1]) : 10000;
  int port = argc > 2 ? atoi(argv[2]) : 9;
  init_config();
  config.id = 1;
  config.interval = 15;
  config.port = port;
  vorn_copy(config.defaultServerIp, "127.0.0.1");
  vorn_copy(config.secret, "0123456789abcdef0123456789abcdef");
  setCoreCounters();
  initCounters(time(nullptr));
  updateCounters();
  deltaCounters(0);
  rusage r0;
  getrusage(RUSAGE_SELF, &r0);
  double c0 = cpu_ns(), h0 = children_cpu_ns();
  for (long i = 1; i <= cycles; i++) {
    updateCounters();
    deltaCounters((uint64_t)i);
    send_data();
  }
  double c1 = cpu_ns(), h1 = children_cpu_ns();
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  auto us = [](const timeval &a, const timeval &b) { return (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_usec - a.tv_usec); };
  // The figure compared with the floor counts the helper's work too.
  printf("cycles=%ld cpu_us_per_cycle=%.2f user_us_per_cycle=%.2f sys_us_per_cycle=%.2f helper_us_per_cycle=%.2f "
         "maxrss_kib=%ld\n",
         cycles, (c1 - c0 + h1 - h0) / 1e3 / (double)cycles, us(r0.ru_utime, r.ru_utime) / (double)cycles,
         us(r0.ru_stime, r.ru_stime) / (double)cycles, (h1 - h0) / 1e3 / (double)cycles, r.ru_maxrss);
  freeCounters();
  return 0;
}
