#pragma once
// Nginx probe: reads the basic status page (stub_status) and reports the
// connection counts and the requests per second.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"

struct vorn_mycustom_data_nginx {
  char host[256];
  char user[256];
  char pass[256];
  char server[128];
  char auth64[1024];
  uint32_t port;
  char request_uri[256];
  int ok;
  int in_docker;
  char docker_container_name[128];
  double all;  // sample: the requests total; delta: per second
  uint64_t active;
  uint64_t reading;
  uint64_t writing;
  uint64_t keepalive;
};

// Reads "<id> [user:pass@]<host>:<port>/<path> [<server>]" (blanks may
// replace ':', '@' and '/'; "user:@" for an empty password; "[name]" as the
// host for a container) into id and d's configuration fields.
void nginx_parse_conf(const char *conf, char (&id)[256], vorn_mycustom_data_nginx &d);

// Whether the probe can use a configuration text; false with what is wrong
// in why.
bool nginx_check(const char *text, std::string &why);

// Fills the figures from the status page: 1 when it has an "Active
// connections:" line, else 0.
int nginx_parse_res(std::string_view raw, vorn_mycustom_data_nginx &d);

// The request for the status page; host_header is the server word or, when
// there is none, the address connected to.
std::string nginx_request(const vorn_mycustom_data_nginx &d, const char *host_header);

int32_t nginx_init(vorn_mycustom_counter *cnt);
int32_t nginx_update(vorn_mycustom_counter *cnt);
int32_t nginx_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t nginx_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t nginx_dump(vorn_mycustom_counter *cnt);
int32_t nginx_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops nginx_ops;
