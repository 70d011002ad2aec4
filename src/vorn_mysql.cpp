#include "vorn_mysql.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "bson.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_probe.h"
#include "vorn_rate.h"
#include "vorn_text.h"
#include "vorn_registry.h"
#include "vorn_complain.h"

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
void (*mysql_library_end_stub)();
// Column names: optional; every library has it, and its result's first
// member is the column name. Without it columns are taken by position.
static void *(*mysql_fetch_field_direct_stub)(vorn_mysql_res *, unsigned);

template <typename F>
static vorn_dl_symbol sym(const char *name, F *&slot) {
  return {name, reinterpret_cast<void **>(&slot)};
}

int init_mysql_lib() {
  printf("libmysqlclient: %s\n", config.mysql_lib);
  void *h = vorn_dl_open("libmysqlclient", config.mysql_lib, "libmysqlclient.so",
                         {"libmysqlclient.so.21", "libmysqlclient.so.18", "libmariadb.so.3"});
  if (!h) return 0;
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
  if (!vorn_dl_bind(h, symbols, sizeof symbols / sizeof symbols[0])) {
    dlclose(h);
    return 0;
  }
  void *end = dlsym(h, "mysql_library_end");
  if (!end) end = dlsym(h, "mysql_server_end");
  if (!end) {
    const char *err = dlerror();
    fprintf(stderr, "dlsym(mysql_library/server_end) error: %s\n", err ? err : "symbol is null");
    dlclose(h);
    return 0;
  }
  mysql_library_end_stub = reinterpret_cast<void (*)()>(end);
  mysql_fetch_field_direct_stub =
      reinterpret_cast<void *(*)(vorn_mysql_res *, unsigned)>(dlsym(h, "mysql_fetch_field_direct"));
  config.mysql_handle = h;
  return 1;
}

void vorn_mysql_lib_close() {
  if (!config.mysql_handle) return;
  if (mysql_library_end_stub) mysql_library_end_stub();
  dlclose(config.mysql_handle);
  config.mysql_handle = nullptr;
}

vorn_mysql_conn::vorn_mysql_conn() {
  if (config.mysql_handle) m_ = mysql_init_stub(nullptr);
}

vorn_mysql_conn::~vorn_mysql_conn() {
  if (m_) mysql_close_stub(m_);
}

