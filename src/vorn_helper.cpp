#include "vorn_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vorn_file.h"
#include "vorn_phase.h"
#include "vorn_process.h"
#include "vorn_text.h"

// ---------------------------------------------------------------------------
// The polls the helpers run

namespace {
vorn_helper_op_entry *ops_head = nullptr;  // set before any constructor runs

// The index of a registered poll: what a request names it by.
uint32_t op_index(const vorn_helper_op &op) {
  uint32_t i = 0;
  for (const vorn_helper_op_entry *e = ops_head; e; e = e->next, i++)
    if (e->op == &op) return i;
  return UINT32_MAX;
}

const vorn_helper_op *op_at(uint32_t index) {
  const vorn_helper_op_entry *e = ops_head;
  for (uint32_t i = 0; e && i < index; i++) e = e->next;
  return e ? e->op : nullptr;
}
}  // namespace

vorn_helper_op_entry::vorn_helper_op_entry(const vorn_helper_op &o) : op(&o), next(ops_head) { ops_head = this; }

// ---------------------------------------------------------------------------
// Messages: one request, one reply, each one datagram of a SOCK_SEQPACKET
// pair; plain records, the job last and only as long as it is.

namespace {

struct request {
  uint64_t sequence;
  uint64_t key;  // names the counter; never used as an address
  uint32_t op;
  uint32_t wait_ms;
  unsigned char job[VORN_HELPER_JOB_MAX];
};

struct reply {
  uint64_t sequence;
  int32_t ok;
  char why[256];  // the reporter keeps 199 bytes of a reason
  unsigned char job[VORN_HELPER_JOB_MAX];
};

constexpr size_t kRequestHead = offsetof(request, job);
constexpr size_t kReplyHead = offsetof(reply, job);

// The helper's own time: a fifth less than the agent waits.
long long helper_wait_ms(uint32_t wait_ms) { return wait_ms - wait_ms / 5; }

// ---------------------------------------------------------------------------
// The agent's side

struct helper {
  pid_t pid = 0;
  vorn_fd link;
  uint64_t sequence = 0;
};

helper helpers[VORN_LIBRARIES];
std::vector<pid_t> killed;  // killed helpers the kernel has not let go of yet

void reap_killed() {
  std::erase_if(killed, [](pid_t p) {
    pid_t r = waitpid(p, nullptr, WNOHANG);
    return r == p || (r < 0 && errno == ECHILD);
  });
}

// Kills a helper that did not answer; a helper the kernel has not let go of
// yet is reaped later, so it never holds up the agent.
void kill_helper(helper &h) {
  h.link.reset();
  if (h.pid > 0) {
    kill(h.pid, SIGKILL);
    if (waitpid(h.pid, nullptr, WNOHANG) != h.pid) killed.push_back(h.pid);
  }
  h.pid = 0;
}

[[noreturn]] void helper_main(int link, vorn_library library, pid_t agent);

bool start_helper(helper &h, vorn_library library) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  pid_t agent = getpid();
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    helper_main(sv[1], library, agent);
  }
  close(sv[1]);
  h.link.reset(sv[0]);
  h.pid = pid;
  return true;
}

}  // namespace

bool vorn_helper_poll(const vorn_helper_op &op, const void *key, void *job, size_t size, std::string &why) {
  uint32_t index = op_index(op);
  if (index == UINT32_MAX || size != op.job_size || size > VORN_HELPER_JOB_MAX) {
    why = std::string("the poll '") + op.name + "' is not one a library helper runs";
    return false;
  }
  reap_killed();
  long long wait = vorn_probe_wait_ms();
  // The agent's stop ends the wait at once.
  vorn_deadline deadline = vorn_deadline::in_ms(wait).cut_by(&stop);
  helper &h = helpers[(unsigned)op.library];

  static request req;
  req.sequence = ++h.sequence;
  req.key = (uint64_t)(uintptr_t)key;
  req.op = index;
  req.wait_ms = (uint32_t)wait;
  memcpy(req.job, job, size);
  // A helper that ended since its last poll (a library that crashed on a
  // peer's reply) is replaced once.
  for (int attempt = 0;; attempt++) {
    if (!h.link && !start_helper(h, op.library)) {
      why = std::string("cannot start the library helper: ") + strerror(errno);
      return false;
    }
    if (send(h.link.get(), &req, kRequestHead + size, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)(kRequestHead + size))
      break;
    kill_helper(h);
    if (attempt > 0) {
      why = std::string("cannot reach the library helper: ") + strerror(errno);
      return false;
    }
  }

  static reply rep;
  for (;;) {
    int ready = deadline.wait(h.link.get(), POLLIN);
    if (ready <= 0) {
      kill_helper(h);
      char text[96];
      if (deadline.cut())
        vorn_copy(text, "the agent is stopping");
      else
        snprintf(text, sizeof text, "no answer within %lld ms; the helper was replaced", wait);
      why = text;
      return false;
    }
    ssize_t n = recv(h.link.get(), &rep, sizeof rep, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      kill_helper(h);
      why = "the library helper ended without an answer";
      return false;
    }
    // An answer to an earlier poll, or none: not this poll's.
    if ((size_t)n != kReplyHead + size || rep.sequence != req.sequence) continue;
    memcpy(job, rep.job, size);
    if (!rep.ok) {
      rep.why[sizeof rep.why - 1] = '\0';
      why = rep.why;
    }
    return rep.ok != 0;
  }
}

