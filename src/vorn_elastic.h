#pragma once
// Elasticsearch probe: one node's thread-pool figures from
// "/_nodes/<node>/stats/thread_pool" and the cluster's status and shard
// counts from "/_cluster/health", two GETs in one poll.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"

struct vorn_mycustom_data_elastic {
  char host[256];  // IPv4 text, or a container name in brackets
  char user[256];  // not used
  char pass[256];  // not used
  char node_name[256];  // the node's key under "nodes" (its id), or its name
  uint32_t port;
  int ok;
  int in_docker;
  char docker_container_name[128];
  uint64_t node_queue_size;   // "queue" summed over the node's thread pools
  uint64_t node_active_size;  // "active" summed likewise
  uint64_t threads_search_active;
  uint64_t threads_search_queue;
  int status;  // 3 green, 2 yellow, 1 red; 0 when the reply tells none of them
  uint64_t relocating_shards;
  uint64_t initializing_shards;
  uint64_t unassigned_shards;
};

// Reads "<id> <host>:<port> <node>" ("[name]" for a container's host).
// Returns 1 when every part was there.
int elastic_parse_conf(std::string_view cfg, char (&id)[256], vorn_mycustom_data_elastic &d);
// Whether a configuration text (after "elastic ") has the form the probe
// reads; false with what is wrong in why.
bool elastic_check(const char *text, std::string &why);

std::string vorn_elastic_construct_api_request(const char *uri, const char *host, uint32_t port);

// The body of the node's thread-pool statistics, read in one walk: the
// figures of the node whose key under "nodes" (or whose "name") is the
// configured node. 0 when it is not an object, or "nodes", the node or a
// figure has the wrong type; the four figures are then 0. A node missing
// from "nodes", or pools without "queue" or "active", give 0 for the totals
// concerned and still succeed; what was missing is then said in missing.
int elastic_parse_node_items(std::string_view body, vorn_mycustom_data_elastic &d, std::string *missing = nullptr);
// The body of the cluster health. 0 when it is not an object or a shard
// count is not a count (nothing is changed then).
int elastic_parse_cluster_health(std::string_view body, vorn_mycustom_data_elastic &d);

int32_t elastic_init(vorn_mycustom_counter *cnt);
int32_t elastic_reinit(vorn_mycustom_counter *cnt);
int32_t elastic_update(vorn_mycustom_counter *cnt);
int32_t elastic_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t elastic_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t elastic_dump(vorn_mycustom_counter *cnt);
int32_t elastic_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops elastic_ops;
