/*
 * Runs shell commands whose standard output and standard error are read through two pipes, and
 * reaps them. vorn_popen forks a child that keeps only descriptors 0 to 2. The handle it returns
 * must go to vorn_pclose, which closes both streams, waits and frees it.
 */
#include "vorn_popen.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

void vorn_close_from(int lowfd) {
  // An upper bound of ~0U makes close_range close everything from lowfd up.
  if (close_range((unsigned)lowfd, ~0U, 0) == 0) return;
  // Without close_range: every descriptor the limit allows.
  struct rlimit rl;
  // The soft limit bounds the loop, and 65536 is used when the limit is unlimited or cannot be
  // read.
  long top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? (long)rl.rlim_cur : 65536;
  for (long fd = lowfd; fd < top; fd++) close((int)fd);
}

vorn_proc_outs *vorn_popen(const char *command) {
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the executed shell; dup2 gives descriptors 1 and 2 copies
  // without that flag, so only they reach it.
  if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return nullptr;
  }
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
  };
  auto *p = static_cast<vorn_proc_outs *>(calloc(1, sizeof(vorn_proc_outs)));
  if (!p) {
    close_all();
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    free(p);
    close_all();
    return nullptr;
  }
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The command gets standard input, output and error, nothing else the
    // agent had open.
    vorn_close_from(3);
    execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
    _exit(127);
  }
  // The parent closes the write ends, so a read sees end of file once the command exits.
  close(out[1]);
  close(err[1]);
  p->pid = pid;
  p->out = fdopen(out[0], "r");
  p->err = fdopen(err[0], "r");
  if (!p->out || !p->err) {
    if (p->out) fclose(p->out); else close(out[0]);
    if (p->err) fclose(p->err); else close(err[0]);
    // The command is killed and reaped so that no child is left behind when a stream cannot be
    // made.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    free(p);
    return nullptr;
  }
  return p;
}

int vorn_pclose(vorn_proc_outs *p) {
  if (!p) return -1;
  // The read ends close before the wait, so a command still writing gets a broken pipe instead of
  // blocking on a full pipe.
  fclose(p->out);
  fclose(p->err);
  int status = -1;
  // Retries a wait cut short by a signal; any other failure leaves status at -1.
  while (waitpid(p->pid, &status, 0) < 0 && errno == EINTR) {
  }
  free(p);
  return status;
}
