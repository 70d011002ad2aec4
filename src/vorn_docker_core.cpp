#include "vorn_docker_core.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bson.h"
#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_docker_client.h"
#include "vorn_json.h"
#include "vorn_phase.h"
#include "vorn_probe.h"
#include "vorn_process.h"
#include "vorn_shm.h"
#include "vorn_text.h"

namespace {

key_t table_key() { return vorn_shm_key(1); }

// Id of the table segment this process attached (or inherited), -1 none.
int table_id = -1;

// The toolkit's resolution of "[name]" hosts.
const char *resolve_in_agent_table(const char *name) {
  return config.docker ? vorn_docker_resolve(config.docker, name) : nullptr;
}

// The wait of one inspect, or of a refresh of the whole table: the probe's
// wait; a stop ends it at once.
vorn_deadline inspect_wait() { return vorn_deadline::in_ms(vorn_probe_wait_ms()).cut_by(&stop); }

}  // namespace

const char *vorn_docker_state_text(int32_t state) {
  static const char *const texts[] = {"running", "paused", "restarting", "oomkilled", "dead", "exited"};
  return state >= 0 && state <= 5 ? texts[state] : "exited";
}

namespace {
// Attaches the table's segment (key IPC_PRIVATE: one of this process's own).
int attach_table(vorn_docker_t **docker, key_t key) {
  if (*docker) {
    shmdt(*docker);
    *docker = nullptr;
  }
  bool replaced = false;
  int id = key == IPC_PRIVATE ? shmget(IPC_PRIVATE, sizeof(vorn_docker_t), IPC_CREAT | 0600)
                              : vorn_shm_get(key, sizeof(vorn_docker_t), &replaced);
  if (replaced) printf("[docker] Replaced a segment with key %d that was not the agent's own (owner, mode or size)\n", (int)key);
  if (id < 0) {
    perror("shmget");
    return 0;
  }
  void *p = shmat(id, nullptr, 0);
  if (p == (void *)-1) {
    perror("shmget");
    return 0;
  }
  if (config.debug) printf("shmget() succeeded key = %d\n", (int)key);
  table_id = id;
  vorn_probe_set_container_resolver(resolve_in_agent_table);
  auto *t = static_cast<vorn_docker_t *>(p);
  t->count = 0;
  vorn_copy(t->sock_path, "/var/run/docker.sock");
  *docker = t;
  return 1;
}
}  // namespace

int docker_init(vorn_docker_t **docker) { return attach_table(docker, table_key()); }

int vorn_docker_setup(vorn_docker_t **docker, const char *sock_path) {
  if (!docker_init(docker)) return 0;
  vorn_docker_set_sock(*docker, sock_path);
  return 1;
}

int vorn_docker_setup_private(vorn_docker_t **docker, const char *sock_path) {
  if (!attach_table(docker, IPC_PRIVATE)) return 0;
  vorn_docker_seal();  // gone with this process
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

namespace {

int inspect(vorn_docker_t *docker, const char *name, const vorn_deadline &deadline) {
  if (!docker) return -1;
  char path[320];
  snprintf(path, sizeof path, "/containers/%s/json", name);
  vorn_docker_doc answer;
  vorn_docker_result r = vorn_docker_get(docker->sock_path, path, deadline, answer);
  if (r == vorn_docker_result::gone) {
    // No such container (mistyped, or removed): no entry, or the entry goes
    // from the report.
    int i = vorn_docker_find_container(docker, name);
    if (i >= 0) docker->containers[i].gone = 1;
    if (config.debug) printf("[docker] No such container '%s'\n", name);
    return -1;
  }
  if (r != vorn_docker_result::ok) return -1;
  const nx_json *tree = answer.root();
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

}  // namespace

int vorn_docker_update_info(vorn_docker_t *docker, const char *name) { return inspect(docker, name, inspect_wait()); }

char *vorn_docker_resolve(vorn_docker_t *docker, const char *c_name) {
  int i = vorn_docker_update_info(docker, c_name);
  if (i < 0) return nullptr;
  vorn_docker_container_t &c = docker->containers[i];
  // A paused or restarting container is "Running" too, but cannot answer.
  return c.running && c.state == VORN_DOCKER_CONT_STATE_RUNNING && c.ip[0] ? c.ip : nullptr;
}

void vorn_docker_update(vorn_docker_t *docker) {
  if (!docker) return;
  // One deadline for the whole walk: once it has passed (a silent engine),
  // or the agent stops, the walk ends.
  vorn_deadline deadline = inspect_wait();
  for (unsigned i = 0; i < docker->count && i < VORN_DOCKER_MAX_CONTAINERS; i++) {
    if (deadline.cut() || deadline.passed()) break;
    char name[256];
    vorn_copy(name, std::string_view(docker->containers[i].name, strnlen(docker->containers[i].name, 255)));
    inspect(docker, name, deadline);
  }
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
