#include "vorn_process.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

volatile sig_atomic_t stop = 0;
volatile sig_atomic_t vorn_hangup = 0;

namespace {
pid_t agent_pid = 0;
pid_t docker_worker = 0;
void on_hangup(int) { vorn_hangup = 1; }
}  // namespace

void on_kill(int) { stop = 1; }

void vorn_install_signal_handlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_kill;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;  // one-shot, and no SA_RESTART
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A reader of the output that went away (a restarted logger) fails the
  // write, never the agent; a hang-up is said and otherwise ignored.
  signal(SIGPIPE, SIG_IGN);
  sa.sa_handler = on_hangup;
  sa.sa_flags = SA_RESTART;  // the main loop's sleep still ends at once
  sigaction(SIGHUP, &sa, nullptr);
}

bool vorn_worker_watch_parent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that ended before the request above sends no signal: the
  // worker sees it gone by its new parent.
  return getppid() == parent;
}

pid_t vorn_agent_pid() { return agent_pid; }
void vorn_set_agent_pid(pid_t pid) { agent_pid = pid; }

void vorn_set_docker_worker(pid_t pid) { docker_worker = pid; }

void vorn_wake_docker_worker() {
  if (docker_worker > 0) kill(docker_worker, SIGUSR1);
}
