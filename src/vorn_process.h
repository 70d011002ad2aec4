#pragma once
// What every process of the agent shares about processes: the stop flag its
// signals set, the handlers, the agent's pid as the workers know it, and the
// wake-up of an idle Docker worker.

#include <signal.h>
#include <sys/types.h>

extern volatile sig_atomic_t stop;

void on_kill(int signum);
// One-shot handlers for SIGTERM, SIGABRT and SIGINT: the first delivery sets
// stop, a second one ends the process at once. SIGPIPE is ignored.
void vorn_install_signal_handlers();
// SIGHUP sets this flag (the main loop says it is ignored).
extern volatile sig_atomic_t vorn_hangup;

// Asks for SIGTERM when the parent ends; false when the parent (given by
// its pid) is already gone, so the worker can end at once.
bool vorn_worker_watch_parent(pid_t parent);
// The parent's pid, as the workers learn it before the fork.
pid_t vorn_agent_pid();
void vorn_set_agent_pid(pid_t pid);

// The Docker worker that sleeps until the table has a container (0: none).
void vorn_set_docker_worker(pid_t pid);
// Tells an idle Docker worker that the table has a container now.
void vorn_wake_docker_worker();
