#include "vorn_docker_worker.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_docker_client.h"
#include "vorn_docker_core.h"
#include "vorn_json.h"
#include "vorn_phase.h"
#include "vorn_process.h"
#include "vorn_text.h"

void parse_response(char *buf, docker_stats_t *cnt) {
  char *body = strstr(buf, "{\"");
  vorn_json_tree tree(body);
  if (!tree.root()) {
    cnt->ok = 0;
    return;
  }
  cnt->cpu_usage = json_get_long_by_path(tree.root(), "cpu_stats.cpu_usage.total_usage");
  cnt->sys_usage = json_get_long_by_path(tree.root(), "cpu_stats.system_cpu_usage");
  cnt->pre_cpu_usage = json_get_long_by_path(tree.root(), "precpu_stats.cpu_usage.total_usage");
  cnt->pre_sys_usage = json_get_long_by_path(tree.root(), "precpu_stats.system_cpu_usage");
  cnt->ncpu = (int32_t)json_get_long_by_path(tree.root(), "precpu_stats.online_cpus");
  cnt->ok = 1;
}

double vorn_docker_cpu_percent(const docker_stats_t &s) {
  // A counter that went down (a restart while the stream runs) or no system
  // time measured: no share to give.
  if (s.cpu_usage < s.pre_cpu_usage || s.sys_usage <= s.pre_sys_usage) return 0;
  double cpu = (double)((uint64_t)s.cpu_usage - (uint64_t)s.pre_cpu_usage);
  double sys = (double)((uint64_t)s.sys_usage - (uint64_t)s.pre_sys_usage);
  double share = cpu / sys * s.ncpu * 100.0;
  if (s.ncpu <= 0 || !(share <= 100.0 * s.ncpu)) return -1;  // not a measurement
  return share;
}

namespace {

void child_log(const char *message) { printf("[docker-child] %s\n", message); }

// How long a stream that could not be opened, or that ended, waits before
// it is opened again.
constexpr long long kRetryMs = 5000;

// One followed container.
struct followed {
  vorn_docker_stream stream;
  docker_stats_t record{};
  long long retry_at = 0;
};

// Opens the streams of the containers not followed yet (the table may have
// grown) and of those whose retry is due, all within one probe's wait.
void open_streams(vorn_docker_t *t, unsigned n, followed *streams) {
  long long now = vorn_now_ms();
  vorn_deadline opening = vorn_deadline::in_ms(vorn_probe_wait_ms()).cut_by(&stop);
  for (unsigned i = 0; i < n && !opening.passed() && !opening.cut(); i++) {
    followed &f = streams[i];
    if (f.stream.is_open() || now < f.retry_at || t->containers[i].gone) continue;
    vorn_copy(f.record.name, std::string_view(t->containers[i].name, strnlen(t->containers[i].name, 99)));
    if (!f.stream.open(t->sock_path, f.record.name, opening)) f.retry_at = now + kRetryMs;
  }
}

// Turns one statistics message into the entry's CPU usage.
void take_message(char *line, docker_stats_t &rec, vorn_docker_container_t &entry) {
  parse_response(line, &rec);
  if (!rec.ok) return;
  double share = vorn_docker_cpu_percent(rec);
  if (share >= 0) entry.cpu_usage = rec.cpu_usage_percent = share;
}

// Waits, asleep, until the table holds a container: the parent wakes the
// worker with SIGUSR1 when it adds one (the signal is blocked from before
// the fork, so none is lost); a look every 15 s covers anything else.
void wait_for_containers(vorn_docker_t *t) {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  sigprocmask(SIG_BLOCK, &wake, nullptr);
  while (!stop && t->count == 0) {
    timespec a_while{15, 0};
    sigtimedwait(&wake, nullptr, &a_while);  // a termination signal ends it too
  }
}

}  // namespace

void docker_loop() {
  vorn_docker_t *t = config.docker;
  sleep(1);
  wait_for_containers(t);
  if (!stop) {
    child_log("Started gathering stats");
    static followed streams[VORN_DOCKER_MAX_CONTAINERS];
    child_log("Started loop");
    while (!stop) {
      // Containers added later are followed too; a stream that could not be
      // opened or that ended is opened again a few seconds later.
      unsigned n = t->count < VORN_DOCKER_MAX_CONTAINERS ? t->count : VORN_DOCKER_MAX_CONTAINERS;
      open_streams(t, n, streams);
      pollfd fds[VORN_DOCKER_MAX_CONTAINERS];
      unsigned idx[VORN_DOCKER_MAX_CONTAINERS], nfds = 0;
      for (unsigned i = 0; i < n; i++) {
        if (!streams[i].stream.is_open()) continue;
        fds[nfds] = {streams[i].stream.fd(), POLLIN, 0};
        idx[nfds++] = i;
      }
      // One wait of a second for every stream (with none, a second's sleep).
      if (vorn_deadline::in_ms(1000).cut_by(&stop).poll(fds, nfds) <= 0) continue;
      for (unsigned k = 0; k < nfds; k++) {
        if (!fds[k].revents) continue;
        followed &f = streams[idx[k]];
        vorn_docker_container_t &entry = t->containers[idx[k]];
        if (!f.stream.read([&](char *line) { take_message(line, f.record, entry); }))
          f.retry_at = vorn_now_ms() + kRetryMs;
      }
    }
    child_log("Stopped loop");
    for (followed &f : streams) f.stream.close();
  }
  child_log("Freeing shm");
  vorn_docker_remove(&config.docker);
  child_log("Exiting");
}

void dockerThread() {
  // The worker never outlives the agent, however the agent ends.
  if (!vorn_worker_watch_parent(vorn_agent_pid())) return;
  sleep(1);
  // The table the parent attached before the fork is this process's too.
  if (!config.docker) {
    printf("[docker-child] no container table, key = %d\n", (int)vorn_shm_key(1));
    return;
  }
  printf("[docker-child] shmat() succeeded key = %d\n", (int)vorn_shm_key(1));
  docker_loop();
}

void vorn_docker_worker_restart() {
  if (!vorn_worker_watch_parent(vorn_agent_pid())) return;
  // Started again by the parent: the table is the parent's own attachment.
  if (!config.docker) return;
  child_log("started again");
  docker_loop();
}
