#pragma once
// Redis probe: one server per configuration line, sampled with INFO over a
// fresh TCP connection (after AUTH when a password is set).

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"

struct vorn_mycustom_data_redis {
  char user[256];
  char pass[256];
  char name[256];
  char host[256];
  uint32_t port;
  int ok;
  int in_docker;
  char docker_container_name[128];
  char replica_role[256];
  // Figures are held in 64 bits: busy servers pass 2^32 commands.
  uint64_t master_link_status;
  uint64_t connected_slaves;
  uint64_t master_sync_in_progress;
  uint64_t master_sync_left_bytes;
  uint64_t status;
  uint64_t uptime;
  uint64_t connected_clients;
  uint64_t total_connections_received;
  uint64_t total_commands_processed;
  uint64_t keyspace_hits;
  uint64_t keyspace_misses;
  uint64_t expired_keys;
  uint64_t evicted_keys;
  uint64_t rdb_last_bgsave_status;
  uint64_t used_memory;
  uint64_t num_of_keys;
};

// "<id> <user>:<password>@<host>:<port>" (empty password: "<user>:@"); host
// may be "[container]". id, user, pass and host are 256-byte fields, the
// container name 128. conf is modified in place.
void redis_parse_conf(char *conf, char *id, char *user, char *pass, char *host, uint32_t *port, int *in_docker,
                      char *docker_container_name);
// Whether a configuration text (after "redis_") has the form the probe
// reads; false with what is wrong in why.
bool redis_check(const char *text, std::string &why);
// Figures from the text of an INFO reply (the bulk string's body); figures
// the text lacks keep their values.
void redis_parse_info(std::string_view text, vorn_mycustom_data_redis &d);

int32_t redis_init(vorn_mycustom_counter *c);
int32_t redis_update(vorn_mycustom_counter *c);
int32_t redis_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration);
int32_t redis_tobson(vorn_mycustom_counter *c, bson *b);
int32_t redis_dump(vorn_mycustom_counter *c);
int32_t redis_free(vorn_mycustom_counter *c);

extern const vorn_counter_ops redis_ops;
