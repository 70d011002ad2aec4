/*
 * Collects PostgreSQL server statistics for each postgresql_<id> counter. vorn_postgre_library
 * loads libpq at run time into the *_stub pointers. postgre_update copies the counter's record
 * into a postgre_job, which the helper runs through postgre_poll. postgre_poll connects, reads the
 * server version, picks the statements for it with postgre_statements_for, and fills the record
 * through the row parsers. postgre_init parses the configuration line into the record once, and
 * the field table turns the record into rates, the report and the dump.
 */
#include "vorn_postgre.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "vorn_complain.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_helper.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

// ---------------------------------------------------------------------------
// libpq

vorn_pg_conn *(*PQconnectdb_stub)(const char *);
// The pointers are null until vorn_postgre_library binds them, so each call through them must
// follow a true return from it.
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

// Pairs a symbol name with the address of its stub pointer, so binding writes the looked-up
// function straight into the stub.
template <typename F>
static vorn_dl_symbol sym(const char *name, F *&slot) {
  return {name, reinterpret_cast<void **>(&slot)};
}

// Loads and binds libpq once per process. Later calls return the first outcome, and after a
// failure they set why to the same message each time. A library that opens but lacks a symbol is
// closed and counts as not loaded.
bool vorn_postgre_library(std::string &why) {
  static void *handle = nullptr;
  static bool tried = false;
  static std::string failure;
  if (!tried) {
    tried = true;
    const vorn_dl_library lib{"PostgreSQL client library", "postgre_lib", config.postgre_lib, "libpq.so",
                              {"libpq.so.5"}};
    std::string file;
    void *h = vorn_dl_open(lib, file, failure);
    const vorn_dl_symbol symbols[] = {
        sym("PQconnectdb", PQconnectdb_stub),       sym("PQsetdbLogin", PQsetdbLogin_stub),
        sym("PQstatus", PQstatus_stub),             sym("PQexec", PQexec_stub),
        sym("PQgetvalue", PQgetvalue_stub),         sym("PQresultStatus", PQresultStatus_stub),
        sym("PQntuples", PQntuples_stub),           sym("PQnfields", PQnfields_stub),
        sym("PQfname", PQfname_stub),               sym("PQerrorMessage", PQerrorMessage_stub),
        sym("PQclear", PQclear_stub),               sym("PQfinish", PQfinish_stub),
    };
    if (h && vorn_dl_bind(h, lib, file, symbols, sizeof symbols / sizeof symbols[0], failure))
      handle = h;
    else if (h)
      dlclose(h);
  }
  if (!handle) why = failure;
  return handle != nullptr;
}

