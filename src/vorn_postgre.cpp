#include "vorn_postgre.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bson.h"
#include "vorn_fields.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_rate.h"
#include "vorn_text.h"
#include "vorn_registry.h"

// ---------------------------------------------------------------------------
// libpq

vorn_pg_conn *(*PQconnectdb_stub)(const char *);
vorn_pg_conn *(*PQsetdbLogin_stub)(const char *, const char *, const char *, const char *, const char *,
                                   const char *, const char *);
int (*PQstatus_stub)(const vorn_pg_conn *);
vorn_pg_result *(*PQexec_stub)(vorn_pg_conn *, const char *);
char *(*PQgetvalue_stub)(const vorn_pg_result *, int, int);
int (*PQresultStatus_stub)(const vorn_pg_result *);
int (*PQntuples_stub)(const vorn_pg_result *);
int (*PQnfields_stub)(const vorn_pg_result *);
char *(*PQfname_stub)(const vorn_pg_result *, int);
char *(*PQerrorMessage_stub)(const vorn_pg_conn *);
void (*PQclear_stub)(vorn_pg_result *);
void (*PQfinish_stub)(vorn_pg_conn *);

template <typename F>
static vorn_dl_symbol sym(const char *name, F *&slot) {
  return {name, reinterpret_cast<void **>(&slot)};
}

int init_postgre_lib() {
  printf("libpq: %s\n", config.postgre_lib);
  void *h = vorn_dl_open("libpq", config.postgre_lib, "libpq.so", {"libpq.so.5"});
  if (!h) return 0;
  const vorn_dl_symbol symbols[] = {
      sym("PQconnectdb", PQconnectdb_stub),       sym("PQsetdbLogin", PQsetdbLogin_stub),
      sym("PQstatus", PQstatus_stub),             sym("PQexec", PQexec_stub),
      sym("PQgetvalue", PQgetvalue_stub),         sym("PQresultStatus", PQresultStatus_stub),
      sym("PQntuples", PQntuples_stub),           sym("PQnfields", PQnfields_stub),
      sym("PQfname", PQfname_stub),               sym("PQerrorMessage", PQerrorMessage_stub),
      sym("PQclear", PQclear_stub),               sym("PQfinish", PQfinish_stub),
  };
  if (!vorn_dl_bind(h, symbols, sizeof symbols / sizeof symbols[0])) {
    dlclose(h);
    return 0;
  }
  config.postgre_handle = h;
  return 1;
}

