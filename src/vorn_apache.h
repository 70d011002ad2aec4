#pragma once
// Apache probe: reads the machine-readable server-status page ("?auto") and
// reports the busy and idle workers, the scoreboard states and the requests
// per second.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"

struct vorn_mycustom_data_apache {
  char host[256];
  char user[256];
  char pass[256];
  char auth64[1024];
  uint32_t port;
  int ok;
  uint64_t busyWorkers;
  uint64_t idleWorkers;
  uint64_t scWaiting;
  uint64_t scReading;
  uint64_t scKeepalive;
  uint64_t scIdlecleanup;
  uint64_t scDns;
  uint64_t scFinishing;
  uint64_t scClosing;
  uint64_t scLogging;
  uint64_t totalAccesses;  // sample: "Total Accesses"; delta: per second
};

// Reads "<id> <host> <port>", "<id> <host>:<port>", "<id> user:pass@host:port"
// or "<id> user:@host:port" into id and d's host, user, pass and port.
void apache_parse_conf(const char *conf, char (&id)[256], vorn_mycustom_data_apache &d);

// Whether the probe can use a configuration text; false with what is wrong
// in why.
bool apache_check(const char *text, std::string &why);

// Fills the figures from the status page's body, every figure the page lacks
// 0: 1 when it is a status page (it has a "BusyWorkers:" line), else 0.
int apache_parse_res(std::string_view page, vorn_mycustom_data_apache &d);

// The request for the status page ("/server-status/?auto" when slashed).
std::string apache_request(const vorn_mycustom_data_apache &d, bool slashed);

int32_t apache_init(vorn_mycustom_counter *cnt);
int32_t apache_update(vorn_mycustom_counter *cnt);
int32_t apache_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t apache_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t apache_dump(vorn_mycustom_counter *cnt);
int32_t apache_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops apache_ops;