namespace {

// Deleters that let unique_ptr finish the connection and clear results on every return path of
// postgre_poll, including its early failure returns.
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
  // Only a row-returning status counts. A null result or any other status gives false with f never
  // called, while zero rows still give true.
  if (!res || PQresultStatus_stub(res.get()) != VORN_PG_TUPLES_OK) return false;
  // At most 64 columns are passed to f, and a negative column count is treated as none.
  constexpr int kMaxColumns = 64;
  int columns = PQnfields_stub(res.get());
  if (columns < 0) columns = 0;
  if (columns > kMaxColumns) columns = kMaxColumns;
  const char *names[kMaxColumns];
  const char *values[kMaxColumns];
  // Names are fetched once, while values are refilled per row, so the pointers in row belong to
  // the result and hold only during f.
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
static_assert(std::is_trivially_copyable_v<postgre_data>, "a poll's record crosses processes as it is");

// The last field becomes the port when vorn_db_is_int accepts it and the socket path otherwise;
// the other of the two is emptied.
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

bool postgre_check(const char *text, std::string &why) {
  return vorn_db_check(text, {.socket = true, .container = false}, why);
}

// Splits a socket path into the directory libpq takes as host and the port in the file name.
// "/var/run/postgresql/.s.PGSQL.5432" gives "/var/run/postgresql" and "5432", a bare
// ".s.PGSQL.5432" gives "." and "/.s.PGSQL.5432" gives "/". Any other path becomes the directory
// whole, with no port.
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

// Writes into res, at most 2048 bytes, one statement of three counts named CNT_ALL, CNT_SEL and
// CNT_DML. Each counts sessions matching state whose statement began more than sec seconds ago.
// text names the statement-text column, and %% writes the literal percent of the ilike pattern.
static void slow_query(const char *sec, char *res, const char *state, const char *text) {
  snprintf(res, 2048,
           "select count(*), 'CNT_ALL' AS name from pg_stat_activity where %s and now() - query_start > '%s "
           "sec'::interval UNION select count(*), 'CNT_SEL' AS name from pg_stat_activity where %s and %s ilike "
           "'select%%' and now() - query_start > '%s sec'::interval UNION select count(*), 'CNT_DML' AS name  from "
           "pg_stat_activity where %s and now() - query_start > '%s sec'::interval and %s ~* "
           "'^(insert|update|delete)'",
           state, sec, state, text, sec, state, sec, text);
}

// Before 9.2, pg_stat_activity has current_query, with '<IDLE>' for idle sessions, in place of
// state and query.
void get_query_str_old(const char *sec, char *res) {
  slow_query(sec, res, "current_query != '<IDLE>'", "current_query");
}

void get_query_str(const char *sec, char *res) { slow_query(sec, res, "state = 'active'", "query"); }

// version is server_version_num, for example 90600 for 9.6 and 170000 for 17, and each statement
// is chosen by its range.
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
  // 90199 lies between 9.1 and 9.2, so the state column is used from 9.2 on. Below that, states
  // stays null and postgre_poll skips it.
  s.states = version > 90199 ? "select state, count(*) as cnt from pg_stat_activity group by state" : nullptr;
  // Waiting means waiting for a lock, as the old column "waiting" said: 9.6
  // gives every wait its type, and 10 adds the background processes (each
  // waiting on its own work) to the view.
  s.waiting = version < 90600 ? "SELECT waiting, COUNT(*) AS cnt FROM pg_stat_activity GROUP BY waiting"
              : version < 100000
                  ? "SELECT CASE WHEN wait_event_type = 'Lock' THEN 't' ELSE 'f' END AS waiting, COUNT(*) AS cnt "
                    "FROM pg_stat_activity GROUP BY waiting"
                  : "SELECT CASE WHEN wait_event_type = 'Lock' THEN 't' ELSE 'f' END AS waiting, COUNT(*) AS cnt "
                    "FROM pg_stat_activity WHERE backend_type = 'client backend' GROUP BY waiting";
  if (version > 90199)
    get_query_str(slow_sec, s.slow);
  else
    get_query_str_old(slow_sec, s.slow);
}

// Matches columns by name, so both checkpoint statements, which alias to the same names, feed the
// same fields. Unknown names are ignored, and a missing column leaves its field unchanged.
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
    // PostgreSQL folds the unquoted aliases comminCnt and rollbackCnt to lower case.
    if (n == "commincnt") d.commited = (uint64_t)vorn_sql_i64(row.at(i));
    else if (n == "rollbackcnt") d.rolled_back = (uint64_t)vorn_sql_i64(row.at(i));
  }
}

// Column 0 is the state and column 1 its count; other states and a null state are ignored.
void postgre_parse_state_row(const vorn_sql_row &row, postgre_data &d) {
  const char *state = row.at(0);
  if (!state || row.n < 2) return;
  std::string_view s(state);
  int64_t v = vorn_sql_i64(row.at(1));
  if (s == "active") d.active_connections = v;
  else if (s == "idle") d.idle_connections = v;
  else if (s == "idle in transaction") d.idle_in_transact_conn = v;
}

// Column 0 is 't' or 'f'. The 'f' row gives connections the sessions not waiting for a lock, and
// postgre_poll adds the waiting ones later.
void postgre_parse_waiting_row(const vorn_sql_row &row, postgre_data &d) {
  const char *flag = row.at(0);
  if (!flag || row.n < 2) return;
  std::string_view f(flag);
  int64_t v = vorn_sql_i64(row.at(1));
  if (f == "t") d.lock_waiting_connections = v;
  else if (f == "f") d.connections = (uint64_t)v;
}

// Column 0 is the count and column 1 the CNT_ name that slow_query gave it.
void postgre_parse_slow_row(const vorn_sql_row &row, postgre_data &d) {
  const char *name = row.at(1);
  if (!name) return;
  std::string_view n(name);
  int64_t v = vorn_sql_i64(row.at(0));
  if (n == "CNT_ALL") d.cnt_all = v;
  else if (n == "CNT_DML") d.cnt_dml = v;
  else if (n == "CNT_SEL") d.cnt_sel = v;
}

// ---------------------------------------------------------------------------
// Operations

