#include "vorn_main.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_customs_core.h"
#include "vorn_docker_core.h"
#include "vorn_file.h"
#include "vorn_mysql.h"
#include "vorn_networking.h"
#include "vorn_postgre.h"
#include "vorn_process.h"
#include "vorn_version.h"

static volatile sig_atomic_t child_ended = 0;

// The parent's worker (custom or Docker) and what it runs: the parent
// notices its end and starts it again.
static pid_t worker_pid = 0;
static void (*worker_body)() = nullptr;
// Set in the Docker layout: the worker sleeps until the table has an entry.
static bool docker_layout = false;

static void on_child(int) { child_ended = 1; }

static void set_worker(pid_t pid) {
  worker_pid = pid;
  vorn_set_docker_worker(docker_layout ? pid : 0);
}

// Starts the worker body in a new process; its pid, or -1.
static pid_t start_worker() {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    // The main loop holds its own signals back while it tests its flags;
    // the worker takes them as they come.
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGTERM, SIGINT, SIGABRT, SIGHUP, SIGCHLD}) sigaddset(&held, sig);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    worker_body();
    fflush(stdout);
    _exit(0);
  }
  return pid;
}

// Reaps ended processes; an ended worker is said and started again (at most
// once every ten seconds, so a worker that cannot start does not spin).
static void watch_worker() {
  if (!child_ended) return;
  child_ended = 0;
  int status;
  pid_t pid;
  while (worker_pid > 0 && (pid = waitpid(worker_pid, &status, WNOHANG)) > 0) {
    if (WIFSIGNALED(status))
      printf("worker %d ended by signal %d\n", (int)pid, WTERMSIG(status));
    else
      printf("worker %d ended with status %d\n", (int)pid, WEXITSTATUS(status));
    set_worker(0);
    vorn_worker_ended();
  }
  static long long last_start_ms = 0;
  if (worker_pid == 0 && worker_body && !stop) {
    long long now = vorn_now_ms();
    if (last_start_ms != 0 && now - last_start_ms < 10000) {
      child_ended = 1;  // try again on a later turn
      return;
    }
    last_start_ms = now;
    pid_t pid = start_worker();
    set_worker(pid > 0 ? pid : 0);
    if (pid > 0) printf("worker restarted, pid = %d\n", (int)pid);
  }
}

