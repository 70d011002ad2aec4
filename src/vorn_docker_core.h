#pragma once
// The container table in shared memory, the resolution of a container's
// name to its address for the probes (an inspect request to the engine,
// see vorn_docker_client.h), and the table's element of the report. The
// worker that follows each container's CPU statistics is
// vorn_docker_worker.h.
//
// The segment holds plain data only: names, addresses, states, CPU usage
// and the socket path. The parsed inspect documents stay in the parent's
// own memory. Each field has one writer: the parent writes everything but
// cpu_usage, the worker writes cpu_usage.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "mycustom.h"
#include "nxjson.h"

enum vorn_docker_container_state_t : int32_t {
  VORN_DOCKER_CONT_STATE_RUNNING = 0,
  VORN_DOCKER_CONT_STATE_PAUSED = 1,
  VORN_DOCKER_CONT_STATE_RESTARTING = 2,
  VORN_DOCKER_CONT_STATE_OOMKILLED = 3,
  VORN_DOCKER_CONT_STATE_DEAD = 4,
  VORN_DOCKER_CONT_STATE_EXITED = 5,
};

constexpr int VORN_DOCKER_MAX_CONTAINERS = 100;

struct vorn_docker_container_t {
  char name[256];
  char ip[16];
  int32_t running;
  vorn_docker_container_state_t state;
  int32_t gone;  // the engine has no such container (any more): not reported
  double cpu_usage;
};

struct vorn_docker_t {
  uint16_t count;
  uint16_t rnd;
  char sock_path[108];
  vorn_docker_container_t containers[VORN_DOCKER_MAX_CONTAINERS];
};

static_assert(std::is_trivially_copyable_v<vorn_docker_t>);

const char *vorn_docker_state_text(int32_t state);

// Creates (or opens) the segment with key shm_key + 1, mode 0600, and
// attaches it; 0 (docker left null) when that fails. From then on the
// toolkit's "[name]" hosts resolve through config.docker.
int docker_init(vorn_docker_t **docker);
// The agent's table, set up once after the configuration is read: the
// segment with the final key, and the configured socket path (null: the
// default) stored in it. 0 when the segment cannot be had.
int vorn_docker_setup(vorn_docker_t **docker, const char *sock_path);
// A table of this process alone (vorn --test beside a running agent): the
// running agent's segment is never touched.
int vorn_docker_setup_private(vorn_docker_t **docker, const char *sock_path);
// Stores a socket path in the table (cut to its field).
void vorn_docker_set_sock(vorn_docker_t *docker, const char *path);
int vorn_docker_find_container(vorn_docker_t *docker, const char *container_name);
int vorn_docker_add_container(vorn_docker_t *docker, const char *container_name);
// Inspects a container, within the probe's wait: the index of its entry
// (added when new), or -1 when the engine has no such container (an entry
// of it is marked gone) or did not answer.
int vorn_docker_update_info(vorn_docker_t *docker, const char *container_name);
// running and state of an entry from its inspect document.
void vorn_docker_read_state(const nx_json *tree, vorn_docker_container_t &c);
// The IPv4 text of a running container (in its entry), or null.
char *vorn_docker_resolve(vorn_docker_t *docker, const char *c_name);
// Inspects every entry, in index order, within one probe's wait: a silent
// engine costs one time-out per refresh, not one per container.
void vorn_docker_update(vorn_docker_t *docker);
// The parent's parsed inspect documents, released at shutdown.
void vorn_docker_release(vorn_docker_t *docker);
// Once both processes hold the table (after the fork): marks it for
// removal, so the kernel frees it when the last of them ends, however it
// ends.
void vorn_docker_seal();
// Removes the table segment and detaches it.
void vorn_docker_remove(vorn_docker_t **docker);
// The report's "docker" document, when the table holds containers.
void vorn_docker_tobson(const vorn_docker_t *docker, bson *b);