int32_t postgre_init(vorn_mycustom_counter *cnt) {
  // A failed allocation fails init with 0.
  if (!vorn_alloc_records<postgre_data>(cnt, true)) return 0;
  vorn_copy(cnt->report, "Postgre");
  auto *d = static_cast<postgre_data *>(cnt->data);
  postgre_parse_conf(cnt->cfg_string, cnt->id, *d);
  // The password is printed as ***.
  printf("Postgre %s init with user='%s' pass='%s' host='%s' port='%s' socket='%s'\n", cnt->id, d->user, "***",
         d->host, d->port, d->socket);
  return 1;
}

// Returns 1 and leaves the record as it is.
int32_t postgre_reinit(vorn_mycustom_counter *) { return 1; }

namespace {

// A poll as libpq's helper runs it: the record and the slow-statement
// threshold (slow_query_sec).
struct postgre_job {
  // The counter's record as copied by postgre_update: the connection fields come in through it,
  // and postgre_poll writes the figures and ok into it.
  postgre_data d;
  // Copied at each update, so the poll uses the current slow_query_sec.
  char slow_sec[sizeof config.slow_query_sec];
};

// Every libpq call of an update, in the helper, on a connection of its own:
// each connection's start-up commits a transaction on the server, counted
// in xact_commit with the probe's own statements, so a connection kept
// between polls would lower the committed transactions reported.
bool postgre_poll(void *job, vorn_helper_call &call) {
  postgre_job &j = *static_cast<postgre_job *>(job);
  postgre_data &d = j.d;
  std::string &why = call.why;
  // Cleared first, so every failure return leaves ok at 0.
  d.ok = 0;
  if (!vorn_postgre_library(why)) return false;
  std::string dir, port;
  const char *host = d.host;
  const char *port_text = d.port;
  // With a socket path, host becomes its directory and port the number in its file name, or null
  // to leave the port to libpq.
  if (d.socket[0]) {
    postgre_socket_endpoint(d.socket, dir, port);
    host = dir.c_str();
    port_text = port.empty() ? nullptr : port.c_str();
  }
  // The connection within the poll's wait (libpq waits whole seconds, at
  // least 2; a shorter wait is ended by the helper's deadline), and every
  // statement cut by the server after it, so a statement the agent gave up
  // on does not run on.
  char conninfo[64], options[64];
  // PQsetdbLogin reads a dbName containing '=' as a connection string, which here carries the
  // database and the connect timeout. statement_timeout is in milliseconds, and 0 turns it off, so
  // at least 1 is sent.
  snprintf(conninfo, sizeof conninfo, "dbname=postgres connect_timeout=%u", vorn_sql_timeout_s(0, call.wait_ms));
  snprintf(options, sizeof options, "-c statement_timeout=%lld", call.wait_ms > 0 ? call.wait_ms : 1);
  pg_conn_ptr conn(PQsetdbLogin_stub(host, port_text, options, nullptr, conninfo, d.user, d.pass));
  // libpq's message, on one line and without the password.
  auto error = [&] {
    // PQerrorMessage needs a connection, so a null one is reported as out of memory.
    return vorn_probe_first_line(conn ? PQerrorMessage_stub(conn.get()) : "out of memory", d.pass);
  };
  if (!conn || PQstatus_stub(conn.get()) != VORN_PG_CONNECTION_OK) {
    if (d.socket[0])
      return vorn_sql_fail(why, "Failed to connect to postgres database [using socket]: %s *** %s Error: %s", d.user,
                           d.socket, error().c_str());
    return vorn_sql_fail(why, "Failed to connect to postgres database: %s *** %s %s Error: %s", d.user, d.host, d.port,
                         error().c_str());
  }
  vorn_pg_conn *c = conn.get();
  long version = 0;
  // The version is read first because every later statement is chosen by it.
  if (!pg_rows(c, "show server_version_num", [&](const vorn_sql_row &r) { version = (long)vorn_sql_i64(r.at(0)); }))
    return vorn_sql_fail(why, "SHOW SERVER_VERSION_NUM failed: %s", error().c_str());
  postgre_statements s;
  postgre_statements_for(version, j.slow_sec, s);
  if (!pg_rows(c, s.checkpoints, [&](const vorn_sql_row &r) { postgre_parse_checkpoints_row(r, d); }))
    return vorn_sql_fail(why, "SELECT query1 failed: %s", error().c_str());
  if (!pg_rows(c, "select sum(xact_commit) as comminCnt, sum(xact_rollback) as rollbackCnt  from pg_stat_database",
               [&](const vorn_sql_row &r) { postgre_parse_xact_row(r, d); }))
    return vorn_sql_fail(why, "SELECT query2 failed: %s", error().c_str());
  // Zeroed so that a state with no row reads 0; below 9.2, where states is null, all three stay 0.
  d.active_connections = d.idle_connections = d.idle_in_transact_conn = 0;
  if (s.states && !pg_rows(c, s.states, [&](const vorn_sql_row &r) { postgre_parse_state_row(r, d); }))
    return vorn_sql_fail(why, "SELECT query3 failed: %s", error().c_str());
  // Reset so that the 't' and 'f' rows set them afresh; an absent row leaves its count at 0.
  d.connections = 0;
  d.lock_waiting_connections = 0;
  if (!pg_rows(c, s.waiting, [&](const vorn_sql_row &r) { postgre_parse_waiting_row(r, d); }))
    return vorn_sql_fail(why, "SELECT query4 failed: %s", error().c_str());
  // connections becomes every client session: 't' 2 and 'f' 10 give lock_waiting_connections 2 and
  // connections 12.
  d.connections += (uint64_t)d.lock_waiting_connections;
  if (!pg_rows(c, s.slow, [&](const vorn_sql_row &r) { postgre_parse_slow_row(r, d); }))
    return vorn_sql_fail(why, "SELECT query5 failed: %s", error().c_str());
  // ok is set only after all five statements succeed.
  d.ok = 1;
  return true;
}

// Names the helper operation and its library, gives the size of the job handed to the helper, and
// sets postgre_poll as its poll.
constexpr vorn_helper_op postgre_op{"postgresql", vorn_library::postgre, sizeof(postgre_job), postgre_poll, nullptr};
VORN_REGISTER_HELPER_OP(postgre_op);

}  // namespace

