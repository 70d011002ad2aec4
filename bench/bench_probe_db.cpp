// One poll of the MySQL, Sphinx and PostgreSQL probes against their real
// servers (MariaDB, searchd, PostgreSQL 15), through their library helper,
// beside the same statements run bare through the same client library in
// this process (run, read every row, no parsing; on a kept connection for
// MySQL, whose helper keeps its connection, on a new one per poll for Sphinx
// and PostgreSQL, whose probes connect per poll), in the same run. CPU time
// is the client side's: for a probe this process's and its helper's
// together (total_cpu_us), not the server's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench_helper.h"
#include "sql_servers.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_helper.h"
#include "vorn_mysql.h"
#include "vorn_postgre.h"
#include "vorn_sphinx.h"

namespace {

// The libraries, opened here for the bare loops (the probes' helpers open
// their own).
struct Libraries {
  Libraries() {
    init_config();
    std::string why;
    mysql = vorn_mysql_library(why);
    postgre = vorn_postgre_library(why);
  }
  bool mysql = false, postgre = false;
};

Libraries &libs() {
  static Libraries l;
  return l;
}

MariaDb *mariadb() {
  static std::unique_ptr<MariaDb> s = [] {
    auto m = std::make_unique<MariaDb>(1);
    if (!m->ready() || !m->set_up_primary()) m.reset();
    return m;
  }();
  return s.get();
}

Postgres *postgres() {
  static std::unique_ptr<Postgres> s = [] {
    auto p = std::make_unique<Postgres>();
    if (!p->ready() || !p->set_up()) p.reset();
    return p;
  }();
  return s.get();
}

Sphinx *sphinx() {
  static std::unique_ptr<Sphinx> s = [] {
    auto x = std::make_unique<Sphinx>();
    if (!x->ready()) x.reset();
    return x;
  }();
  return s.get();
}

std::string line(const char *id, const std::string &pass, int port) {
  return std::string(id) + " " + kMonUser + ":" + pass + "@127.0.0.1:" + std::to_string(port) + "\n";
}

// ---------------------------------------------------------------------------
// MySQL

void BM_MysqlProbePoll(benchmark::State &state) {
  if (!libs().mysql || !mariadb()) return state.SkipWithError("no MariaDB");
  Counter c(line("db", kMonPass, mariadb()->port()), mysql_ops);
  probe_poll(state, c.c, vorn_library::mysql);
}

// The same three statements through the same library on one connection,
// rows read, nothing parsed.
void BM_MysqlBare(benchmark::State &state) {
  if (!libs().mysql || !mariadb()) return state.SkipWithError("no MariaDB");
  const char *statements[] = {VORN_MYSQL_STATUS_QUERY, VORN_MYSQL_INNODB_VERSION_QUERY, "SHOW SLAVE STATUS"};
  vorn_mysql *m = mysql_init_stub(nullptr);
  if (!mysql_real_connect_stub(m, "127.0.0.1", kMonUser, kMonPass, nullptr, (unsigned)mariadb()->port(), nullptr, 0)) {
    mysql_close_stub(m);
    return state.SkipWithError("connect failed");
  }
  Cpu cpu(state, 0);
  for (auto _ : state) {
    for (const char *sql : statements) {
      if (mysql_query_stub(m, sql) != 0) continue;
      vorn_mysql_res *r = mysql_store_result_stub(m);
      if (!r) continue;
      while (char **row = mysql_fetch_row_stub(r)) benchmark::DoNotOptimize(row);
      mysql_free_result_stub(r);
    }
  }
  mysql_close_stub(m);
}

// ---------------------------------------------------------------------------
// Sphinx

void BM_SphinxProbePoll(benchmark::State &state) {
  if (!libs().mysql || !sphinx()) return state.SkipWithError("no searchd");
  Counter c(line("search", "", sphinx()->port()), sphinx_ops);
  probe_poll(state, c.c, vorn_library::mysql);
}

void BM_SphinxBare(benchmark::State &state) {
  if (!libs().mysql || !sphinx()) return state.SkipWithError("no searchd");
  Cpu cpu(state, 0);
  for (auto _ : state) {
    vorn_mysql *m = mysql_init_stub(nullptr);
    if (!mysql_real_connect_stub(m, "127.0.0.1", kMonUser, "", nullptr, (unsigned)sphinx()->port(), nullptr, 0)) {
      mysql_close_stub(m);
      state.SkipWithError("connect failed");
      break;
    }
    if (mysql_query_stub(m, "SHOW STATUS;") == 0) {
      if (vorn_mysql_res *r = mysql_store_result_stub(m)) {
        while (char **row = mysql_fetch_row_stub(r)) benchmark::DoNotOptimize(row);
        mysql_free_result_stub(r);
      }
    }
    mysql_close_stub(m);
  }
}

// ---------------------------------------------------------------------------
// PostgreSQL

void BM_PostgreProbePoll(benchmark::State &state) {
  if (!libs().postgre || !postgres()) return state.SkipWithError("no PostgreSQL");
  Counter c(line("main", kMonPass, postgres()->port()), postgre_ops);
  probe_poll(state, c.c, vorn_library::postgre);
}

void BM_PostgreBare(benchmark::State &state) {
  if (!libs().postgre || !postgres()) return state.SkipWithError("no PostgreSQL");
  postgre_statements s;
  postgre_statements_for(150000, "100", s);
  const char *statements[] = {"show server_version_num", s.checkpoints,
                              "select sum(xact_commit) as comminCnt, sum(xact_rollback) as rollbackCnt  from "
                              "pg_stat_database",
                              s.states, s.waiting, s.slow};
  std::string port = std::to_string(postgres()->port());
  Cpu cpu(state, 0);
  for (auto _ : state) {
    vorn_pg_conn *c =
        PQsetdbLogin_stub("127.0.0.1", port.c_str(), nullptr, nullptr, "postgres", kMonUser, kMonPass);
    if (PQstatus_stub(c) != VORN_PG_CONNECTION_OK) {
      PQfinish_stub(c);
      state.SkipWithError("connect failed");
      break;
    }
    for (const char *sql : statements) {
      vorn_pg_result *r = PQexec_stub(c, sql);
      int rows = PQntuples_stub(r), columns = PQnfields_stub(r);
      for (int i = 0; i < rows; i++)
        for (int j = 0; j < columns; j++) benchmark::DoNotOptimize(PQgetvalue_stub(r, i, j));
      PQclear_stub(r);
    }
    PQfinish_stub(c);
  }
}

// What a poll's trip through its helper costs alone: a poll that does
// nothing, its record of the MySQL probe's size.
struct empty_job {
  vorn_mycustom_data_mysql d;
};
bool empty_poll(void *, vorn_helper_call &) { return true; }
constexpr vorn_helper_op empty_op{"empty", vorn_library::mysql, sizeof(empty_job), empty_poll, nullptr};
VORN_REGISTER_HELPER_OP(empty_op);

void BM_HelperRoundTrip(benchmark::State &state) {
  libs();  // the settings the helper inherits
  empty_job job{};
  std::string why;
  int key = 0;
  if (!vorn_helper_poll(empty_op, &key, &job, sizeof job, why)) return state.SkipWithError(why.c_str());
  Cpu cpu(state, vorn_helper_pid(vorn_library::mysql));
  for (auto _ : state)
    if (!vorn_helper_poll(empty_op, &key, &job, sizeof job, why)) return state.SkipWithError(why.c_str());
}

BENCHMARK(BM_HelperRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MysqlProbePoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MysqlBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SphinxProbePoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SphinxBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PostgreProbePoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PostgreBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