namespace {

struct pg_finish {
  void operator()(vorn_pg_conn *c) const {
    if (c) PQfinish_stub(c);
  }
};
struct pg_clear {
  void operator()(vorn_pg_result *r) const {
    if (r) PQclear_stub(r);
  }
};
using pg_conn_ptr = std::unique_ptr<vorn_pg_conn, pg_finish>;
using pg_result_ptr = std::unique_ptr<vorn_pg_result, pg_clear>;

// Runs a statement and calls f(row) for each row; false unless it returned
// rows.
template <typename F>
bool pg_rows(vorn_pg_conn *conn, const char *sql, F f) {
  pg_result_ptr res(PQexec_stub(conn, sql));
  if (!res || PQresultStatus_stub(res.get()) != VORN_PG_TUPLES_OK) return false;
  constexpr int kMaxColumns = 64;
  int columns = PQnfields_stub(res.get());
  if (columns < 0) columns = 0;
  if (columns > kMaxColumns) columns = kMaxColumns;
  const char *names[kMaxColumns];
  const char *values[kMaxColumns];
  for (int i = 0; i < columns; i++) names[i] = PQfname_stub(res.get(), i);
  vorn_sql_row row{values, names, (unsigned)columns};
  int rows = PQntuples_stub(res.get());
  for (int r = 0; r < rows; r++) {
    for (int i = 0; i < columns; i++) values[i] = PQgetvalue_stub(res.get(), r, i);
    f(row);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parsers

using postgre_data = vorn_mycustom_data_postgre;

void postgre_parse_conf(std::string_view conf, char (&id)[256], postgre_data &d) {
  vorn_db_conf c = vorn_db_conf_split(conf);
  vorn_copy(id, c.id);
  vorn_copy(d.user, c.user);
  vorn_copy(d.pass, c.pass);
  vorn_copy(d.host, c.host);
  if (vorn_db_is_int(c.last)) {
    vorn_copy(d.port, c.last);
    d.socket[0] = '\0';
  } else {
    d.port[0] = '\0';
    vorn_copy(d.socket, c.last);
  }
}

void postgre_socket_endpoint(std::string_view socket, std::string &dir, std::string &port) {
  constexpr std::string_view prefix = ".s.PGSQL.";
  size_t slash = socket.rfind('/');
  std::string_view base = slash == std::string_view::npos ? socket : socket.substr(slash + 1);
  std::string_view digits = base.starts_with(prefix) ? base.substr(prefix.size()) : std::string_view();
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    port.assign(digits);
    if (slash == std::string_view::npos) dir.assign(1, '.');
    else if (slash == 0) dir.assign(1, '/');
    else dir.assign(socket.substr(0, slash));
  } else {
    port.clear();
    dir.assign(socket);
  }
}

static void slow_query(const char *sec, char *res, const char *state, const char *text) {
  snprintf(res, 2048,
           "select count(*), 'CNT_ALL' AS name from pg_stat_activity where %s and now() - query_start > '%s "
           "sec'::interval UNION select count(*), 'CNT_SEL' AS name from pg_stat_activity where %s and %s ilike "
           "'select%%' and now() - query_start > '%s sec'::interval UNION select count(*), 'CNT_DML' AS name  from "
           "pg_stat_activity where %s and now() - query_start > '%s sec'::interval and %s ~* "
           "'^(insert|update|delete)'",
           state, sec, state, text, sec, state, sec, text);
}

void get_query_str_old(const char *sec, char *res) {
  slow_query(sec, res, "current_query != '<IDLE>'", "current_query");
}

void get_query_str(const char *sec, char *res) { slow_query(sec, res, "state = 'active'", "query"); }

void postgre_statements_for(long version, const char *slow_sec, postgre_statements &s) {
  // 17 moved the checkpoint figures to pg_stat_checkpointer and the backend
  // writes to pg_stat_io.
  s.checkpoints =
      version >= 170000
          ? "select c.num_timed as checkpoints_timed, c.num_requested as checkpoints_req, c.buffers_written as "
            "buffers_checkpoint, b.buffers_clean, b.maxwritten_clean, (select coalesce(sum(writes), 0) from "
            "pg_stat_io where backend_type = 'client backend') as buffers_backend, (select coalesce(sum(fsyncs), "
            "0) from pg_stat_io where backend_type = 'client backend') as buffers_backend_fsync, b.buffers_alloc "
            "from pg_stat_checkpointer c, pg_stat_bgwriter b"
          : "select checkpoints_timed,checkpoints_req,buffers_checkpoint,buffers_clean,maxwritten_clean,"
            "buffers_backend,buffers_backend_fsync,buffers_alloc from pg_stat_bgwriter";
  s.states = version > 90199 ? "select state, count(*) as cnt from pg_stat_activity group by state" : nullptr;
  s.waiting = version < 90600
                  ? "SELECT waiting, COUNT(*) AS cnt FROM pg_stat_activity GROUP BY waiting"
                  : "SELECT CASE WHEN wait_event_type IS NULL THEN 'f' ELSE 't' END AS waiting, COUNT(*) AS cnt "
                    "FROM pg_stat_activity GROUP BY waiting";
  if (version > 90199)
    get_query_str(slow_sec, s.slow);
  else
    get_query_str_old(slow_sec, s.slow);
}

void postgre_parse_checkpoints_row(const vorn_sql_row &row, postgre_data &d) {
  for (unsigned i = 0; i < row.n; i++) {
    std::string_view n = row.name(i);
    uint64_t v = (uint64_t)vorn_sql_i64(row.at(i));
    if (n == "checkpoints_timed") d.checkpoint_timeout = v;
    else if (n == "checkpoints_req") d.checkpoint_segments = v;
    else if (n == "buffers_checkpoint") d.buffers_checkpoint = v;
    else if (n == "buffers_clean") d.buffers_clean = v;
    else if (n == "maxwritten_clean") d.maxwritten_clean = v;
    else if (n == "buffers_backend") d.buffers_backend = v;
    else if (n == "buffers_backend_fsync") d.buffers_backend_fsync = v;
    else if (n == "buffers_alloc") d.buffers_alloc = v;
  }
}

void postgre_parse_xact_row(const vorn_sql_row &row, postgre_data &d) {
  for (unsigned i = 0; i < row.n; i++) {
    std::string_view n = row.name(i);
    if (n == "commincnt") d.commited = (uint64_t)vorn_sql_i64(row.at(i));
    else if (n == "rollbackcnt") d.rolled_back = (uint64_t)vorn_sql_i64(row.at(i));
  }
}

void postgre_parse_state_row(const vorn_sql_row &row, postgre_data &d) {
  const char *state = row.at(0);
  if (!state || row.n < 2) return;
  std::string_view s(state);
  uint64_t v = (uint64_t)vorn_sql_i64(row.at(1));
  if (s == "active") d.active_connections = v;
  else if (s == "idle") d.idle_connections = v;
  else if (s == "idle in transaction") d.idle_in_transact_conn = v;
}

void postgre_parse_waiting_row(const vorn_sql_row &row, postgre_data &d) {
  const char *flag = row.at(0);
  if (!flag || row.n < 2) return;
  std::string_view f(flag);
  uint64_t v = (uint64_t)vorn_sql_i64(row.at(1));
  if (f == "t") d.lock_waiting_connections = v;
  else if (f == "f") d.connections = v;
}

void postgre_parse_slow_row(const vorn_sql_row &row, postgre_data &d) {
  const char *name = row.at(1);
  if (!name) return;
  std::string_view n(name);
  uint64_t v = (uint64_t)vorn_sql_i64(row.at(0));
  if (n == "CNT_ALL") d.cnt_all = v;
  else if (n == "CNT_DML") d.cnt_dml = v;
  else if (n == "CNT_SEL") d.cnt_sel = v;
}

// ---------------------------------------------------------------------------
// Operations

int32_t postgre_init(vorn_mycustom_counter *cnt) {
  if (!config.postgre_handle) return 0;
  if (!vorn_alloc_records<postgre_data>(cnt, true)) return 0;
  vorn_copy(cnt->report, "Postgre");
  auto *d = static_cast<postgre_data *>(cnt->data);
  postgre_parse_conf(cnt->cfg_string, cnt->id, *d);
  printf("Postgre %s init with user='%s' pass='%s' host='%s' port='%s' socket='%s'\n", cnt->id, d->user, "***",
         d->host, d->port, d->socket);
  return 1;
}

int32_t postgre_reinit(vorn_mycustom_counter *) { return 1; }

static int32_t postgre_failed(postgre_data *d, const char *message) {
  if (message) printf("%s\n", message);
  d->ok = 0;
  return 0;
}

int32_t postgre_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<postgre_data *>(cnt->data);
  if (!config.postgre_handle || !d) return 0;
  std::string dir, port;
  const char *host = d->host;
  const char *port_text = d->port;
  if (d->socket[0]) {
    postgre_socket_endpoint(d->socket, dir, port);
    host = dir.c_str();
    port_text = port.empty() ? nullptr : port.c_str();
  } else if (!d->port[0]) {
    fprintf(stderr, "\nFailed to connect to database!");
    return postgre_failed(d, nullptr);
  }
  // Bounded waits: the connection within the probe's wait, and every
  // statement cut by the server after it.
  unsigned wait_s = vorn_sql_timeout_s(0);
  char conninfo[64], options[64];
  snprintf(conninfo, sizeof conninfo, "dbname=postgres connect_timeout=%u", wait_s);
  snprintf(options, sizeof options, "-c statement_timeout=%u", wait_s * 1000);
  pg_conn_ptr conn(PQsetdbLogin_stub(host, port_text, options, nullptr, conninfo, d->user, d->pass));
  if (!conn || PQstatus_stub(conn.get()) != VORN_PG_CONNECTION_OK) {
    const char *err = conn ? PQerrorMessage_stub(conn.get()) : "out of memory";
    if (d->socket[0])
      printf("\nFailed to connect to postgres database [using socket]: %s %s %s Error: %s \n", d->user, "***",
             d->socket, err);
    else
      printf("\nFailed to connect to postgres database: %s %s %s %s Error: %s \n", d->user, "***", d->host, d->port,
             err);
    return postgre_failed(d, nullptr);
  }
  vorn_pg_conn *c = conn.get();
  long version = 0;
  if (!pg_rows(c, "show server_version_num", [&](const vorn_sql_row &r) { version = (long)vorn_sql_i64(r.at(0)); }))
    return postgre_failed(d, "\n\nSHOW SERVER_VERSION_NUM failed.\n");
  postgre_statements s;
  postgre_statements_for(version, config.slow_query_sec, s);
  if (!pg_rows(c, s.checkpoints, [&](const vorn_sql_row &r) { postgre_parse_checkpoints_row(r, *d); }))
    return postgre_failed(d, "\n\nSELECT query1 failed.\n");
  if (!pg_rows(c, "select sum(xact_commit) as comminCnt, sum(xact_rollback) as rollbackCnt  from pg_stat_database",
               [&](const vorn_sql_row &r) { postgre_parse_xact_row(r, *d); }))
    return postgre_failed(d, "\n\nSELECT query2 failed.\n");
  d->active_connections = d->idle_connections = d->idle_in_transact_conn = 0;
  if (s.states && !pg_rows(c, s.states, [&](const vorn_sql_row &r) { postgre_parse_state_row(r, *d); }))
    return postgre_failed(d, "\n\nSELECT query3 failed.\n");
  d->connections = d->lock_waiting_connections = 0;
  if (!pg_rows(c, s.waiting, [&](const vorn_sql_row &r) { postgre_parse_waiting_row(r, *d); }))
    return postgre_failed(d, "\n\nSELECT query4 failed.\n");
  d->connections += d->lock_waiting_connections;
  if (!pg_rows(c, s.slow, [&](const vorn_sql_row &r) { postgre_parse_slow_row(r, *d); }))
    return postgre_failed(d, "\n\nSELECT query5 failed.\n");
  d->ok = 1;
  return 1;
}

int32_t postgre_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  if (!config.postgre_handle) return 0;
  if (!vorn_records_of<postgre_data>(cnt)) return 0;
  return vorn_delta_step<postgre_data>(cnt, iteration, [&](const postgre_data &c, const postgre_data &p,
                                                          postgre_data &d) {
    d.commited = vorn_rate_per_minute(c.commited, p.commited, interval);
    d.rolled_back = vorn_rate_per_minute(c.rolled_back, p.rolled_back, interval);
    // Levels: their change per minute, negative when they fell.
    auto level = [&](uint64_t postgre_data::*f) {
      d.*f = (uint64_t)vorn_level_change_per_minute(c.*f, p.*f, interval);
    };
    level(&postgre_data::active_connections);
    level(&postgre_data::idle_connections);
    level(&postgre_data::idle_in_transact_conn);
    level(&postgre_data::lock_waiting_connections);
    level(&postgre_data::cnt_all);
    level(&postgre_data::cnt_dml);
    level(&postgre_data::cnt_sel);
  });
}

