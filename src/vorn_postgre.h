#pragma once
// PostgreSQL probe: committed and rolled-back transactions, checkpoint and
// background-writer totals, connections by state and by waiting, and
// statements running longer than slow_query_sec, of one server per line,
// through libpq opened at run time.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"
#include "vorn_sql.h"

// ---------------------------------------------------------------------------
// libpq, opened and bound at run time in the library helper (never linked)

struct vorn_pg_conn;    // PGconn
struct vorn_pg_result;  // PGresult

constexpr int VORN_PG_CONNECTION_OK = 0;
constexpr int VORN_PG_TUPLES_OK = 2;

extern vorn_pg_conn *(*PQconnectdb_stub)(const char *);
extern vorn_pg_conn *(*PQsetdbLogin_stub)(const char *host, const char *port, const char *options, const char *tty,
                                          const char *dbname, const char *login, const char *pwd);
extern int (*PQstatus_stub)(const vorn_pg_conn *);
extern vorn_pg_result *(*PQexec_stub)(vorn_pg_conn *, const char *);
extern char *(*PQgetvalue_stub)(const vorn_pg_result *, int row, int column);
extern int (*PQresultStatus_stub)(const vorn_pg_result *);
extern int (*PQntuples_stub)(const vorn_pg_result *);
extern int (*PQnfields_stub)(const vorn_pg_result *);
extern char *(*PQfname_stub)(const vorn_pg_result *, int column);
extern char *(*PQerrorMessage_stub)(const vorn_pg_conn *);
extern void (*PQclear_stub)(vorn_pg_result *);
extern void (*PQfinish_stub)(vorn_pg_conn *);

// Opens the library that postgre_lib names (or libpq.so.5 when that is the
// default name and not installed) and binds its functions, once per
// process: in the library helper, never in the agent. False with the reason
// (the files tried, the key to set) in why.
bool vorn_postgre_library(std::string &why);

// ---------------------------------------------------------------------------
// The probe

// One sample. Trivially copyable and free of pointers: a poll fills it
// wherever it runs. The connection and statement counts by state are levels
// whose delta is their change per minute, which may be negative.
struct vorn_mycustom_data_postgre {
  char user[256];
  char pass[256];
  char host[256];
  char socket[256];
  char port[256];
  int ok;
  uint64_t commited;
  uint64_t rolled_back;
  uint64_t checkpoint_timeout;
  uint64_t checkpoint_segments;
  uint64_t connections;
  int64_t active_connections;
  int64_t idle_connections;
  int64_t idle_in_transact_conn;
  int64_t lock_waiting_connections;
  uint64_t buffers_checkpoint;
  uint64_t buffers_clean;
  uint64_t maxwritten_clean;
  uint64_t buffers_backend;
  uint64_t buffers_backend_fsync;
  uint64_t buffers_alloc;
  int64_t cnt_all;
  int64_t cnt_dml;
  int64_t cnt_sel;
};

// Splits "<id> <user>:<password>@<host>:<port or socket>" into id and the
// record.
void postgre_parse_conf(std::string_view conf, char (&id)[256], vorn_mycustom_data_postgre &d);
// Whether a configuration text (after "postgresql_") has a form the probe
// reads; false with what is wrong in why.
bool postgre_check(const char *text, std::string &why);

// Where libpq connects for a socket text: the socket's directory as the
// host, and the port from a socket file named ".s.PGSQL.<port>" (empty: the
// default port); a directory is used as it is.
void postgre_socket_endpoint(std::string_view socket, std::string &dir, std::string &port);

// The slow-statement statement for a threshold text: servers up to 9.1
// (old) and later ones. res holds 2048 characters.
void get_query_str_old(const char *sec, char *res);
void get_query_str(const char *sec, char *res);

// The statements of one update for a server version (server_version_num).
struct postgre_statements {
  const char *checkpoints;  // checkpoint and background-writer totals
  const char *states;       // connections by state; null before 9.2
  const char *waiting;      // client connections waiting for a lock or not
  char slow[2048];          // statements running past the threshold
};
void postgre_statements_for(long version, const char *slow_sec, postgre_statements &s);

// Rows of each statement into the record (columns by name where the
// statement names them).
void postgre_parse_checkpoints_row(const vorn_sql_row &row, vorn_mycustom_data_postgre &d);
void postgre_parse_xact_row(const vorn_sql_row &row, vorn_mycustom_data_postgre &d);
void postgre_parse_state_row(const vorn_sql_row &row, vorn_mycustom_data_postgre &d);
void postgre_parse_waiting_row(const vorn_sql_row &row, vorn_mycustom_data_postgre &d);
void postgre_parse_slow_row(const vorn_sql_row &row, vorn_mycustom_data_postgre &d);

int32_t postgre_init(vorn_mycustom_counter *cnt);
int32_t postgre_reinit(vorn_mycustom_counter *cnt);
int32_t postgre_update(vorn_mycustom_counter *cnt);
int32_t postgre_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration);
int32_t postgre_tobson(vorn_mycustom_counter *cnt, bson *b);
int32_t postgre_dump(vorn_mycustom_counter *cnt);
int32_t postgre_free(vorn_mycustom_counter *cnt);

extern const vorn_counter_ops postgre_ops;
