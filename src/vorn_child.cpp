#include "vorn_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vorn_clock.h"
#include "vorn_file.h"

const char *vorn_child_strerror(vorn_child_status s) {
  switch (s) {
    case vorn_child_status::ok: return "ok";
    case vorn_child_status::no_process: return "cannot start the poll's process";
    case vorn_child_status::timeout: return "no answer in time";
    case vorn_child_status::died: return "the poll's process ended without an answer";
  }
  return "?";
}

namespace {

void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

// The child's copy of out is its own: it is filled there and written back.
// The pipe stays open through the clean-up, so the parent's deadline bounds
// that too.
[[noreturn]] void run_child(int fd, void *out, size_t size, void (*work)(void *, void *), void (*after)(void *),
                            void *ctx) {
  // The agent's own handlers stay with the agent: here a signal ends the
  // child, and a write to a parent that stopped listening too.
  for (int sig : {SIGTERM, SIGINT, SIGABRT, SIGPIPE}) signal(sig, SIG_DFL);
  work(ctx, out);
  write_all(fd, static_cast<const char *>(out), size);
  if (after) after(ctx);
  _exit(0);
}

}  // namespace

vorn_child_status vorn_run_in_child(void *out, size_t size, long long wait_ms, void (*work)(void *, void *),
                                    void (*after)(void *), void *ctx) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return vorn_child_status::no_process;
  vorn_fd rd(p[0]), wr(p[1]);
  vorn_deadline deadline = vorn_deadline::in_ms(wait_ms);
  pid_t pid = fork();
  if (pid < 0) return vorn_child_status::no_process;
  if (pid == 0) {
    rd.reset();
    run_child(wr.release(), out, size, work, after, ctx);
  }
  wr.reset();

  // Read the record, then wait for the end of the pipe (the child's exit),
  // both within the deadline. Bytes beyond the record make it no record.
  std::string got;
  got.reserve(size + 1);
  bool timed_out = false;
  for (;;) {
    int r = deadline.wait(rd.get(), POLLIN);
    if (r == 0) timed_out = true;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (got.size() <= size) got.append(buf, (size_t)n < size + 1 - got.size() ? (size_t)n : size + 1 - got.size());
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got.size() == size) {
    memcpy(out, got.data(), size);
    return vorn_child_status::ok;
  }
  return timed_out ? vorn_child_status::timeout : vorn_child_status::died;
}