int32_t postgre_tobson(vorn_mycustom_counter *cnt, bson *b) {
  if (!config.postgre_handle) return 0;
  const auto *d = static_cast<const postgre_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  vorn_bson_open_service(b, cnt);
  auto put = [&](const char *key, uint64_t v) { vorn_bson_append_long(b, key, (int64_t)v); };
  put("cmtd", d->commited);
  put("rolbck", d->rolled_back);
  put("chk_t", d->checkpoint_timeout);
  put("chk_seg", d->checkpoint_segments);
  put("all_con", d->connections);
  put("actv_con", d->active_connections);
  put("idle_con", d->idle_connections);
  put("i_in_tr_con", d->idle_in_transact_conn);
  put("lock_con", d->lock_waiting_connections);
  put("buf_chk", d->buffers_checkpoint);
  put("buf_clean", d->buffers_clean);
  put("maxw_clean", d->maxwritten_clean);
  put("buf_b", d->buffers_backend);
  put("buf_b_fsync", d->buffers_backend_fsync);
  put("buf_alloc", d->buffers_alloc);
  put("slo_all", d->cnt_all);
  put("slo_dml", d->cnt_dml);
  put("slo_sel", d->cnt_sel);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t postgre_dump(vorn_mycustom_counter *cnt) {
  if (!config.postgre_handle) return 0;
  const auto *d = static_cast<const postgre_data *>(cnt->data);
  if (!d) return 1;
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  printf("MyCustom %s report %s(%d) :\n", cnt->report, cnt->id, d->ok);
  printf("\tcommited = %llu\n", u(d->commited));
  printf("\trolled_back = %llu\n", u(d->rolled_back));
  printf("\tcheckpoint_timeout = %llu\n", u(d->checkpoint_timeout));
  printf("\tcheckpoint_segments = %llu\n", u(d->checkpoint_segments));
  printf("\tconnections = %llu\n", u(d->connections));
  printf("\tactive_connections = %llu\n", u(d->active_connections));
  printf("\tidle_connections = %llu\n", u(d->idle_connections));
  printf("\tidle_in_transact_conn = %llu\n", u(d->idle_in_transact_conn));
  printf("\tlock_waiting_connections = %llu\n", u(d->lock_waiting_connections));
  printf("\tbuffers_checkpoint = %llu\n", u(d->buffers_checkpoint));
  printf("\tbuffers_clean = %llu\n", u(d->buffers_clean));
  printf("\tmaxwritten_clean = %llu\n", u(d->maxwritten_clean));
  printf("\tbuffers_backend = %llu\n", u(d->buffers_backend));
  printf("\tbuffers_backend_fsync = %llu\n", u(d->buffers_backend_fsync));
  printf("\tbuffers_alloc = %llu\n", u(d->buffers_alloc));
  printf("\tslo_all = %llu\n", u(d->cnt_all));
  printf("\tslo_dml = %llu\n", u(d->cnt_dml));
  printf("\tslo_sel = %llu\n", u(d->cnt_sel));
  return 1;
}

int32_t postgre_free(vorn_mycustom_counter *cnt) {
  if (!config.postgre_handle) return 0;
  return vorn_free_records(cnt);
}

const vorn_counter_ops postgre_ops = {postgre_init,   postgre_reinit, postgre_update, postgre_delta,
                                      postgre_tobson, postgre_dump,   postgre_free};

static constexpr vorn_kind postgresql_kind{.name = "postgresql",
    .key = "postgresql_",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 12,
    .text_prefix = nullptr,
    .ops = &postgre_ops,
    .fields = nullptr,
    .form = "postgresql_<id> <user>:<password>@<host>:<port>",
    .flag = &config.postgre_on};
VORN_REGISTER_KIND(postgresql_kind);
