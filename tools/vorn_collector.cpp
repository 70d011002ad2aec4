// vorn-collector: receives the agents' reports (UDP and TCP), checks their
// signatures, and serves the latest figures of every agent to Prometheus,
// with a status page beside them; or prints every report as one JSON line.
//
//   vorn-collector [--bind ADDR] [--port N] [--secret-file PATH]
//                  [--metrics ADDR:PORT] [--print] [--pretty] [--count N]
//                  [--threads N] [--max-agents N]
//
// The secret comes from --secret-file (one secret, or one per project) or
// from the environment variable VORN_SECRET, never from the command line,
// which every user sees.
//
// Threads: one receiver per UDP socket (SO_REUSEPORT, as many as CPUs
// unless --threads says otherwise), one for TCP reports, one for HTTP, and
// the main thread for signals and forgetting agents gone for good. Each
// packet is decoded with no lock held; the agent's slot is swapped under
// the lock of one shard of the agent table.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "collector_core.h"
#include "collector_metrics.h"
#include "collector_net.h"
#include "collector_report.h"

using namespace vorn_collector;

namespace {

constexpr const char *usage =
    "usage: vorn-collector [--bind ADDR] [--port N] [--secret-file PATH] [--metrics ADDR:PORT]\n"
    "                      [--print] [--pretty] [--count N] [--threads N] [--max-agents N]\n"
    "The secret comes from --secret-file or from the environment variable VORN_SECRET.\n";

// An agent that sent nothing for this long (and at least three of its
// intervals) is forgotten, status page included.
constexpr double forget_after_seconds = 3600;

bool whole_number(const char *text, long min, long max, long &out) {
  const char *end = text + strlen(text);
  auto r = std::from_chars(text, end, out);
  return r.ec == std::errc() && r.ptr == end && out >= min && out <= max;
}

// Reads the secret file, warning when anyone but its owner may read it.
bool read_secret_file(const char *path, secret_book &book) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    fprintf(stderr, "vorn-collector: cannot read the secret file %s: %s\n", path, strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    fprintf(stderr, "vorn-collector: the secret file %s is not a regular file of at most 1 MiB\n", path);
    return false;
  }
  if (st.st_mode & 077)
    fprintf(stderr,
            "vorn-collector: warning: others can read or change the secret file %s (mode %03o); "
            "make it readable by its owner only (chmod 600)\n",
            path, (unsigned)(st.st_mode & 0777));
  if (st.st_uid != geteuid())
    fprintf(stderr, "vorn-collector: warning: the secret file %s belongs to uid %u, not to this user\n", path,
            (unsigned)st.st_uid);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fprintf(stderr, "vorn-collector: reading %s: %s\n", path, strerror(errno));
      return false;
    }
    text.append(buf, (size_t)n);
  }
  std::string error;
  if (!parse_secret_file(text, book, error)) {
    fprintf(stderr, "vorn-collector: %s: %s\n", path, error.c_str());
    return false;
  }
  return true;
}

int cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? (int)n : 1;
}

// Wakes every thread when written to.
void raise_stop(int fd) {
  uint64_t one = 1;
  ssize_t w = write(fd, &one, sizeof one);
  (void)w;
}

}  // namespace