namespace {

int pidfd_of(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

// Waits until the process has ended (reaping it) or the deadline passed.
bool reap_by(pid_t pid, const vorn_deadline &deadline) {
  vorn_fd ended(pidfd_of(pid));
  if (ended) deadline.wait(ended.get(), POLLIN);
  pid_t r = waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

void vorn_helpers_stop() {
  // Told by the end of their link, helpers close their connections and end.
  for (helper &h : helpers) h.link.reset();
  vorn_deadline grace = vorn_deadline::in_ms(500);
  for (helper &h : helpers) {
    if (h.pid > 0 && !reap_by(h.pid, grace)) killed.push_back(h.pid);
    h.pid = 0;
  }
  for (pid_t p : killed) kill(p, SIGKILL);
  vorn_deadline last = vorn_deadline::in_ms(500);
  std::erase_if(killed, [&](pid_t p) { return reap_by(p, last); });
}

void vorn_helpers_forget() {
  for (helper &h : helpers) {
    h.link.reset();
    h.pid = 0;
  }
  killed.clear();
}

pid_t vorn_helper_pid(vorn_library library) { return helpers[(unsigned)library].pid; }

// ---------------------------------------------------------------------------
// The helper's side

namespace {

// What the counters keep here, at most this many (the least recently used
// goes first).
constexpr size_t kMaxKept = 256;

struct kept_entry {
  uint32_t op;
  uint64_t key;
  uint64_t used;
  std::unique_ptr<vorn_kept> kept;
};

vorn_kept &kept_for(std::vector<kept_entry> &table, uint32_t op, uint64_t key, uint64_t now) {
  for (kept_entry &e : table)
    if (e.op == op && e.key == key) {
      e.used = now;
      return *e.kept;
    }
  if (table.size() >= kMaxKept)
    table.erase(std::min_element(table.begin(), table.end(),
                                 [](const kept_entry &a, const kept_entry &b) { return a.used < b.used; }));
  table.push_back({op, key, now, std::make_unique<vorn_kept>()});
  return *table.back().kept;
}

[[noreturn]] void helper_main(int link, vorn_library library, pid_t agent) {
  // Ends with the agent, however the agent ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != agent) _exit(0);
  vorn_helpers_forget();  // the other helpers are the agent's
  // The agent's signal handlers stay with the agent: here a signal ends the
  // helper, and a write to a peer that went away is an error, not an end.
  for (int sig : {SIGTERM, SIGINT, SIGABRT, SIGHUP, SIGCHLD, SIGUSR1}) signal(sig, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // Nothing of the agent's stays open here (its pid file lock, its
  // sockets, its output, the other helpers' links): only the link, as
  // descriptor 3, and /dev/null as the standard streams, so what a library
  // prints (libmongoc's warning at every load) never reaches the journal.
  if (link != 3) {
    dup2(link, 3);
    link = 3;
  }
  close_range(4, ~0U, 0);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3 && null >= 0; fd++) dup2(null, fd);
  if (null > 3) close(null);

  std::vector<kept_entry> table;
  static request req;
  static reply rep;
  uint64_t served = 0;
  for (;;) {
    ssize_t n = recv(link, &req, sizeof req, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the agent stops (or is gone)
    const vorn_helper_op *op = (size_t)n >= kRequestHead ? op_at(req.op) : nullptr;
    if (!op || op->library != library || (size_t)n != kRequestHead + op->job_size) continue;
    long long wait = helper_wait_ms(req.wait_ms);
    vorn_helper_call call{vorn_deadline::in_ms(wait), wait, kept_for(table, req.op, req.key, ++served), {}};
    bool ok = op->poll(req.job, call);
    if (!ok) call.kept.drop();
    rep.sequence = req.sequence;
    rep.ok = ok ? 1 : 0;
    vorn_copy(rep.why, ok ? std::string_view() : std::string_view(call.why));
    memcpy(rep.job, req.job, op->job_size);
    if (send(link, &rep, kReplyHead + op->job_size, MSG_NOSIGNAL) < 0) break;
  }
  // Connections closed as a client closes them, then what the libraries
  // do at their end.
  table.clear();
  for (const vorn_helper_op_entry *e = ops_head; e; e = e->next)
    if (e->op->library == library && e->op->finish) e->op->finish();
  _exit(0);
}

}  // namespace
