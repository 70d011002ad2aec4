#pragma once
// Beanstalkd probe: one work-queue server per configuration line, sampled
// with "stats" over TCP.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"

struct vorn_mycustom_data_beanstalk {
  char ip[256];
  int port;
  int ok;
  uint64_t put;
  uint64_t cdelete;
  uint64_t jobs;
  uint64_t uptime;
  uint64_t timeout;
  uint64_t connections;
};

// "<ip>:<port>"; id and ip are 256-byte fields.
void beanstalk_parse_conf(const char *conf, char *id, char *ip, int *port);
// Whether the probe can use a configuration text; false with what is wrong
// in why.
bool beanstalk_check(const char *text, std::string &why);
// Figures from the "key: value" lines of a stats reply; keys the text lacks
// keep their values.
void beanstalk_parse_stats(std::string_view text, vorn_mycustom_data_beanstalk &d);

int32_t beanstalk_init1(vorn_mycustom_counter *c);
int32_t beanstalk_update(vorn_mycustom_counter *c);
int32_t beanstalk_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration);
int32_t beanstalk_tobson(vorn_mycustom_counter *c, bson *b);
int32_t beanstalk_dump(vorn_mycustom_counter *c);
int32_t beanstalk_free(vorn_mycustom_counter *c);

extern const vorn_counter_ops beanstalk_ops;
