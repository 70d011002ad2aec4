/*
 * Loads a MySQL client library at run time, binds its functions to the stub pointers, and uses
 * them to poll one server for each configured line. Connecting and querying happen only in the
 * library helper: mysql_update checks the endpoint and resolves an address, then hands a copy of
 * the record to vorn_helper_update, which runs mysql_poll under mysql_op. mysql_poll reuses a kept
 * connection when its settings match and fills the record from the status, InnoDB and replica
 * statements. mysql_delta then marks restarts and turns the counters into rates through the
 * mysql_fields table, which also drives the BSON output and the dump.
 */
#include "vorn_mysql.h"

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
// The client library

vorn_mysql *(*mysql_init_stub)(vorn_mysql *);
void (*mysql_close_stub)(vorn_mysql *);
const char *(*mysql_error_stub)(vorn_mysql *);
vorn_mysql *(*mysql_real_connect_stub)(vorn_mysql *, const char *, const char *, const char *, const char *, unsigned,
                                       const char *, unsigned long);
int (*mysql_query_stub)(vorn_mysql *, const char *);
vorn_mysql_res *(*mysql_store_result_stub)(vorn_mysql *);
char **(*mysql_fetch_row_stub)(vorn_mysql_res *);
unsigned (*mysql_num_fields_stub)(vorn_mysql_res *);
void (*mysql_free_result_stub)(vorn_mysql_res *);
int (*mysql_options_stub)(vorn_mysql *, int, const void *);
// Not among the symbols bound by vorn_dl_bind: vorn_mysql_library sets it from whichever of two
// end-function names the opened file exports.
void (*mysql_library_end_stub)();
// Column names: optional; every library has it, and its result's first
// member is the column name. Without it columns are taken by position.
static void *(*mysql_fetch_field_direct_stub)(vorn_mysql_res *, unsigned);

// Pairs a symbol name with the address of its typed slot, so vorn_dl_bind can store the looked-up
// address straight into the matching stub without a cast at each call site.
template <typename F>
static vorn_dl_symbol sym(const char *name, F *&slot) {
  return {name, reinterpret_cast<void **>(&slot)};
}

namespace {
// Process-wide: tried makes the open happen once. handle is set only after every required symbol
// and an end function were found. file names the opened library and why keeps the failure reason.
struct library_state {
  void *handle = nullptr;
  bool tried = false;
  std::string file, why;
};
library_state library;
}  // namespace

// Only the first call opens and binds. Later calls return the cached result, so a failure is
// reported again from why without a retry until vorn_mysql_library_end resets the state.
bool vorn_mysql_library(std::string &why) {
  if (!library.tried) {
    library.tried = true;
    // The versioned fallbacks cover stock installs that ship only a versioned file, including the
    // MariaDB client library.
    const vorn_dl_library lib{"MySQL client library", "mysql_lib", config.mysql_lib, "libmysqlclient.so",
                              {"libmysqlclient.so.21", "libmysqlclient.so.18", "libmariadb.so.3"}};
    void *h = vorn_dl_open(lib, library.file, library.why);
    const vorn_dl_symbol symbols[] = {
        sym("mysql_init", mysql_init_stub),
        sym("mysql_close", mysql_close_stub),
        sym("mysql_error", mysql_error_stub),
        sym("mysql_real_connect", mysql_real_connect_stub),
        sym("mysql_query", mysql_query_stub),
        sym("mysql_store_result", mysql_store_result_stub),
        sym("mysql_fetch_row", mysql_fetch_row_stub),
        sym("mysql_num_fields", mysql_num_fields_stub),
        sym("mysql_free_result", mysql_free_result_stub),
        sym("mysql_options", mysql_options_stub),
    };
    // The ten required functions must all bind. The end function is required as well, because
    // vorn_mysql_library_end calls it without a null check; without it the handle is never set.
    if (h && vorn_dl_bind(h, lib, library.file, symbols, sizeof symbols / sizeof symbols[0], library.why)) {
      void *end = dlsym(h, "mysql_library_end");
      if (!end) end = dlsym(h, "mysql_server_end");
      if (end) {
        mysql_library_end_stub = reinterpret_cast<void (*)()>(end);
        // Optional: a null result is kept, and run then leaves column names unset.
        mysql_fetch_field_direct_stub =
            reinterpret_cast<void *(*)(vorn_mysql_res *, unsigned)>(dlsym(h, "mysql_fetch_field_direct"));
        library.handle = h;
      } else {
        library.why = library.file + " lacks mysql_library_end and mysql_server_end; set mysql_lib to a " + lib.label;
      }
    }
    // On any failure after the open, the handle is closed and the file name cleared, so
    // vorn_mysql_library_file reports empty while why keeps the reason.
    if (!library.handle) {
      if (h) dlclose(h);
      library.file.clear();
    }
  }
  // why is written only on failure, so a caller's string is left untouched on success.
  if (!library.handle) why = library.why;
  return library.handle != nullptr;
}