int32_t postgre_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<postgre_data *>(cnt->data);
  if (!d) return 0;
  // Without a socket or a port, no poll is attempted and the counter is marked failed.
  if (!d->socket[0] && !d->port[0]) {
    d->ok = 0;
    return vorn_counter_failed(cnt, "Failed to connect to database!");
  }
  // The job is zeroed, then the record and the slow threshold are copied in.
  postgre_job job{};
  job.d = *d;
  vorn_copy(job.slow_sec, config.slow_query_sec);
  return vorn_helper_update(cnt, postgre_op, job);
}

namespace {
using R = postgre_data;
using enum vorn_btype;
using enum vorn_measure;

// The level_change rows report a change per minute, as their descriptions say, not the count
// stored in the record.
constexpr vorn_field postgre_rows[] = {
    vorn_f<&R::commited>("cmtd", int64, per_minute, vorn_unit::none,
                         "transactions committed, over all databases (xact_commit)", "\tcommited = {}\n")
        .named("commits"),
    vorn_f<&R::rolled_back>("rolbck", int64, per_minute, vorn_unit::none,
                            "transactions rolled back, over all databases (xact_rollback)", "\trolled_back = {}\n")
        .named("rollbacks"),
    vorn_f<&R::checkpoint_timeout>("chk_t", int64, total, vorn_unit::none,
                                   "scheduled checkpoints since the statistics were reset (checkpoints_timed)",
                                   "\tcheckpoint_timeout = {}\n")
        .named("checkpoints_timed"),
    vorn_f<&R::checkpoint_segments>("chk_seg", int64, total, vorn_unit::none,
                                    "requested checkpoints since the statistics were reset (checkpoints_req)",
                                    "\tcheckpoint_segments = {}\n")
        .named("checkpoints_requested"),
    vorn_f<&R::connections>("all_con", int64, level, vorn_unit::none,
                            "client connections now, waiting for a lock or not", "\tconnections = {}\n")
        .named("connections"),
    vorn_f<&R::active_connections>("actv_con", int64, level_change, vorn_unit::none,
                                   "change per minute of the connections running a statement (state active); not "
                                   "a count",
                                   "\tactive_connections = {}\n")
        .named("active_connections"),
    vorn_f<&R::idle_connections>("idle_con", int64, level_change, vorn_unit::none,
                                 "change per minute of the idle connections (state idle); not a count",
                                 "\tidle_connections = {}\n")
        .named("idle_connections"),
    vorn_f<&R::idle_in_transact_conn>("i_in_tr_con", int64, level_change, vorn_unit::none,
                                      "change per minute of the connections idle in a transaction (state idle in "
                                      "transaction); not a count",
                                      "\tidle_in_transact_conn = {}\n")
        .named("idle_in_transaction_connections"),
    vorn_f<&R::lock_waiting_connections>("lock_con", int64, level_change, vorn_unit::none,
                                         "change per minute of the client connections waiting for a lock; not a "
                                         "count",
                                         "\tlock_waiting_connections = {}\n")
        .named("lock_waiting_connections"),
    vorn_f<&R::buffers_checkpoint>("buf_chk", int64, total, vorn_unit::none,
                                   "buffers (blocks, 8 KiB by default) written by checkpoints since the statistics "
                                   "were reset",
                                   "\tbuffers_checkpoint = {}\n")
        .named("buffers_checkpoint"),
    vorn_f<&R::buffers_clean>("buf_clean", int64, total, vorn_unit::none,
                              "buffers written by the background writer since the statistics were reset",
                              "\tbuffers_clean = {}\n")
        .named("buffers_clean"),
    vorn_f<&R::maxwritten_clean>("maxw_clean", int64, total, vorn_unit::none,
                                 "times the background writer stopped a cleaning round for writing too many buffers, "
                                 "since the statistics were reset",
                                 "\tmaxwritten_clean = {}\n")
        .named("maxwritten_clean"),
    vorn_f<&R::buffers_backend>("buf_b", int64, total, vorn_unit::none,
                                "buffers written by client backends themselves since the statistics were reset",
                                "\tbuffers_backend = {}\n")
        .named("buffers_backend"),
    vorn_f<&R::buffers_backend_fsync>("buf_b_fsync", int64, total, vorn_unit::none,
                                      "fsync calls client backends made themselves since the statistics were reset",
                                      "\tbuffers_backend_fsync = {}\n")
        .named("buffers_backend_fsync"),
    vorn_f<&R::buffers_alloc>("buf_alloc", int64, total, vorn_unit::none,
                              "buffers allocated since the statistics were reset",
                              "\tbuffers_alloc = {}\n")
        .named("buffers_alloc"),
    vorn_f<&R::cnt_all>("slo_all", int64, level_change, vorn_unit::none,
                        "change per minute of the statements running longer than slow_query_sec; not a count",
                        "\tslo_all = {}\n")
        .named("slow_statements"),
    vorn_f<&R::cnt_dml>("slo_dml", int64, level_change, vorn_unit::none,
                        "change per minute of the INSERT, UPDATE and DELETE statements running longer than "
                        "slow_query_sec; not a count",
                        "\tslo_dml = {}\n")
        .named("slow_dml_statements"),
    vorn_f<&R::cnt_sel>("slo_sel", int64, level_change, vorn_unit::none,
                        "change per minute of the SELECT statements running longer than slow_query_sec; not a count",
                        "\tslo_sel = {}\n")
        .named("slow_select_statements"),
};

// The dump shows the latest sample (the levels), not the changes.
constexpr vorn_field_table postgre_fields = [] {
  vorn_field_table t = vorn_service_table<R>("postgresql", "Postgre", postgre_rows);
  t.dump_sample = true;
  return t;
}();
}  // namespace

// Works out the rates of the record's figures over interval through the field table.
int32_t postgre_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(postgre_fields, cnt, interval, iteration);
}
int32_t postgre_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(postgre_fields, cnt, b); }
int32_t postgre_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(postgre_fields, cnt); }
int32_t postgre_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

// The slots are init, reinit, update, delta, tobson, dump and free.
const vorn_counter_ops postgre_ops = {postgre_init,   postgre_reinit, postgre_update, postgre_delta,
                                      postgre_tobson, postgre_dump,   postgre_free};

// key_is_prefix makes any key beginning postgresql_ a counter of this kind; its line has the form
// given in form and is checked by postgre_check.
static constexpr vorn_kind postgresql_kind{.name = "postgresql",
    .key = "postgresql_",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 12,
    .text_prefix = nullptr,
    .ops = &postgre_ops,
    .fields = &postgre_fields,
    .form = "postgresql_<id> <user>:<password>@<host>:<port or socket path>",
    .check = postgre_check,
    .flag = &config.postgre_on};
VORN_REGISTER_KIND(postgresql_kind);
