#include "vorn_docker_core.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bson.h"
#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_file.h"
#include "vorn_json.h"
#include "vorn_process.h"
#include "vorn_phase.h"
#include "vorn_shm.h"
#include "vorn_text.h"

namespace {

key_t table_key() { return vorn_shm_key(1); }

// Id of the table segment this process attached (or inherited), -1 none.
int table_id = -1;

// The refresh of the whole table shares one deadline (0: none), and a
// request that ran out of time ends the walk: a silent daemon costs one
// time-out per cycle, not one per container.
long long refresh_deadline = 0;
bool last_timed_out = false;

// Owns an inspect answer and the tree parsed from it.
struct parsed_answer {
  char *text = nullptr;
  const nx_json *tree = nullptr;
  ~parsed_answer() {
    nx_json_free(tree);
    free(text);
  }
};

int wait_seconds() { return config.counter_tcp_to > 0 ? config.counter_tcp_to : 1; }

void child_log(const char *message) { printf("[docker-child] %s\n", message); }

// Sends one request line without headers; false on failure.
bool send_request(int sock, const char *path) {
  char req[512];
  int n = snprintf(req, sizeof req, "GET %s HTTP/1.0\n\n", path);
  if (n <= 0 || n >= (int)sizeof req) return false;
  if (send(sock, req, (size_t)n, MSG_NOSIGNAL) != n) {
    perror("send");
    return false;
  }
  return true;
}

}  // namespace

const char *vorn_docker_state_text(int32_t state) {
  static const char *const texts[] = {"running", "paused", "restarting", "oomkilled", "dead", "exited"};
  return state >= 0 && state <= 5 ? texts[state] : "exited";
}

int docker_init(vorn_docker_t **docker) {
  if (*docker) {
    shmdt(*docker);
    *docker = nullptr;
  }
  bool replaced = false;
  int id = vorn_shm_get(table_key(), sizeof(vorn_docker_t), &replaced);
  if (replaced) printf("[docker] Replaced a segment with key %d that was not the agent's own (owner, mode or size)\n", (int)table_key());
  if (id < 0) {
    perror("shmget");
    return 0;
  }
  void *p = shmat(id, nullptr, 0);
  if (p == (void *)-1) {
    perror("shmget");
    return 0;
  }
  if (config.debug) printf("shmget() succeeded key = %d\n", (int)table_key());
  table_id = id;
  auto *t = static_cast<vorn_docker_t *>(p);
  t->count = 0;
  vorn_copy(t->sock_path, "/var/run/docker.sock");
  *docker = t;
  return 1;
}

int vorn_docker_setup(vorn_docker_t **docker, const char *sock_path) {
  if (!docker_init(docker)) return 0;
  vorn_docker_set_sock(*docker, sock_path);
  return 1;
}

void vorn_docker_set_sock(vorn_docker_t *docker, const char *path) {
  if (docker && path) vorn_copy(docker->sock_path, path);
}

int vorn_docker_find_container(vorn_docker_t *docker, const char *name) {
  unsigned n = docker->count < VORN_DOCKER_MAX_CONTAINERS ? docker->count : VORN_DOCKER_MAX_CONTAINERS;
  for (unsigned i = 0; i < n; i++) {
    if (strncmp(docker->containers[i].name, name, sizeof docker->containers[i].name) == 0) {
      if (config.debug) printf("[docker] Found container '%s', index=%d\n", name, (int)i);
      return (int)i;
    }
  }
  if (config.debug) printf("[docker] Not found container in internal structure '%s', adding\n", name);
  return -1;
}

int vorn_docker_add_container(vorn_docker_t *docker, const char *name) {
  if (docker->count >= VORN_DOCKER_MAX_CONTAINERS) {
    printf("[docker] Max containers number reached: %d, cannot allocate one more\n", VORN_DOCKER_MAX_CONTAINERS);
    return -1;
  }
  int i = docker->count;
  vorn_docker_container_t &c = docker->containers[i];
  memset(&c, 0, sizeof c);
  vorn_copy(c.name, name);
  c.state = VORN_DOCKER_CONT_STATE_EXITED;
  c.cpu_usage = 0.0;
  docker->count = (uint16_t)(i + 1);  // published last: the entry is whole before it counts
  if (config.debug) printf("[docker] Added container '%s', index=%d\n", name, i);
  vorn_wake_docker_worker();
  return i;
}