int main(int argc, char **argv) {
  std::string bind_addr = "127.0.0.1";
  long port = 8641, count = -1, threads = 0, max_agents = 100000;
  const char *secret_file = nullptr;
  const char *metrics_addr = nullptr;
  bool print = false, pretty = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--pretty") {
      pretty = print = true;
    } else if (a == "--print") {
      print = true;
    } else if (a == "--bind" && has_value) {
      bind_addr = argv[++i];
    } else if (a == "--port" && has_value) {
      if (!whole_number(argv[++i], 1, 65535, port)) return fprintf(stderr, "vorn-collector: bad port %s\n", argv[i]), 2;
    } else if (a == "--secret-file" && has_value) {
      secret_file = argv[++i];
    } else if (a == "--secret") {
      fprintf(stderr,
              "vorn-collector: --secret is gone: every user sees the command line (ps). Put the secret in a file "
              "readable by root only and give --secret-file PATH, or set VORN_SECRET.\n");
      return 2;
    } else if (a == "--metrics" && has_value) {
      metrics_addr = argv[++i];
    } else if (a == "--count" && has_value) {
      if (!whole_number(argv[++i], 1, 1L << 62, count)) return fprintf(stderr, "vorn-collector: bad count\n"), 2;
    } else if (a == "--threads" && has_value) {
      if (!whole_number(argv[++i], 1, 256, threads)) return fprintf(stderr, "vorn-collector: bad thread count\n"), 2;
    } else if (a == "--max-agents" && has_value) {
      if (!whole_number(argv[++i], 1, 100000000, max_agents)) return fprintf(stderr, "vorn-collector: bad agent cap\n"), 2;
    } else {
      fputs(usage, stderr);
      return 2;
    }
  }
  // Without an exposition the reports are shown, as the reference
  // collector always did.
  if (!metrics_addr) print = true;

  secret_book secrets;
  if (secret_file) {
    if (!read_secret_file(secret_file, secrets)) return 2;
  } else if (char *env = getenv("VORN_SECRET"); env && *env) {
    secrets.set_default(env);
  }
  // The process's environment stays readable by root in /proc: the value is
  // wiped where it lies, then the variable removed.
  if (char *env = getenv("VORN_SECRET")) memset(env, 0, strlen(env));
  unsetenv("VORN_SECRET");

  sockaddr_in reports_at{}, metrics_at{};
  if (!parse_host_port(bind_addr + ":" + std::to_string(port), reports_at)) {
    fprintf(stderr, "vorn-collector: bad address %s\n", bind_addr.c_str());
    return 2;
  }
  if (metrics_addr && !parse_host_port(metrics_addr, metrics_at)) {
    fprintf(stderr, "vorn-collector: --metrics wants ADDR:PORT (IPv4), not %s\n", metrics_addr);
    return 2;
  }

  // Signals are read from a descriptor by the main thread only.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  unique_fd signals(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  unique_fd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signals || !stop) {
    perror("vorn-collector: signalfd/eventfd");
    return 1;
  }

  int receivers = threads > 0 ? (int)threads : cpus();
  std::vector<unique_fd> udp;
  std::string error;
  for (int i = 0; i < receivers; i++) {
    udp.push_back(bind_udp(reports_at, receivers > 1, error));
    if (!udp.back()) break;
  }
  unique_fd tcp = udp.back() ? listen_tcp(reports_at, error) : unique_fd();
  unique_fd http = tcp && metrics_addr ? listen_tcp(metrics_at, error) : unique_fd();
  if (!udp.back() || !tcp || (metrics_addr && !http)) {
    fprintf(stderr, "vorn-collector: %s\n", error.c_str());
    return 1;
  }

  collector c(std::move(secrets), metric_catalog::builtin(),
              {.print = print, .pretty = pretty, .max_agents = (size_t)max_agents,
               .max_packets = count > 0 ? (uint64_t)count : 0});
  fprintf(stderr, "vorn-collector listening on %s:%ld (udp x%d, tcp)", bind_addr.c_str(), port, receivers);
  if (metrics_addr) fprintf(stderr, ", metrics on http://%s/metrics", metrics_addr);
  fprintf(stderr, "\n");

  {
    stream_server tcp_server(tcp.get(), {.max_connections = 512, .max_per_source = 32, .deadline_ms = 5000,
                                         .max_request = max_packet_bytes},
                             report_framing(), report_service(c), &c.counters().tcp_refused);
    stream_server http_server(http.get(), {.max_connections = 64, .max_per_source = 16, .deadline_ms = 30000,
                                           .max_request = 8192},
                              http_framing(), http_service(c), nullptr);
    // Declared after the servers they run: joined before those go.
    std::vector<std::jthread> workers;
    for (unique_fd &fd : udp) workers.emplace_back([&, fd = fd.get()] { udp_receive_loop(fd, stop.get(), c); });
    workers.emplace_back([&] { tcp_server.run(stop.get()); });
    if (http) workers.emplace_back([&] { http_server.run(stop.get()); });

    for (;;) {
      pollfd p[1] = {{signals.get(), POLLIN, 0}};
      int r = poll(p, 1, count > 0 ? 50 : 5000);
      if (r > 0) break;  // SIGINT or SIGTERM
      if (count > 0 && (long)c.counters().received.load() >= count) break;
      double now = unix_now();
      c.store().forget_silent(now, forget_after_seconds);
    }
    raise_stop(stop.get());
  }  // the threads end and are joined here
  return 0;
}