// The wall clock, to the nanosecond (time() may lag a tick behind it).
static timespec wall_now() {
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// Sleeps until the given wall-clock second begins, or a signal comes; the
// signals the loop tests are let in only during the sleep (mask), so one
// that comes just before it is never left waiting for the next cycle. The
// sleep is relative, so a clock set back never stretches it.
static void sleep_until(time_t second, const sigset_t &mask) {
  timespec now = wall_now();
  long long ns = ((long long)second - now.tv_sec) * 1000000000LL - now.tv_nsec;
  if (ns <= 0) return;
  timespec d{(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  ppoll(nullptr, 0, &d, &mask);
}

int vorn_pid_lock(const char *path, char *holder, size_t cap) {
  if (cap) holder[0] = '\0';
  // Not truncated before the lock is ours: the file may name a live agent.
  vorn_fd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return -1;
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return -1;
    if (cap) {
      ssize_t n = pread(fd.get(), holder, cap - 1, 0);
      holder[n > 0 ? n : 0] = '\0';
    }
    return -2;
  }
  // Nobody holds the lock: whatever the file says is stale.
  char text[32];
  int len = snprintf(text, sizeof text, "%u", (unsigned)getpid());
  if (ftruncate(fd.get(), 0) != 0 || pwrite(fd.get(), text, (size_t)len, 0) != len) return -1;
  return fd.release();
}

// Held (with its lock) from pid_create to pid_remove.
static int pid_fd = -1;

int pid_create() {
  char holder[32];
  int fd = vorn_pid_lock(VORN_PID_FILE, holder, sizeof holder);
  if (fd == -2) {
    printf("ERROR: vorn is already running (pid %s, %s is locked)\n", holder, VORN_PID_FILE);
    return -1;
  }
  if (fd < 0) {
    fprintf(stderr, "ERROR: can't write pid file %s: %s\n", VORN_PID_FILE, strerror(errno));
    return -1;
  }
  pid_fd = fd;
  return 0;
}

void pid_remove() {
  // Only the agent that holds the lock removes the file.
  if (pid_fd < 0) return;
  unlink(VORN_PID_FILE);
  close(pid_fd);
  pid_fd = -1;
}

void vorn_format_banner(char *buf, size_t cap, const struct tm &t, const char *zone) {
  snprintf(buf, cap, "[%d-%02d-%02d %02d:%02d:%02d %s] vorn v%s started\n", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, zone, VORN_VERSION);
}

static void print_banner() {
  tzset();
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char line[128];
  vorn_format_banner(line, sizeof line, t, tzname[0]);
  fputs(line, stdout);
}

int main_loop() {
  if (config.debug) printf("Starting main loop\n");
  uint64_t iteration = 0;
  time_t last = -1;
  // The loop's own signals wait while it tests its flags.
  sigset_t loop_signals, open_mask;
  sigemptyset(&loop_signals);
  for (int sig : {SIGTERM, SIGINT, SIGABRT, SIGHUP, SIGCHLD}) sigaddset(&loop_signals, sig);
  sigprocmask(SIG_BLOCK, &loop_signals, &open_mask);
  while (!stop) {
    if (vorn_hangup) {
      vorn_hangup = 0;
      printf("SIGHUP ignored: the configuration is read only at start\n");
    }
    watch_worker();
    time_t now = wall_now().tv_sec;
    time_t ts = now - 2;
    if (ts == last || !vorn_is_cycle_time(ts, config.interval, config.randomsecond)) {
      // Asleep until the next cycle's second: no idle wake-ups between
      // cycles, and a signal ends the sleep at once.
      sleep_until(now + vorn_seconds_to_cycle(ts, config.interval, config.randomsecond), open_mask);
      continue;
    }
    last = ts;
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    if (config.debug) printf("Main loop iteration at %ld\n", (long)ts);
    if (ts % 60 == 0) reinitCounters(ts);
    updateCounters();
    deltaCounters(iteration);
    stats.custom_errors = countCustomErrors(stats);
    if (config.debug) dumpCounters();
    if (iteration == 0) {
      iteration = 1;  // the first cycle only primes the counters
    } else {
      send_data();
      iteration = vorn_next_iteration(iteration);
    }
    sigprocmask(SIG_BLOCK, &loop_signals, nullptr);
  }
  sigprocmask(SIG_SETMASK, &open_mask, nullptr);
  if (config.debug) printf("Exiting main loop\n");
  return 0;
}

static void close_library(void *&handle) {
  if (handle) dlclose(handle);
  handle = nullptr;
}

void parentThread(pid_t pid) {
  if (config.mysql_on) {
    printf("Mysql is on\n");
    if (init_mysql_lib()) {
      printf("Mysql found and loaded = %s\n", config.mysql_lib);
    } else {
      printf("ERROR loading mysql = %s\n", config.mysql_lib);
      if (config.mysql_handle) {
        printf("Closing libmysql\n");
        close_library(config.mysql_handle);
      }
    }
  }
  if (config.postgre_on) {
    printf("Postrgre is on\n");
    if (init_postgre_lib()) {
      printf("Postgre found and loaded = %s\n", config.postgre_lib);
    } else {
      printf("Error loading postgre = %s\n", config.postgre_lib);
      if (config.postgre_handle) {
        printf("Closing libpostgre\n");
        close_library(config.postgre_handle);
      }
    }
  }
  setCoreCounters();
  initCounters(time(nullptr));

  main_loop();

  freeCounters();
  // A worker started again by the parent is the one to signal.
  if (pid != 0 && worker_pid > 0) pid = worker_pid;
  if (pid != 0) {
    printf("Killing child...\n");
    kill(pid, SIGTERM);
  }
  if (config.mysql_handle) {
    printf("Closing libmysql\n");
    vorn_mysql_lib_close();
  }
  if (config.postgre_handle) {
    printf("Closing libpq\n");
    close_library(config.postgre_handle);
  }
  vorn_docker_release(config.docker);
  // Whatever a worker left (one killed never removes its segments).
  vorn_docker_remove(&config.docker);
  clear_shm();
  vorn_config_release();
  if (config.debug) printf("removing pid\n");
  pid_remove();
}

// Both processes hold the segments from the fork on: marked for removal
// now, the kernel frees them when the last holder ends, even after a crash.
static void seal_segments() {
  vorn_docker_seal();
  vorn_customs_seal();
}

int vorn_main(int argc, char **argv) {
  // Reports and debug lines go out line by line, also into a pipe or a log;
  // a reader of that output that went away fails the write, never the agent.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  if (getuid() != 0) {
    printf("ERROR: you must be root!\n");
    return 1;
  }
  // stats has static storage and is all zero here; clearing it again would
  // only make its untouched pages resident.
  init_config();
  parse_options(argc, argv);
  if (parse_config() != 0) {
    printf("ERROR: bad config!\n");
    return 1;
  }
  srand((unsigned)time(nullptr));
  config.randomsecond = (int32_t)((unsigned)rand() % config.interval);
  print_banner();
  if (config.showconfigonly) {
    print_config();
    return 0;
  }
  if (config.debug) print_config();
  // A second agent stops here, before it touches the segments of the one
  // that runs.
  if (pid_create() != 0) return 1;
  // The container table, once, with the key of the last id or uuid line;
  // without it the agent goes on without Docker support.
  vorn_docker_setup(&config.docker, config.docker_sock_path);
  // Custom results: attached before the fork, so the worker shares it.
  if (vorn_customs_attach() != 0) printf("ERROR: no shared memory for custom results, they are not reported\n");
  vorn_install_signal_handlers();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_child;
  sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCHLD, &sa, nullptr);
  fflush(stdout);
  vorn_set_agent_pid(getpid());

  if (stats.ncustom_counters > 0) {
    worker_body = childThread;
    pid_t pid = fork();
    if (pid < 0) {
      printf("ERROR: Can't fork\n");
      if (config.debug) printf("removing pid\n");
      pid_remove();
      vorn_docker_remove(&config.docker);
      clear_shm();
      return 1;
    }
    if (pid == 0) {
      childThread();
      return 0;
    }
    seal_segments();
    set_worker(pid);
    parentThread(pid);
    return 0;
  }
  worker_body = vorn_docker_worker_restart;
  // The worker's wake-up signal is blocked from before the fork (and stays
  // blocked in the parent, which never takes it), so none is ever lost.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  sigprocmask(SIG_BLOCK, &wake, nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    printf("Can't fork docker child\n");
    seal_segments();
    parentThread(0);
    return 0;
  }
  if (pid == 0) {
    dockerThread();
    return 0;
  }
  printf("Successfully forked docker child pid = %d\n", (int)pid);
  seal_segments();
  docker_layout = true;
  set_worker(pid);
  parentThread(0);
  return 0;
}