int vorn_docker_connect(const char *sock_path) {
  // -1 on failure: 0 is a valid descriptor (standard input).
  vorn_fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) {
    perror("socket");
    return -1;
  }
  timeval tv{wait_seconds(), 0};
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  vorn_copy(a.sun_path, sock_path);
  if (connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    perror("connect");
    return -1;
  }
  return s.release();
}

char *vorn_docker_cmd(int sock, const char *command) {
  last_timed_out = false;
  if (!send_request(sock, command)) return nullptr;
  std::string answer;
  // One budget for the whole answer: the network time-out, cut to the
  // update phase's fair share and to the refresh's deadline.
  long long wait = vorn_probe_wait_ms();
  if (wait > wait_seconds() * 1000LL) wait = wait_seconds() * 1000LL;
  long long deadline = vorn_now_ms() + wait;
  if (refresh_deadline && refresh_deadline < deadline) deadline = refresh_deadline;
  char buf[4096];
  for (;;) {
    if (stop) return nullptr;
    long long left = deadline - vorn_now_ms();
    pollfd p{sock, POLLIN, 0};
    int r = left > 0 ? poll(&p, 1, (int)left) : 0;
    if (r == 0) {
      printf("select() returned 0\n");
      last_timed_out = true;
      break;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      perror("select() failed");
      return nullptr;
    }
    ssize_t n = read(sock, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("read() failed");
      return nullptr;
    }
    if (n == 0) break;
    answer.append(buf, (size_t)n);
    if (answer.size() > VORN_DOCKER_INSPECT_CAP) {
      printf("[docker] answer to %s is over %zu bytes: ignored\n", command, VORN_DOCKER_INSPECT_CAP);
      return nullptr;
    }
  }
  return strdup(answer.c_str());
}

// Decides the state from an inspect document: a paused or restarting
// container is also "Running" for the engine, so those come first.
void vorn_docker_read_state(const nx_json *tree, vorn_docker_container_t &c) {
  c.running = json_get_bool_by_path(tree, "State.Running") == 1 ? 1 : 0;
  char status[19];
  json_get_str_by_path(tree, "State.Status", status, sizeof status);
  if (strcmp(status, "exited") == 0) c.state = VORN_DOCKER_CONT_STATE_EXITED;
  if (json_get_bool_by_path(tree, "State.Paused") == 1) {
    c.state = VORN_DOCKER_CONT_STATE_PAUSED;
  } else if (json_get_bool_by_path(tree, "State.Restarting") == 1) {
    c.state = VORN_DOCKER_CONT_STATE_RESTARTING;
  } else if (c.running) {
    c.state = VORN_DOCKER_CONT_STATE_RUNNING;
  } else {
    static const std::pair<const char *, vorn_docker_container_state_t> flags[] = {
        {"State.Dead", VORN_DOCKER_CONT_STATE_DEAD}, {"State.OOMKilled", VORN_DOCKER_CONT_STATE_OOMKILLED}};
    for (auto [flag, state] : flags) {
      if (json_get_bool_by_path(tree, flag) == 1) {
        c.state = state;
        break;
      }
    }
  }
}

int vorn_docker_update_info(vorn_docker_t *docker, const char *name) {
  if (!docker) return -1;
  vorn_fd sock(vorn_docker_connect(docker->sock_path));
  if (!sock) return -1;
  char path[320];
  snprintf(path, sizeof path, "/containers/%s/json", name);
  parsed_answer answer;
  answer.text = vorn_docker_cmd(sock.get(), path);
  sock.reset();
  if (!answer.text) return -1;
  // No such container (mistyped, or removed): no entry, or the entry goes
  // from the report.
  int code = 0;
  if (sscanf(answer.text, "HTTP/%*d.%*d %d", &code) == 1 && code == 404) {
    int i = vorn_docker_find_container(docker, name);
    if (i >= 0) docker->containers[i].gone = 1;
    if (config.debug) printf("[docker] No such container '%s'\n", name);
    return -1;
  }
  char *body = strstr(answer.text, "{\"");
  answer.tree = body ? nx_json_parse(body, nullptr) : nullptr;
  if (!answer.tree) return -1;
  const nx_json *tree = answer.tree;
  int i = vorn_docker_find_container(docker, name);
  if (i < 0) i = vorn_docker_add_container(docker, name);
  if (i < 0) return -1;
  // Only what the table needs is kept: the answer and its tree go here.
  vorn_docker_container_t &c = docker->containers[i];
  c.gone = 0;
  vorn_docker_read_state(tree, c);
  char status[19];
  json_get_str_by_path(tree, "State.Status", status, sizeof status);
  json_get_str_by_path(tree, "NetworkSettings.IPAddress", c.ip, sizeof c.ip);
  const nx_json *networks = json_get_item_by_path(tree, "NetworkSettings.Networks");
  if (!c.ip[0] && networks->type == NX_JSON_OBJECT && networks->child) {
    json_get_str_by_path(networks->child, "IPAddress", c.ip, sizeof c.ip);
    if (config.debug)
      printf("Got container [%s] IP [%s] from network [%s]\n", name, c.ip,
             networks->child->key ? networks->child->key : "");
  }
  if (config.debug)
    printf("[docker] Updated container info for '%s'\n\tindex\t%d\n\tstatus\t'%s'\n\tcpu\t%.2f%%\n", name, i, status,
           c.cpu_usage);
  return i;
}

