#pragma once
// MySQL probe: statement, abort and slow-query rates, InnoDB buffer pool and
// row operations, replication state and uptime of one server per line,
// through the MySQL client library opened at run time. The library binding
// is shared with the Sphinx probe.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"
#include "vorn_sql.h"

// ---------------------------------------------------------------------------
// The client library, opened and bound at run time (never linked)

struct vorn_mysql;      // MYSQL
struct vorn_mysql_res;  // MYSQL_RES

// Options of mysql_options, with the values every client library gives them.
enum vorn_mysql_option : int {
  VORN_MYSQL_OPT_CONNECT_TIMEOUT = 0,
  VORN_MYSQL_OPT_PROTOCOL = 9,
  VORN_MYSQL_OPT_READ_TIMEOUT = 11,
  VORN_MYSQL_OPT_WRITE_TIMEOUT = 12,
};
constexpr unsigned VORN_MYSQL_PROTOCOL_TCP = 1;

extern vorn_mysql *(*mysql_init_stub)(vorn_mysql *);
extern void (*mysql_close_stub)(vorn_mysql *);
extern const char *(*mysql_error_stub)(vorn_mysql *);
extern vorn_mysql *(*mysql_real_connect_stub)(vorn_mysql *, const char *host, const char *user, const char *passwd,
                                              const char *db, unsigned port, const char *unix_socket,
                                              unsigned long flags);
extern int (*mysql_query_stub)(vorn_mysql *, const char *);
extern vorn_mysql_res *(*mysql_store_result_stub)(vorn_mysql *);
extern char **(*mysql_fetch_row_stub)(vorn_mysql_res *);
extern unsigned (*mysql_num_fields_stub)(vorn_mysql_res *);
extern void (*mysql_free_result_stub)(vorn_mysql_res *);
extern int (*mysql_options_stub)(vorn_mysql *, int option, const void *arg);
extern void (*mysql_library_end_stub)();

// Opens the library that mysql_lib names (or, when that is the default
// name and not installed, a stock versioned file) and binds its functions,
// once per process: in the library helper, never in the agent. False with
// the reason (the files tried, the key to set) in why.
bool vorn_mysql_library(std::string &why);
// The file that was opened; empty before.
const char *vorn_mysql_library_file();
// The library's end function, then the handle is closed (the helper's end).
void vorn_mysql_library_end();

// The configured time-outs of a connection (mysql_connect_to,
// mysql_read_to, mysql_write_to), in seconds; 0 or less: none configured.
struct vorn_mysql_timeouts {
  int32_t connect, read, write;
};
vorn_mysql_timeouts vorn_mysql_timeouts_configured();

// One connection: closed by its owner on every path.
class vorn_mysql_conn {
 public:
  vorn_mysql_conn();
  ~vorn_mysql_conn();
  vorn_mysql_conn(const vorn_mysql_conn &) = delete;
  vorn_mysql_conn &operator=(const vorn_mysql_conn &) = delete;

  explicit operator bool() const { return m_ != nullptr; }
  // Sets the three time-outs (each cut to the poll's wait) and, for a TCP
  // endpoint, the TCP protocol, so "localhost:<port>" means that port.
  bool connect(const char *host, const char *user, const char *pass, unsigned port, const char *socket,
               const vorn_mysql_timeouts &timeouts = {10, 3, 3}, long long wait_ms = 10000);
  const char *error() const;
  // Runs a statement and calls row(vorn_sql_row) for each row of its
  // result; false when the statement failed.
  template <typename F>
  bool query(const char *sql, F row) {
    return run(sql, [](void *ctx, const vorn_sql_row &r) { (*static_cast<F *>(ctx))(r); }, &row);
  }

 private:
  bool run(const char *sql, void (*row)(void *, const vorn_sql_row &), void *ctx);
  vorn_mysql *m_ = nullptr;
};

// ---------------------------------------------------------------------------
// Versions

struct vorn_version_info {
  uint32_t major;
  uint32_t minor;
};

// 1 when ver1 is greater, -1 when smaller, 0 when equal (major, then minor).
int vorn_version_compare(const vorn_version_info *ver1, const vorn_version_info *ver2);
// "<major>.<minor>" at the start of text; false when it is not there.
bool vorn_version_parse(const char *text, vorn_version_info *v);

// ---------------------------------------------------------------------------
// The probe

// One sample. Trivially copyable and free of pointers: a poll fills it
// wherever it runs.
struct vorn_mycustom_data_mysql {
  char user[256];
  char pass[256];
  char host[256];
  char socket[256];
  uint32_t port;
  int ok;
  int in_docker;
  char docker_container_name[128];
  uint64_t insert;
  uint64_t select;
  uint64_t update;
  uint64_t delet;
  uint64_t aborted;
  uint64_t innodb_pool_pages;  // buffer pool pages holding data
  uint64_t innodb_free_pages;  // free buffer pool pages
  uint64_t innodb_page_size;   // bytes; 0 when the server did not say (16 KiB then)
  uint64_t slow;
  uint64_t innodb_rows_deleted;
  uint64_t innodb_rows_inserted;
  uint64_t innodb_rows_read;
  uint64_t innodb_rows_updated;
  uint8_t is_slave;
  uint32_t slave_io;
  uint32_t slave_sql;
  uint64_t slave_delay;
  uint64_t uptime;
  int restarted;
};

// Splits "<id> <user>:<password>@<host>:<port or socket>" (host may be
// "[container]") into id and the record's connection fields.
void mysql_parse_conf(std::string_view conf, char (&id)[256], vorn_mycustom_data_mysql &d);
// Whether a configuration text (after "mysql_") has a form the probe reads;
// false with what is wrong in why.
bool mysql_check(const char *text, std::string &why);

// The statements of one update.
extern const char *const VORN_MYSQL_STATUS_QUERY;
extern const char *const VORN_MYSQL_INNODB_VERSION_QUERY;
// The InnoDB row counters' statement for a server whose innodb_version is
// v: none (null) below 5.0 or without InnoDB (found false), the
// information_schema table up to 5.6, SHOW GLOBAL STATUS from 5.7 on (where
// that table is gone).
const char *mysql_innodb_rows_query(bool found, const vorn_version_info &v);

// One row of the status statement (name, value) into the record.
void mysql_parse_status_row(const vorn_sql_row &row, vorn_mycustom_data_mysql &d);
// One row of the InnoDB row counters (either statement) into the record.
void mysql_parse_innodb_rows_row(const vorn_sql_row &row, vorn_mycustom_data_mysql &d);
// One row of SHOW SLAVE/REPLICA STATUS, its columns found by name (the
// classic positions when the names are unknown).
void mysql_parse_replica_row(const vorn_sql_row &row, vorn_mycustom_data_mysql &d);
// Bytes of a number of InnoDB pages, at the server's page size.
uint64_t mysql_innodb_bytes(const vorn_mycustom_data_mysql &d, uint64_t pages);

int32_t mysql_init1(vorn_mycustom_counter *cnt);
int32_t mysql_update(vorn_mycustom_counter *cnt);
int32_t mysql_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t mysql_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t mysql_dump(vorn_mycustom_counter *cnt);
int32_t mysql_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops mysql_ops;
