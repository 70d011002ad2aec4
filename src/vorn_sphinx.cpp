#include "vorn_sphinx.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bson.h"
#include "vorn_fields.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_mysql.h"
#include "vorn_rate.h"
#include "vorn_text.h"
#include "vorn_registry.h"

using sphinx_data = vorn_mycustom_data_sphinx;

void sphinx_parse_conf(std::string_view conf, char (&id)[256], sphinx_data &d) {
  vorn_db_conf c = vorn_db_conf_split(conf);
  vorn_copy(id, c.id);
  vorn_copy(d.user, c.user);
  vorn_copy(d.pass, c.pass);
  vorn_copy(d.host, c.host);
  d.port = (uint32_t)vorn_sql_i64(std::string(c.last).c_str());
}

bool sphinx_parse_status_row(const vorn_sql_row &row, sphinx_data &d) {
  const char *value = row.at(1);
  if (!value) return false;
  const char *name = row.at(0);
  if (!name) return true;
  std::string_view n(name);
  uint64_t v = vorn_sql_u64(value);
  if (n == "connections") d.C = v;
  else if (n == "command_search") d.C_S = v;
  else if (n == "command_update") d.C_U = v;
  else if (n == "queries") d.Q = v;
  else if (n == "query_wall") {
    char *end = nullptr;
    double w = strtod(value, &end);
    d.Q_W = end == value ? 0.0 : w;
  }
  return true;
}

int32_t sphinx_init(vorn_mycustom_counter *cnt) {
  if (!config.mysql_handle) return 0;
  if (!vorn_alloc_records<sphinx_data>(cnt, true)) return 0;
  vorn_copy(cnt->report, "Sphinx");
  sphinx_parse_conf(cnt->cfg_string, cnt->id, *static_cast<sphinx_data *>(cnt->data));
  return 1;
}

int32_t sphinx_reinit(vorn_mycustom_counter *) { return 1; }

int32_t sphinx_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<sphinx_data *>(cnt->data);
  if (!config.mysql_handle || !d) return 0;
  d->ok = 0;
  vorn_mysql_conn conn;
  if (!conn.connect(d->host, d->user, d->pass, d->port, nullptr)) {
    fprintf(stderr, "Failed to connect to sphinx(%s:%s@%s:%d): Error: %s\n", d->user, "***", d->host, (int)d->port,
            conn.error());
    return 0;
  }
  bool complete = true;
  if (!conn.query("SHOW STATUS;", [&](const vorn_sql_row &r) { complete &= sphinx_parse_status_row(r, *d); })) {
    // No status is no sample, not an unchanged one.
    fprintf(stderr, "[sphinx] %s: SHOW STATUS failed: %s\n", cnt->id, conn.error());
    return 0;
  }
  if (!complete) return 0;
  d->ok = 1;
  return 1;
}

int32_t sphinx_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  if (!config.mysql_handle) return 0;
  if (!vorn_records_of<sphinx_data>(cnt)) return 0;
  return vorn_delta_step<sphinx_data>(cnt, iteration, [&](const sphinx_data &c, const sphinx_data &p, sphinx_data &d) {
    d.C = vorn_rate_per_minute(c.C, p.C, interval);
    d.C_S = vorn_rate_per_minute(c.C_S, p.C_S, interval);
    d.C_U = vorn_rate_per_minute(c.C_U, p.C_U, interval);
    d.Q = vorn_rate_per_minute(c.Q, p.Q, interval);
    double grown = c.Q_W - p.Q_W;  // a decrease or not a number gives 0
    d.Q_W = grown > 0 ? grown * 60.0 / (interval ? interval : 1) : 0.0;
  });
}

int32_t sphinx_tobson(vorn_mycustom_counter *cnt, bson *b) {
  if (!config.mysql_handle) return 0;
  const auto *d = static_cast<const sphinx_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  vorn_bson_open_service(b, cnt);
  vorn_bson_append_long(b, "C", (int64_t)d->C);
  vorn_bson_append_long(b, "C_S", (int64_t)d->C_S);
  vorn_bson_append_long(b, "C_U", (int64_t)d->C_U);
  vorn_bson_append_long(b, "Q", (int64_t)d->Q);
  vorn_bson_append_double(b, "Q_W", d->Q_W);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t sphinx_dump(vorn_mycustom_counter *cnt) {
  if (!config.mysql_handle) return 0;
  const auto *d = static_cast<const sphinx_data *>(cnt->data_delta);
  if (!d) return 1;
  printf("MyCustom %s report %s(%d) :\n", cnt->report, cnt->id, d->ok);
  printf("\tconnections = %llu\n", (unsigned long long)d->C);
  printf("\tcommands_search = %llu\n", (unsigned long long)d->C_S);
  printf("\tcommands_update = %llu\n", (unsigned long long)d->C_U);
  printf("\tqueries = %llu\n", (unsigned long long)d->Q);
  printf("\tquery_wall = %f\n", d->Q_W);
  return 1;
}

int32_t sphinx_free(vorn_mycustom_counter *cnt) {
  if (!config.mysql_handle) return 0;
  return vorn_free_records(cnt);
}

const vorn_counter_ops sphinx_ops = {sphinx_init,   sphinx_reinit, sphinx_update, sphinx_delta,
                                     sphinx_tobson, sphinx_dump,   sphinx_free};

static constexpr vorn_kind sphinx_kind{.name = "sphinx",
    .key = "sphinx",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 8,
    .text_prefix = nullptr,
    .ops = &sphinx_ops,
    .fields = nullptr,
    .form = "sphinx_<id> <user>:<password>@<host>:<port>",
    .flag = &config.mysql_on};
VORN_REGISTER_KIND(sphinx_kind);
