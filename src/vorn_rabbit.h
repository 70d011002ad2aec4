#pragma once
// RabbitMQ probe: the node's resource figures from the management API's
// "/api/nodes" and the number of queues and their messages from
// "/api/queues", two GETs with Basic credentials in one poll.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"

struct vorn_mycustom_data_rabbit {
  char host[256];  // IPv4 text, or a container name in brackets
  char user[256];
  char pass[256];  // may be empty
  char auth64[1024];  // Base64 of "user:pass"
  uint32_t port;
  int ok;
  int in_docker;
  char docker_container_name[128];
  uint64_t fd_used;
  uint64_t fd_total;
  double fd_used_perc;
  uint64_t processors;
  uint64_t proc_total;
  uint64_t proc_used;
  double proc_used_perc;
  double disk_free_limit;  // 10^9 bytes
  double disk_free;
  double disk_left;
  double mem_limit;  // 10^6 bytes
  double mem_used;
  double mem_left;
  double mem_used_perc;
  uint64_t queues_sum_len;
  uint64_t queues_count;
  int running;  // 1, 0, or -1 when the node does not say
  int queues_ok;  // 1 when the queue figures were read in this poll
};

// Reads "<id> <user>:<password>@<host>:<port>" (a blank may stand for the
// ':' before the port; the password may be empty; "[name]" for a
// container's host). The password may hold ':' and '@': the user ends at
// the first ':', the password at the last '@'. Returns 1 when every part
// was there.
int rabbit_parse_conf(std::string_view cfg, char (&id)[256], vorn_mycustom_data_rabbit &d);
// Whether a configuration text (after "rabbit ") has the form the probe
// reads; false with what is wrong in why.
bool rabbit_check(const char *text, std::string &why);

std::string vorn_rabbit_construct_api_request(const char *uri, const char *host, uint32_t port,
                                              const char *auth64);
// The paths a poll asks for: "/api/nodes" and "/api/queues", each with only
// the columns the probe reads.
const std::string &rabbit_nodes_path();
const std::string &rabbit_queues_path();

// The body of "/api/nodes", read in one walk: the first node's figures. 0
// when it is not a list whose first element is a node object with numbers
// where numbers belong; the node figures are then 0.
int rabbit_parse_node_items(std::string_view body, vorn_mycustom_data_rabbit &d);
// The body of "/api/queues", read in one walk: the number of queues and the
// sum of their messages, and queues_ok 1. 0 when it is not a list of queue
// objects; the queue figures and queues_ok are then 0.
int rabbit_parse_queues_items(std::string_view body, vorn_mycustom_data_rabbit &d);

int32_t rabbit_init(vorn_mycustom_counter *cnt);
int32_t rabbit_reinit(vorn_mycustom_counter *cnt);
int32_t rabbit_update(vorn_mycustom_counter *cnt);
int32_t rabbit_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t rabbit_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t rabbit_dump(vorn_mycustom_counter *cnt);
int32_t rabbit_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops rabbit_ops;