bool vorn_mysql_conn::connect(const char *host, const char *user, const char *pass, unsigned port,
                              const char *socket) {
  if (!m_) return false;
  unsigned connect_s = vorn_sql_timeout_s(config.mysql_connect_to);
  unsigned write_s = vorn_sql_timeout_s(config.mysql_write_to);
  unsigned read_s = vorn_sql_timeout_s(config.mysql_read_to);
  mysql_options_stub(m_, VORN_MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_options_stub(m_, VORN_MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  mysql_options_stub(m_, VORN_MYSQL_OPT_READ_TIMEOUT, &read_s);
  if (!socket) {
    unsigned tcp = VORN_MYSQL_PROTOCOL_TCP;
    mysql_options_stub(m_, VORN_MYSQL_OPT_PROTOCOL, &tcp);
  }
  return mysql_real_connect_stub(m_, host, user, pass, nullptr, port, socket, 0) != nullptr;
}

const char *vorn_mysql_conn::error() const {
  const char *e = m_ ? mysql_error_stub(m_) : nullptr;
  return e ? e : "out of memory";
}

bool vorn_mysql_conn::run(const char *sql, void (*row)(void *, const vorn_sql_row &), void *ctx) {
  if (!m_ || mysql_query_stub(m_, sql) != 0) return false;
  std::unique_ptr<vorn_mysql_res, void (*)(vorn_mysql_res *)> res(mysql_store_result_stub(m_),
                                                                   mysql_free_result_stub);
  // No result: a statement without rows, or a result that could not be
  // read (then the connection has an error).
  if (!res) return error()[0] == '\0';
  constexpr unsigned kMaxNamed = 128;
  const char *names[kMaxNamed];
  vorn_sql_row r;
  r.n = mysql_num_fields_stub(res.get());
  if (mysql_fetch_field_direct_stub && r.n <= kMaxNamed) {
    r.names = names;
    for (unsigned i = 0; i < r.n; i++) {
      void *field = mysql_fetch_field_direct_stub(res.get(), i);
      names[i] = field ? *static_cast<const char *const *>(field) : nullptr;
    }
  }
  while (char **values = mysql_fetch_row_stub(res.get())) {
    r.values = values;
    row(ctx, r);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Versions

int vorn_version_compare(const vorn_version_info *ver1, const vorn_version_info *ver2) {
  if (ver1->major != ver2->major) return ver1->major > ver2->major ? 1 : -1;
  if (ver1->minor != ver2->minor) return ver1->minor > ver2->minor ? 1 : -1;
  return 0;
}

bool vorn_version_parse(const char *text, vorn_version_info *v) {
  int major = 0, minor = 0;
  if (!text || sscanf(text, "%d.%d", &major, &minor) != 2) return false;
  v->major = (uint32_t)major;
  v->minor = (uint32_t)minor;
  return true;
}

// ---------------------------------------------------------------------------
// Parsers

using mysql_data = vorn_mycustom_data_mysql;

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

const char *const VORN_MYSQL_STATUS_QUERY =
    "SHOW GLOBAL STATUS where Variable_name in ('Com_select','Com_insert','Com_update','Com_delete',"
    "'Aborted_connects','Innodb_buffer_pool_pages_data','Slow_queries','Innodb_buffer_pool_pages_free', "
    "'Uptime')";
const char *const VORN_MYSQL_INNODB_VERSION_QUERY = "SHOW VARIABLES LIKE 'innodb_version'";

const char *mysql_innodb_rows_query(bool found, const vorn_version_info &v) {
  static constexpr vorn_version_info first{5, 0}, gone{5, 7};
  if (!found || vorn_version_compare(&v, &first) < 0) return nullptr;
  if (vorn_version_compare(&v, &gone) < 0)
    return "select * from information_schema.GLOBAL_STATUS where VARIABLE_NAME like 'INNODB_ROWS_%'";
  return "SHOW GLOBAL STATUS LIKE 'Innodb_rows_%'";
}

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
  else if (n == "Innodb_buffer_pool_pages_data") d.innodb_pool = v << 14;
  else if (n == "Innodb_buffer_pool_pages_free") d.innodb_free = v << 14;
  else if (n == "Uptime") d.uptime = v;
}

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

void mysql_parse_replica_row(const vorn_sql_row &row, mysql_data &d) {
  d.is_slave = 1;
  const char *io = row.at(row.column({"Slave_IO_Running", "Replica_IO_Running"}, 10));
  const char *sql = row.at(row.column({"Slave_SQL_Running", "Replica_SQL_Running"}, 11));
  const char *behind = row.at(row.column({"Seconds_Behind_Master", "Seconds_Behind_Source"}, 32));
  d.slave_io = io && io[0] == 'Y' ? 1 : 0;
  d.slave_sql = sql && sql[0] == 'Y' ? 1 : 0;
  if (behind) d.slave_delay = vorn_sql_u64(behind);
}

// ---------------------------------------------------------------------------
// Operations

int32_t mysql_init1(vorn_mycustom_counter *cnt) {
  if (!config.mysql_handle) return 0;
  if (!vorn_alloc_records<mysql_data>(cnt, true)) return 0;
  vorn_copy(cnt->report, "Mysql");
  auto *d = static_cast<mysql_data *>(cnt->data);
  mysql_parse_conf(cnt->cfg_string, cnt->id, *d);
  printf("Mysql %s init with %s %s %s %d %s\n", cnt->id, d->user, "***", d->host, (int)d->port, d->socket);
  return 1;
}

static int32_t mysql_failed(mysql_data *d) {
  d->ok = 0;
  return 0;
}

int32_t mysql_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mysql_data *>(cnt->data);
  if (!config.mysql_handle || !d) return 0;
  vorn_mysql_conn conn;
  if (d->socket[0]) {
    if (!conn.connect("localhost", d->user, d->pass, 0, d->socket)) {
      fprintf(stderr, "Failed to connect to mysql(%s:%s@%s/%s): Error: %s\n", d->user, "***", "localhost",
              d->socket, conn.error());
      return mysql_failed(d);
    }
  } else if (d->port == 0 || d->port > 65535) {
    fprintf(stderr, "Failed to connect to mysql(%s:%s@%s:(%d | %s)): Error: %s\n", d->user, "***", d->host,
            (int)d->port, d->socket, conn.error());
    return mysql_failed(d);
  } else {
    const char *address = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
    if (!address) {
      mysql_failed(d);
      return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
    }
    if (!conn.connect(address, d->user, d->pass, d->port, nullptr)) {
      fprintf(stderr, "Failed to connect to mysql(%s:%s@%s:%d )%s: Error: %s\n", d->user, "***", address,
              (int)d->port, d->in_docker ? " (using docker)" : "", conn.error());
      return mysql_failed(d);
    }
  }
  // The status statement is the sample: without it nothing is known.
  if (!conn.query(VORN_MYSQL_STATUS_QUERY, [&](const vorn_sql_row &r) { mysql_parse_status_row(r, *d); })) {
    fprintf(stderr, "[mysql] %s: status query failed: %s\n", cnt->id, conn.error());
    return mysql_failed(d);
  }
  bool found = false;
  vorn_version_info innodb{0, 0};
  conn.query(VORN_MYSQL_INNODB_VERSION_QUERY, [&](const vorn_sql_row &r) {
    vorn_version_info v;
    if (!vorn_version_parse(r.at(1), &v)) return;
    if (!found || vorn_version_compare(&v, &innodb) > 0) innodb = v;
    found = true;
  });
  if (const char *rows = mysql_innodb_rows_query(found, innodb))
    conn.query(rows, [&](const vorn_sql_row &r) { mysql_parse_innodb_rows_row(r, *d); });
  d->is_slave = 0;
  auto replica = [&](const vorn_sql_row &r) { mysql_parse_replica_row(r, *d); };
  if (!conn.query("SHOW SLAVE STATUS", replica)) conn.query("SHOW REPLICA STATUS", replica);
  d->ok = 1;
  return 1;
}

int32_t mysql_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  if (!config.mysql_handle) return 0;
  vorn_records<mysql_data> r = vorn_records_of<mysql_data>(cnt);
  if (!r) return 0;
  // A server whose uptime went down was restarted: said once, in the next
  // report with rates.
  if (iteration == 0) cnt->restarted_flag = 0;
  else if (r.cur->uptime < r.prev->uptime) cnt->restarted_flag = 1;
  r.cur->restarted = cnt->restarted_flag;
  return vorn_delta_step<mysql_data>(cnt, iteration, [&](const mysql_data &c, const mysql_data &p, mysql_data &d) {
    cnt->restarted_flag = 0;
    d.insert = vorn_rate_per_minute(c.insert, p.insert, interval);
    d.select = vorn_rate_per_minute(c.select, p.select, interval);
    d.update = vorn_rate_per_minute(c.update, p.update, interval);
    d.delet = vorn_rate_per_minute(c.delet, p.delet, interval);
    d.aborted = vorn_rate_per_minute(c.aborted, p.aborted, interval);
    d.slow = vorn_rate_per_minute(c.slow, p.slow, interval);
    d.innodb_rows_deleted = vorn_rate_per_minute(c.innodb_rows_deleted, p.innodb_rows_deleted, interval);
    d.innodb_rows_inserted = vorn_rate_per_minute(c.innodb_rows_inserted, p.innodb_rows_inserted, interval);
    d.innodb_rows_read = vorn_rate_per_minute(c.innodb_rows_read, p.innodb_rows_read, interval);
    d.innodb_rows_updated = vorn_rate_per_minute(c.innodb_rows_updated, p.innodb_rows_updated, interval);
  });
}

int32_t mysql_tobson(vorn_mycustom_counter *cnt, bson *b) {
  if (!config.mysql_handle) return 0;
  const auto *d = static_cast<const mysql_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  vorn_bson_append_start_object(b, cnt->id);
  auto put = [&](const char *key, uint64_t v) { vorn_bson_append_long(b, key, (int64_t)v); };
  put("insert", d->insert);
  put("select", d->select);
  put("update", d->update);
  put("delete", d->delet);
  put("aborted", d->aborted);
  put("innodb_pool", d->innodb_pool);
  put("slow", d->slow);
  put("innodb_free", d->innodb_free);
  put("innodb_del", d->innodb_rows_deleted);
  put("innodb_ins", d->innodb_rows_inserted);
  put("innodb_read", d->innodb_rows_read);
  put("innodb_updated", d->innodb_rows_updated);
  if (d->is_slave) {
    put("slave_running", d->slave_io == 1 && d->slave_sql == 1 ? 1 : 0);
    put("behind_master", d->slave_delay);
  }
  put("uptime", d->uptime);
  put("restarted", (uint64_t)(d->restarted ? 1 : 0));
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t mysql_dump(vorn_mycustom_counter *cnt) {
  if (!config.mysql_handle) return 0;
  const auto *d = static_cast<const mysql_data *>(cnt->data_delta);
  if (!d) return 1;
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  printf("MyCustom %s report %s (%d):\n", cnt->report, cnt->id, d->ok);
  printf("\tuptime    = %llu\n", u(d->uptime));
  printf("\trestarted = %d\n", d->restarted);
  printf("\tinsert  = %llu\n", u(d->insert));
  printf("\tselect  = %llu\n", u(d->select));
  printf("\tupdate  = %llu\n", u(d->update));
  printf("\tdelet   = %llu\n", u(d->delet));
  printf("\taborted = %llu\n", u(d->aborted));
  printf("\tinnodb_pool = %llu\n", u(d->innodb_pool));
  printf("\tinnodb_free = %llu\n", u(d->innodb_free));
  printf("\tslow = %llu\n", u(d->slow));
  printf("\tinnodb_rows_deleted  = %llu\n", u(d->innodb_rows_deleted));
  printf("\tinnodb_rows_inserted = %llu\n", u(d->innodb_rows_inserted));
  printf("\tinnodb_rows_read     = %llu\n", u(d->innodb_rows_read));
  printf("\tinnodb_rows_updated  = %llu\n", u(d->innodb_rows_updated));
  printf("\tis_slave = %u\n", (unsigned)d->is_slave);
  if (d->is_slave) {
    printf("\tslave_sql   = %u\n", d->slave_sql);
    printf("\tslave_io    = %u\n", d->slave_io);
    printf("\tslave_delay = %llu\n", u(d->slave_delay));
  }
  return 1;
}

int32_t mysql_free(vorn_mycustom_counter *cnt) {
  if (!config.mysql_handle) return 0;
  return vorn_free_records(cnt);
}

const vorn_counter_ops mysql_ops = {mysql_init1, nullptr,     mysql_update, mysql_delta,
                                    mysql_tobson, mysql_dump, mysql_free};

static constexpr vorn_kind mysql_kind{.name = "mysql",
    .key = "mysql_",
    .key_is_prefix = true,
    .group = vorn_group::mysql,
    .text_from = 7,
    .text_prefix = nullptr,
    .ops = &mysql_ops,
    .fields = nullptr,
    .form = "mysql_<id> <user>:<password>@<host>:<port>",
    .flag = &config.mysql_on};
VORN_REGISTER_KIND(mysql_kind);