const char *vorn_mysql_library_file() { return library.file.c_str(); }

// Assigning an empty state also clears tried, so the next vorn_mysql_library call opens and binds
// the library again.
void vorn_mysql_library_end() {
  if (library.handle) {
    mysql_library_end_stub();
    dlclose(library.handle);
  }
  library = {};
}

vorn_mysql_timeouts vorn_mysql_timeouts_configured() {
  return {config.mysql_connect_to, config.mysql_read_to, config.mysql_write_to};
}

// m_ stays null when the library is not open or mysql_init fails. connect then returns false, and
// error reports "out of memory".
vorn_mysql_conn::vorn_mysql_conn() {
  if (library.handle) m_ = mysql_init_stub(nullptr);
}

vorn_mysql_conn::~vorn_mysql_conn() {
  if (m_) mysql_close_stub(m_);
}

// Each time-out is passed through vorn_sql_timeout_s with the poll's wait. All options are set
// before mysql_real_connect, because they must already be in place for the connect. No default
// database is chosen, and the flags are 0.
bool vorn_mysql_conn::connect(const char *host, const char *user, const char *pass, unsigned port, const char *socket,
                              const vorn_mysql_timeouts &timeouts, long long wait_ms) {
  if (!m_) return false;
  unsigned connect_s = vorn_sql_timeout_s(timeouts.connect, wait_ms);
  unsigned write_s = vorn_sql_timeout_s(timeouts.write, wait_ms);
  unsigned read_s = vorn_sql_timeout_s(timeouts.read, wait_ms);
  mysql_options_stub(m_, VORN_MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_options_stub(m_, VORN_MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  mysql_options_stub(m_, VORN_MYSQL_OPT_READ_TIMEOUT, &read_s);
  // Without a socket the TCP protocol is forced, because the client library otherwise reads host
  // "localhost" as a request to use its local socket and ignores the port.
  if (!socket) {
    unsigned tcp = VORN_MYSQL_PROTOCOL_TCP;
    mysql_options_stub(m_, VORN_MYSQL_OPT_PROTOCOL, &tcp);
  }
  return mysql_real_connect_stub(m_, host, user, pass, nullptr, port, socket, 0) != nullptr;
}

// Also returns "out of memory" when the library gives no text, so callers can always format the
// result.
const char *vorn_mysql_conn::error() const {
  const char *e = m_ ? mysql_error_stub(m_) : nullptr;
  return e ? e : "out of memory";
}

// The unique_ptr frees the stored result on every return, including when a row callback is still
// running at the end of the loop.
bool vorn_mysql_conn::run(const char *sql, void (*row)(void *, const vorn_sql_row &), void *ctx) {
  if (!m_ || mysql_query_stub(m_, sql) != 0) return false;
  std::unique_ptr<vorn_mysql_res, void (*)(vorn_mysql_res *)> res(mysql_store_result_stub(m_),
                                                                   mysql_free_result_stub);
  // No result: a statement without rows, or a result that could not be
  // read (then the connection has an error).
  if (!res) return error()[0] == '\0';
  // Names are gathered only for up to 128 columns, into this stack array. With more columns, or
  // without mysql_fetch_field_direct, r.names is not set here and lookups fall back to positions.
  constexpr unsigned kMaxNamed = 128;
  const char *names[kMaxNamed];
  vorn_sql_row r;
  r.n = mysql_num_fields_stub(res.get());
  if (mysql_fetch_field_direct_stub && r.n <= kMaxNamed) {
    r.names = names;
    for (unsigned i = 0; i < r.n; i++) {
      void *field = mysql_fetch_field_direct_stub(res.get(), i);
      // A null field descriptor leaves that column without a name rather than failing the query.
      names[i] = field ? *static_cast<const char *const *>(field) : nullptr;
    }
  }
  // The values array belongs to the result and is valid only until the next fetch, so a callback
  // must copy anything it keeps.
  while (char **values = mysql_fetch_row_stub(res.get())) {
    r.values = values;
    row(ctx, r);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Versions

int vorn_version_compare(const vorn_version_info *ver1, const vorn_version_info *ver2) {
  // Only major and minor count: 5.7 against 5.6 returns 1 on the minor line, and 8.0.36 equals
  // 8.0.1.
  if (ver1->major != ver2->major) return ver1->major > ver2->major ? 1 : -1;
  if (ver1->minor != ver2->minor) return ver1->minor > ver2->minor ? 1 : -1;
  return 0;
}

bool vorn_version_parse(const char *text, vorn_version_info *v) {
  int major = 0, minor = 0;
  // Both numbers must be present. "8.0.36" gives 8 and 0, while "10" or a null text returns false
  // and leaves v untouched.
  if (!text || sscanf(text, "%d.%d", &major, &minor) != 2) return false;
  v->major = (uint32_t)major;
  v->minor = (uint32_t)minor;
  return true;
}

// ---------------------------------------------------------------------------
// Parsers

using mysql_data = vorn_mycustom_data_mysql;
static_assert(std::is_trivially_copyable_v<mysql_data>, "a poll's record crosses processes as it is");

// The id and connection fields are copied from the split line. in_docker is set when the host
// names a container, whose name vorn_probe_container writes; otherwise the name is cleared. A
// numeric last field such as 3306 becomes the port and clears the socket. Any other last field,
// for example a socket path, is stored as the socket with port 0.
void mysql_parse_conf(std::string_view conf, char (&id)[256], mysql_data &d) {
  vorn_db_conf c = vorn_db_conf_split(conf);
  vorn_copy(id, c.id);
  vorn_copy(d.user, c.user);
  vorn_copy(d.pass, c.pass);
  vorn_copy(d.host, c.host);
  d.in_docker = vorn_probe_container(c.host, d.docker_container_name, sizeof d.docker_container_name) ? 1 : 0;
  if (!d.in_docker) d.docker_container_name[0] = '\0';
  if (vorn_db_is_int(c.last)) {
    d.port = (uint32_t)vorn_sql_i64(std::string(c.last).c_str());
    d.socket[0] = '\0';
  } else {
    d.port = 0;
    vorn_copy(d.socket, c.last);
  }
}

// The ten names here are exactly the ones mysql_parse_status_row maps. A new counter has to be
// added in both places.
const char *const VORN_MYSQL_STATUS_QUERY =
    "SHOW GLOBAL STATUS where Variable_name in ('Com_select','Com_insert','Com_update','Com_delete',"
    "'Aborted_connects','Innodb_buffer_pool_pages_data','Slow_queries','Innodb_buffer_pool_pages_free', "
    "'Uptime','Innodb_page_size')";
const char *const VORN_MYSQL_INNODB_VERSION_QUERY = "SHOW VARIABLES LIKE 'innodb_version'";

// Example: 5.6 is at least 5.0 but below 5.7, so the information_schema table is used; 8.0 gets
// SHOW GLOBAL STATUS; a server without an innodb_version row gets null, and no row query runs.
const char *mysql_innodb_rows_query(bool found, const vorn_version_info &v) {
  static constexpr vorn_version_info first{5, 0}, gone{5, 7};
  if (!found || vorn_version_compare(&v, &first) < 0) return nullptr;
  if (vorn_version_compare(&v, &gone) < 0)
    return "select * from information_schema.GLOBAL_STATUS where VARIABLE_NAME like 'INNODB_ROWS_%'";
  return "SHOW GLOBAL STATUS LIKE 'Innodb_rows_%'";
}

// Rows with a null name, with fewer than two columns, or with an unlisted name are ignored. A
// counter the server did not return keeps whatever value the record already held.
void mysql_parse_status_row(const vorn_sql_row &row, mysql_data &d) {
  const char *name = row.at(0);
  if (!name || row.n < 2) return;
  std::string_view n(name);
  uint64_t v = vorn_sql_u64(row.at(1));
  if (n == "Com_insert") d.insert = v;
  else if (n == "Com_select") d.select = v;
  else if (n == "Com_update") d.update = v;
  else if (n == "Com_delete") d.delet = v;
  else if (n == "Aborted_connects") d.aborted = v;
  else if (n == "Slow_queries") d.slow = v;
  else if (n == "Innodb_buffer_pool_pages_data") d.innodb_pool_pages = v;
  else if (n == "Innodb_buffer_pool_pages_free") d.innodb_free_pages = v;
  else if (n == "Innodb_page_size") d.innodb_page_size = v;
  else if (n == "Uptime") d.uptime = v;
}

// A page size of 0 falls back to 16384. For example, 1000 pages with no page size reported give
// 16,384,000 bytes.
uint64_t mysql_innodb_bytes(const mysql_data &d, uint64_t pages) {
  return pages * (d.innodb_page_size ? d.innodb_page_size : 16384);
}

// Both spellings are accepted: the information_schema table gives upper-case names, and SHOW
// GLOBAL STATUS gives mixed case.
void mysql_parse_innodb_rows_row(const vorn_sql_row &row, mysql_data &d) {
  const char *name = row.at(0);
  if (!name || row.n < 2) return;
  std::string_view n(name);
  uint64_t v = vorn_sql_u64(row.at(1));
  if (n == "INNODB_ROWS_DELETED" || n == "Innodb_rows_deleted") d.innodb_rows_deleted = v;
  else if (n == "INNODB_ROWS_INSERTED" || n == "Innodb_rows_inserted") d.innodb_rows_inserted = v;
  else if (n == "INNODB_ROWS_READ" || n == "Innodb_rows_read") d.innodb_rows_read = v;
  else if (n == "INNODB_ROWS_UPDATED" || n == "Innodb_rows_updated") d.innodb_rows_updated = v;
}

// Any row at all marks the server as a replica. The fallback positions 10, 11 and 32 apply when a
// name is not found. Only a first letter 'Y' counts as running, so "Yes" gives 1 while "No" or
// "Connecting" give 0. A null delay keeps the previous slave_delay.
void mysql_parse_replica_row(const vorn_sql_row &row, mysql_data &d) {
  d.is_slave = 1;
  const char *io = row.at(row.column({"Slave_IO_Running", "Replica_IO_Running"}, 10));
  const char *sql = row.at(row.column({"Slave_SQL_Running", "Replica_SQL_Running"}, 11));
  const char *behind = row.at(row.column({"Seconds_Behind_Master", "Seconds_Behind_Source"}, 32));
  d.slave_io = io && io[0] == 'Y' ? 1 : 0;
  d.slave_sql = sql && sql[0] == 'Y' ? 1 : 0;
  if (behind) d.slave_delay = vorn_sql_u64(behind);
}

// Both the socket form and the container host form are accepted.
bool mysql_check(const char *text, std::string &why) {
  return vorn_db_check(text, {.socket = true, .container = true}, why);
}

// ---------------------------------------------------------------------------
// Operations

int32_t mysql_init1(vorn_mycustom_counter *cnt) {
  // Returns 0 when the records cannot be allocated. The log line prints the password as "***".
  if (!vorn_alloc_records<mysql_data>(cnt, true)) return 0;
  vorn_copy(cnt->report, "Mysql");
  auto *d = static_cast<mysql_data *>(cnt->data);
  mysql_parse_conf(cnt->cfg_string, cnt->id, *d);
  printf("Mysql %s init with %s %s %s %d %s\n", cnt->id, d->user, "***", d->host, (int)d->port, d->socket);
  return 1;
}

namespace {

// A poll as the library helper runs it: the record, where to connect
// ("localhost" for the socket form, else the IPv4 text of the host or its
// container) and the configured time-outs.
struct mysql_job {
  mysql_data d;
  // Holds either "localhost" or the resolved IPv4 text, which fits well within 64 bytes.
  char address[64];
  vorn_mysql_timeouts timeouts;
};

// Every client-library call of an update, in the helper. The connection is
// kept there for the next poll: none of the figures counts the probe's
// connects (Com_* count statements, Aborted_connects failed logins), so
// they are the same whether it connects anew or not. A kept connection the
// server closed meanwhile (a restart) is made anew once.
bool mysql_poll(void *job, vorn_helper_call &call) {
  mysql_job &j = *static_cast<mysql_job *>(job);
  mysql_data &d = j.d;
  std::string &why = call.why;
  // Cleared first, so every early return leaves the record marked as failed.
  d.ok = 0;
  if (!vorn_mysql_library(why)) return false;
  const char *socket = d.socket[0] ? d.socket : nullptr;
  unsigned port = socket ? 0 : d.port;
  // The key joins every connection parameter with newlines. A kept connection is reused only when
  // all of them match, so a changed password, port or socket leads to a new connection.
  std::string settings = std::string(j.address) + '\n' + d.user + '\n' + d.pass + '\n' + std::to_string(port) +
                         '\n' + (socket ? socket : "");
  vorn_mysql_conn *conn = nullptr;
  // Reads conn at call time, so the text comes from whichever connection failed last; with none it
  // is empty.
  auto error = [&] { return vorn_probe_first_line(conn ? conn->error() : "", d.pass); };
  // At most two passes. A failing status query on a reused connection drops it, and the second
  // pass connects fresh. A fresh connection that fails its connect or its status query returns at
  // once.
  for (int attempt = 0;; attempt++) {
    conn = call.kept.find<vorn_mysql_conn>(settings);
    bool reused = conn != nullptr;
    if (!conn) {
      auto fresh = std::make_unique<vorn_mysql_conn>();
      conn = fresh.get();
      if (!fresh->connect(j.address, d.user, d.pass, port, socket, j.timeouts, call.wait_ms)) {
        if (socket)
          return vorn_sql_fail(why, "Failed to connect to mysql(%s:***@%s/%s): Error: %s", d.user, j.address, socket,
                               error().c_str());
        return vorn_sql_fail(why, "Failed to connect to mysql(%s:***@%s:%d )%s: Error: %s", d.user, j.address,
                             (int)d.port, d.in_docker ? " (using docker)" : "", error().c_str());
      }
      // keep takes ownership and returns the stored connection. On the failed-connect returns
      // above, fresh still owns the connection and closes it.
      conn = call.kept.keep(std::move(fresh), settings);
    }
    // The status statement is the sample: without it nothing is known.
    if (conn->query(VORN_MYSQL_STATUS_QUERY, [&](const vorn_sql_row &r) { mysql_parse_status_row(r, d); })) break;
    if (!reused || attempt > 0) return vorn_sql_fail(why, "status query failed: %s", error().c_str());
    call.kept.drop();
  }
  // Only rows whose second column parses are used, and of several such rows the highest version
  // wins.
  bool found = false;
  vorn_version_info innodb{0, 0};
  conn->query(VORN_MYSQL_INNODB_VERSION_QUERY, [&](const vorn_sql_row &r) {
    vorn_version_info v;
    if (!vorn_version_parse(r.at(1), &v)) return;
    if (!found || vorn_version_compare(&v, &innodb) > 0) innodb = v;
    found = true;
  });
  // The row counters, the version and the replica state are best effort: their failures are
  // ignored, and the sample counts as good once the status query has succeeded.
  if (const char *rows = mysql_innodb_rows_query(found, innodb))
    conn->query(rows, [&](const vorn_sql_row &r) { mysql_parse_innodb_rows_row(r, d); });
  // Reset because only a returned row sets it: a primary returns no rows and stays 0. SHOW REPLICA
  // STATUS is tried only when SHOW SLAVE STATUS fails as a statement.
  d.is_slave = 0;
  auto replica = [&](const vorn_sql_row &r) { mysql_parse_replica_row(r, d); };
  if (!conn->query("SHOW SLAVE STATUS", replica)) conn->query("SHOW REPLICA STATUS", replica);
  d.ok = 1;
  return true;
}

// The job size lets the helper carry a mysql_job by bytes. vorn_mysql_library_end is given as the
// helper's end function.
constexpr vorn_helper_op mysql_op{"mysql", vorn_library::mysql, sizeof(mysql_job), mysql_poll,
                                  vorn_mysql_library_end};
VORN_REGISTER_HELPER_OP(mysql_op);

}  // namespace

// The endpoint is checked here, before any helper work. Without a socket, a port of 0 or above
// 65535 fails immediately.
int32_t mysql_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mysql_data *>(cnt->data);
  if (!d) return 0;
  if (!d->socket[0] && (d->port == 0 || d->port > 65535)) {
    d->ok = 0;
    return vorn_counter_failed(cnt, "Failed to connect to mysql(%s:***@%s:(%d | %s)): Error: ", d->user, d->host,
                               (int)d->port, d->socket);
  }
  // The socket form connects to "localhost", which together with the socket argument reaches the
  // local server. The TCP form resolves the host, or the container's address when in_docker is
  // set. Null means resolution failed.
  const char *address =
      d->socket[0] ? "localhost" : vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!address) {
    d->ok = 0;
    return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  }
  // The job is zero-initialised and then given a copy of the current record, so fields the poll
  // does not refresh carry their previous values.
  mysql_job job{};
  job.d = *d;
  vorn_copy(job.address, address);
  job.timeouts = vorn_mysql_timeouts_configured();
  return vorn_helper_update(cnt, mysql_op, job);
}

namespace {
using R = mysql_data;
using enum vorn_btype;
using enum vorn_measure;

const R &rec(const void *r) { return *static_cast<const R *>(r); }
bool replica(const void *r) { return rec(r).is_slave != 0; }
// Computed rather than read directly, because the byte count needs both the page count and the
// page size.
vorn_value pool_bytes(const void *r) { return vorn_value::of_u64(mysql_innodb_bytes(rec(r), rec(r).innodb_pool_pages)); }
vorn_value free_bytes(const void *r) { return vorn_value::of_u64(mysql_innodb_bytes(rec(r), rec(r).innodb_free_pages)); }
vorn_value replication_running(const void *r) {
  // Reports 1 only when both threads report running; either one stopped gives 0.
  return vorn_value::of_u64(rec(r).slave_io == 1 && rec(r).slave_sql == 1 ? 1 : 0);
}
vorn_value restarted(const void *r) { return vorn_value::of_u64(rec(r).restarted ? 1 : 0); }

// per_minute rows are counters turned into rates by vorn_fields_rates, while level and state rows
// are reported as sampled. Rows marked only_when(replica) apply only when is_slave is nonzero. The
// .at numbers do not follow the order of the list.
constexpr vorn_field mysql_rows[] = {
    vorn_f<&R::insert>("insert", int64, per_minute, vorn_unit::none, "INSERT statements run (Com_insert)",
                       "\tinsert  = {}\n")
        .named("inserts")
        .at(3),
    vorn_f<&R::select>("select", int64, per_minute, vorn_unit::none, "SELECT statements run (Com_select)",
                       "\tselect  = {}\n")
        .named("selects")
        .at(4),
    vorn_f<&R::update>("update", int64, per_minute, vorn_unit::none, "UPDATE statements run (Com_update)",
                       "\tupdate  = {}\n")
        .named("updates")
        .at(5),
    vorn_f<&R::delet>("delete", int64, per_minute, vorn_unit::none, "DELETE statements run (Com_delete)",
                      "\tdelet   = {}\n")
        .named("deletes")
        .at(6),
    vorn_f<&R::aborted>("aborted", int64, per_minute, vorn_unit::none,
                        "attempts to connect to the server that failed (Aborted_connects)", "\taborted = {}\n")
        .named("aborted_connects")
        .at(7),
    vorn_fc(pool_bytes, "innodb_pool", int64, level, vorn_unit::bytes,
            "InnoDB buffer pool holding data now (Innodb_buffer_pool_pages_data times the page size)",
            "\tinnodb_pool = {}\n")
        .named("innodb_pool_data")
        .clears<&R::innodb_pool_pages>()
        .at(8),
    vorn_f<&R::slow>("slow", int64, per_minute, vorn_unit::none,
                     "statements that ran longer than long_query_time (Slow_queries)", "\tslow = {}\n")
        .named("slow_queries")
        .at(10),
    vorn_fc(free_bytes, "innodb_free", int64, level, vorn_unit::bytes,
            "InnoDB buffer pool free now (Innodb_buffer_pool_pages_free times the page size)", "\tinnodb_free = {}\n")
        .named("innodb_pool_free")
        .clears<&R::innodb_free_pages>()
        .at(9),
    vorn_f<&R::innodb_rows_deleted>("innodb_del", int64, per_minute, vorn_unit::none,
                                    "rows deleted from InnoDB tables (Innodb_rows_deleted; 0 on servers without it, "
                                    "as MariaDB from 10.10 on)",
                                    "\tinnodb_rows_deleted  = {}\n")
        .named("innodb_rows_deleted")
        .at(11),
    vorn_f<&R::innodb_rows_inserted>("innodb_ins", int64, per_minute, vorn_unit::none,
                                     "rows inserted into InnoDB tables (Innodb_rows_inserted; 0 on servers without it)",
                                     "\tinnodb_rows_inserted = {}\n")
        .named("innodb_rows_inserted")
        .at(12),
    vorn_f<&R::innodb_rows_read>("innodb_read", int64, per_minute, vorn_unit::none,
                                 "rows read from InnoDB tables (Innodb_rows_read; 0 on servers without it)",
                                 "\tinnodb_rows_read     = {}\n")
        .named("innodb_rows_read")
        .at(13),
    vorn_f<&R::innodb_rows_updated>("innodb_updated", int64, per_minute, vorn_unit::none,
                                    "rows updated in InnoDB tables (Innodb_rows_updated; 0 on servers without it)",
                                    "\tinnodb_rows_updated  = {}\n")
        .named("innodb_rows_updated")
        .at(14),
    vorn_fc(replication_running, "slave_running", int64, state, vorn_unit::none,
            "1: both replication threads (I/O and SQL) run; on a replica only")
        .named("replication_running")
        .only_when(replica),
    vorn_f<&R::slave_delay>("behind_master", int64, level, vorn_unit::seconds,
                            "how far the replica is behind its primary (Seconds_Behind_Master; the last known value "
                            "while the server gives none); on a replica only",
                            "\tslave_delay = {}\n")
        .named("replication_delay")
        .only_when(replica)
        .at(18),
    vorn_f<&R::uptime>("uptime", int64, level, vorn_unit::seconds, "time since the server started",
                       "\tuptime    = {}\n")
        .at(1),
    vorn_fc(restarted, "restarted", int64, state, vorn_unit::none,
            "1: the server restarted (its uptime went down) since the last report", "\trestarted = {}\n")
        .at(2),
    vorn_f<&R::is_slave>(nullptr, int64, state, vorn_unit::none, "1: the server is a replica", "\tis_slave = {}\n")
        .at(15),
    vorn_f<&R::slave_sql>(nullptr, int64, state, vorn_unit::none, "1: the replication SQL thread runs",
                          "\tslave_sql   = {}\n")
        .only_when(replica)
        .at(16),
    vorn_f<&R::slave_io>(nullptr, int64, state, vorn_unit::none, "1: the replication I/O thread runs",
                         "\tslave_io    = {}\n")
        .only_when(replica)
        .at(17),
};

constexpr vorn_field_table mysql_fields =
    vorn_by_id_table<R>("mysql", "Mysql", mysql_rows, "MyCustom {report} report {id} ({ok}):\n");
}  // namespace

// The plain delta, and a restart: a server whose uptime went down was
// restarted, which the next report with rates says once (a failed poll in
// between does not lose it).
int32_t mysql_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  // Without records there is nothing to do, and 1 is still returned.
  vorn_records<mysql_data> r = vorn_records_of<mysql_data>(cnt);
  if (!r) return 1;
  // Example: previous uptime 86400 and current uptime 120 sets the flag. Iteration 0 has no
  // earlier sample to compare with, so the flag is cleared.
  if (iteration == 0) cnt->restarted_flag = 0;
  else if (r.cur->uptime < r.prev->uptime) cnt->restarted_flag = 1;
  // Copied before the rates are computed, so the restarted field of this report sees it.
  r.cur->restarted = cnt->restarted_flag;
  vorn_fields_rates(mysql_fields, cnt, interval, iteration);
  // Cleared only after a report whose delta is ok, so a restart seen just before a failed poll is
  // still reported by the next good one.
  if (r.delta->ok) cnt->restarted_flag = 0;
  return 1;
}

int32_t mysql_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(mysql_fields, cnt, b); }
int32_t mysql_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(mysql_fields, cnt); }
int32_t mysql_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops mysql_ops = {mysql_init1, nullptr,     mysql_update, mysql_delta,
                                    mysql_tobson, mysql_dump, mysql_free};

static constexpr vorn_kind mysql_kind{.name = "mysql",
    .key = "mysql_",
    .key_is_prefix = true,
    .group = vorn_group::mysql,
    .text_from = 7,
    .text_prefix = nullptr,
    .ops = &mysql_ops,
    .fields = &mysql_fields,
    .form = "mysql_<id> <user>:<password>@<host>:<port or socket path>",
    .check = mysql_check,
    .flag = &config.mysql_on};
VORN_REGISTER_KIND(mysql_kind);
