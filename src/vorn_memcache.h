#pragma once
// Memcached probe: one server per configuration line, sampled with "stats"
// over TCP or a UNIX stream socket.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"

struct vorn_mycustom_data_memcache {
  char ip[256];
  char socket[256];
  int port;
  int ok;
  int in_docker;
  char docker_container_name[128];
  uint64_t get;
  uint64_t set;
  uint64_t misses;
  uint64_t hits;
  uint64_t evictions;
  uint64_t connections;
  uint64_t read;
  uint64_t write;
  uint64_t bytes;
  uint64_t max_bytes;
};

// "<ip>:<port>", "<ip>:<socket path>" or "[container]:<port>"; id, ip and
// socket are 256-byte fields, the container name 128. Always 1.
int memcache_parse_conf(const char *conf, char *id, char *ip, int *port, char *socket, int *in_docker,
                        char *docker_container_name);
// Whether the probe can use a configuration text; false with what is wrong
// in why.
bool memcache_check(const char *text, std::string &why);
// Figures from the "STAT <name> <value>" lines of a stats reply; statistics
// the text lacks keep their values.
void memcache_parse_stats(std::string_view text, vorn_mycustom_data_memcache &d);

int32_t memcache_init1(vorn_mycustom_counter *c);
int32_t memcache_update(vorn_mycustom_counter *c);
int32_t memcache_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration);
int32_t memcache_tobson(vorn_mycustom_counter *c, bson *b);
int32_t memcache_dump(vorn_mycustom_counter *c);
int32_t memcache_free(vorn_mycustom_counter *c);

extern const vorn_counter_ops memcache_ops;
