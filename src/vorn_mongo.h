#pragma once
// MongoDB probe: connections, active clients, operation counters (own and
// replicated) and WiredTiger cache page traffic as per-minute rates, and the
// replica-set role, configuration version and lag behind the primary. The
// talking to the server is the status collector's (mongo_collector/); this
// file is the counter around it.
//
//   mongodb <id> [<user>[:<password>]@]<host|[container]>[:<port>]

#include <cstdint>
#include <string>

#include "mycustom.h"

struct vorn_mycustom_data_mongo {
  char host[256];  // address text, or a container name in square brackets
  uint32_t port;   // 0: the driver's default port
  int ok;
  int in_docker;
  char docker_container_name[128];
  // Written by the status collector. Counters are totals in a sample and
  // per-minute rates in the delta record.
  uint64_t EI_HUB;  // extra_info.heap_usage_bytes
  uint64_t C_C;     // connections.current
  double BF_A;      // backgroundFlushing.average_ms
  uint64_t AC_R, AC_W;                               // globalLock.activeClients readers, writers
  uint64_t OC_I, OC_Q, OC_U, OC_D, OC_GM, OC_C;      // opcounters
  uint64_t OCR_I, OCR_Q, OCR_U, OCR_D, OCR_GM, OCR_C;  // opcountersRepl
  uint64_t repl_role;     // member state, or 3 master, 2 secondary, 0 none
  uint64_t repl_version;  // repl.setVersion
  uint64_t repl_behindPrimary;  // seconds behind the primary's last operation
  uint64_t Ca_RI;  // wiredTiger.cache "pages read into cache"
  uint64_t Ca_WF;  // wiredTiger.cache "pages written from cache"
  uint64_t CQ_R, CQ_W;  // not used
};

// Reads the counter's configuration string "<id> <url>" into its id, user,
// password and the data record's address. Returns 1, 0 when the records are
// missing.
int mongo_parse_conf(vorn_mycustom_counter *cnt);
// Whether a configuration text (after "mongodb ") has the form the probe
// reads; false with what is wrong in why.
bool mongo_check(const char *text, std::string &why);

int32_t mongo_init(vorn_mycustom_counter *cnt);
int32_t mongo_reinit(vorn_mycustom_counter *cnt);
int32_t mongo_update(vorn_mycustom_counter *cnt);
int32_t mongo_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t mongo_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t mongo_dump(vorn_mycustom_counter *cnt);
int32_t mongo_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops mongo_ops;
