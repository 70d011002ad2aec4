#pragma once
// Sphinx probe: connection, search, update and query rates and the query
// wall time per minute of one search daemon per line, read with "SHOW
// STATUS;" through its MySQL-protocol listener and the MySQL client library
// that the MySQL probe loads.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"
#include "vorn_sql.h"

// One sample. Trivially copyable and free of pointers: a poll fills it
// wherever it runs.
struct vorn_mycustom_data_sphinx {
  char user[256];
  char pass[256];
  char host[256];
  uint32_t port;
  int ok;
  uint64_t C;    // connections
  uint64_t C_S;  // command_search
  uint64_t C_U;  // command_update
  uint64_t Q;    // queries
  double Q_W;    // query_wall, seconds
};

// Splits "<id> <user>:<password>@<host>:<port>" into id and the record.
void sphinx_parse_conf(std::string_view conf, char (&id)[256], vorn_mycustom_data_sphinx &d);
// Whether a configuration text (after "sphinx" and one character) has the
// form the probe reads; false with what is wrong in why.
bool sphinx_check(const char *text, std::string &why);
// One row (counter name, value) of SHOW STATUS into the record; false when
// the value is null.
bool sphinx_parse_status_row(const vorn_sql_row &row, vorn_mycustom_data_sphinx &d);

int32_t sphinx_init(vorn_mycustom_counter *cnt);
int32_t sphinx_reinit(vorn_mycustom_counter *cnt);
int32_t sphinx_update(vorn_mycustom_counter *cnt);
int32_t sphinx_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t sphinx_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t sphinx_dump(vorn_mycustom_counter *cnt);
int32_t sphinx_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops sphinx_ops;
