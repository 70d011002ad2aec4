#pragma once
// Start-up, the parent's life and scheduling loop, signals and the pid file.

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

#define VORN_PID_FILE "/var/run/vorn.pid"

#include "vorn_process.h"

int vorn_main(int argc, char **argv);

// Takes the pid file with its lock for the agent's life; -1 (after a
// message) when another agent holds it or it cannot be written.
int pid_create();
// Removes the pid file, only when this process took it.
void pid_remove();
// Locks path (created when missing) and writes the current process id into
// it; returns the descriptor that holds the lock. -2 when another process
// holds the lock (holder gets the text of the file, the pid of that
// process), -1 with errno set on any other failure.
int vorn_pid_lock(const char *path, char *holder, size_t cap);

// "[YYYY-MM-DD hh:mm:ss ZONE] vorn v0.6.17 started\n"
void vorn_format_banner(char *buf, size_t cap, const struct tm &t, const char *zone);

void parentThread(pid_t pid);
int main_loop();