char *vorn_docker_resolve(vorn_docker_t *docker, const char *c_name) {
  int i = vorn_docker_update_info(docker, c_name);
  if (i < 0) return nullptr;
  vorn_docker_container_t &c = docker->containers[i];
  // A paused or restarting container is "Running" too, but cannot answer.
  return c.running && c.state == VORN_DOCKER_CONT_STATE_RUNNING && c.ip[0] ? c.ip : nullptr;
}

void vorn_docker_update(vorn_docker_t *docker) {
  if (!docker) return;
  // One deadline for the whole walk; a request that timed out ends it, and
  // so does a stop.
  long long wait = vorn_probe_wait_ms();
  if (wait > wait_seconds() * 1000LL) wait = wait_seconds() * 1000LL;
  refresh_deadline = vorn_now_ms() + wait;
  for (unsigned i = 0; i < docker->count && i < VORN_DOCKER_MAX_CONTAINERS && !stop; i++) {
    char name[256];
    vorn_copy(name, std::string_view(docker->containers[i].name, strnlen(docker->containers[i].name, 255)));
    vorn_docker_update_info(docker, name);
    if (last_timed_out || vorn_now_ms() >= refresh_deadline) break;
  }
  refresh_deadline = 0;
}

void vorn_docker_release(vorn_docker_t *docker) {
  if (docker && docker->count > 0 && config.debug) printf("Freeing docker-related structures\n");
}

void vorn_docker_seal() {
  if (table_id >= 0) shmctl(table_id, IPC_RMID, nullptr);
}

void vorn_docker_remove(vorn_docker_t **docker) {
  if (!*docker) return;
  // By id, while still attached: the id cannot name anyone else's segment.
  vorn_docker_seal();
  shmdt(*docker);
  *docker = nullptr;
  table_id = -1;
}

void vorn_docker_tobson(const vorn_docker_t *docker, bson *b) {
  if (!docker || docker->count == 0) return;
  vorn_bson_append_start_object(b, "docker");
  for (unsigned i = 0; i < docker->count && i < VORN_DOCKER_MAX_CONTAINERS; i++) {
    const vorn_docker_container_t &c = docker->containers[i];
    if (c.gone) continue;
    char name[256];
    vorn_copy(name, std::string_view(c.name, strnlen(c.name, 255)));
    vorn_bson_append_start_object(b, name);
    vorn_bson_append_double(b, "cpu_usage", c.cpu_usage);
    vorn_bson_append_string(b, "state", vorn_docker_state_text(c.state));
    vorn_bson_append_finish_object(b);
  }
  vorn_bson_append_finish_object(b);
}

// ---------------------------------------------------------------------------
// Statistics worker

void parse_response(char *buf, docker_stats_t *cnt) {
  char *body = strstr(buf, "{\"");
  const nx_json *tree = body ? nx_json_parse(body, nullptr) : nullptr;
  if (!tree) {
    cnt->ok = 0;
    return;
  }
  cnt->cpu_usage = json_get_long_by_path(tree, "cpu_stats.cpu_usage.total_usage");
  cnt->sys_usage = json_get_long_by_path(tree, "cpu_stats.system_cpu_usage");
  cnt->pre_cpu_usage = json_get_long_by_path(tree, "precpu_stats.cpu_usage.total_usage");
  cnt->pre_sys_usage = json_get_long_by_path(tree, "precpu_stats.system_cpu_usage");
  cnt->ncpu = (int32_t)json_get_long_by_path(tree, "precpu_stats.online_cpus");
  cnt->ok = 1;
  nx_json_free(tree);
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

int get_fd_for_container_stats(const char *container_id) {
  vorn_fd s(vorn_docker_connect(config.docker->sock_path));
  if (!s) return -1;
  char path[320];
  snprintf(path, sizeof path, "/containers/%s/stats?stream=true", container_id);
  if (!send_request(s.get(), path)) return -1;
  return s.release();
}

namespace {

// One followed container's stream: messages come one JSON object a line.
struct stream {
  vorn_fd fd;
  std::string pending;
  long long retry_at = 0;
};

void take_messages(stream &st, docker_stats_t &rec, vorn_docker_container_t &entry) {
  size_t nl;
  while ((nl = st.pending.find('\n')) != std::string::npos) {
    std::string line = st.pending.substr(0, nl);
    st.pending.erase(0, nl + 1);
    if (line.find("{\"") == std::string::npos) continue;  // headers, blank lines
    parse_response(line.data(), &rec);
    if (!rec.ok) continue;
    double share = vorn_docker_cpu_percent(rec);
    if (share >= 0) entry.cpu_usage = rec.cpu_usage_percent = share;
  }
  if (st.pending.size() > (1u << 20)) st.pending.clear();  // no message is this long
}

}  // namespace

// Waits, asleep, until the table holds a container: the parent wakes the
// worker with SIGUSR1 when it adds one (the signal is blocked from before
// the fork, so none is lost); a look every 15 s covers anything else.
static void wait_for_containers(vorn_docker_t *t) {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR1);
  sigprocmask(SIG_BLOCK, &wake, nullptr);
  while (!stop && t->count == 0) {
    timespec a_while{15, 0};
    sigtimedwait(&wake, nullptr, &a_while);  // a termination signal ends it too
  }
}

void docker_loop() {
  vorn_docker_t *t = config.docker;
  sleep(1);
  wait_for_containers(t);
  if (!stop) {
    child_log("Started gathering stats");
    static stream streams[VORN_DOCKER_MAX_CONTAINERS];
    static docker_stats_t records[VORN_DOCKER_MAX_CONTAINERS];
    child_log("Started loop");
    while (!stop) {
      // Containers added later are followed too; a stream that could not be
      // opened or that ended is tried again a few seconds later.
      unsigned n = t->count < VORN_DOCKER_MAX_CONTAINERS ? t->count : VORN_DOCKER_MAX_CONTAINERS;
      long long now = vorn_now_ms();
      for (unsigned i = 0; i < n; i++) {
        if (streams[i].fd || now < streams[i].retry_at || t->containers[i].gone) continue;
        vorn_copy(records[i].name, std::string_view(t->containers[i].name, strnlen(t->containers[i].name, 99)));
        streams[i].fd.reset(get_fd_for_container_stats(records[i].name));
        streams[i].pending.clear();
        if (!streams[i].fd) streams[i].retry_at = now + 5000;
      }
      pollfd fds[VORN_DOCKER_MAX_CONTAINERS];
      int idx[VORN_DOCKER_MAX_CONTAINERS], nfds = 0;
      for (unsigned i = 0; i < n; i++) {
        if (!streams[i].fd) continue;
        fds[nfds] = {streams[i].fd.get(), POLLIN, 0};
        idx[nfds++] = (int)i;
      }
      if (nfds == 0) {
        sleep(1);
        continue;
      }
      if (poll(fds, (nfds_t)nfds, 1000) <= 0) continue;
      for (int k = 0; k < nfds; k++) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int i = idx[k];
        char buf[10000];
        ssize_t r = read(streams[i].fd.get(), buf, sizeof buf - 1);
        if (r <= 0) {
          streams[i].fd.reset();
          streams[i].retry_at = vorn_now_ms() + 5000;
          continue;
        }
        streams[i].pending.append(buf, (size_t)r);
        take_messages(streams[i], records[i], t->containers[i]);
      }
    }
    child_log("Stopped loop");
    for (stream &s : streams) s.fd.reset();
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
    printf("[docker-child] no container table, key = %d\n", (int)table_key());
    return;
  }
  printf("[docker-child] shmat() succeeded key = %d\n", (int)table_key());
  docker_loop();
}

void vorn_docker_worker_restart() {
  if (!vorn_worker_watch_parent(vorn_agent_pid())) return;
  // Started again by the parent: the table is the parent's own attachment.
  if (!config.docker) return;
  child_log("started again");
  docker_loop();
}
