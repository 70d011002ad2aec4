// One poll of the MySQL, Sphinx and PostgreSQL probes against their real
// servers (MariaDB, searchd, PostgreSQL 15), beside the same statements run
// bare through the same client library (connect, run, read every row, close;
// no parsing), in the same run. CPU time is this process's: the client
// library's and the probe's work, not the server's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sql_servers.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_mysql.h"
#include "vorn_postgre.h"
#include "vorn_sphinx.h"

namespace {

// Standard output to /dev/null while it lives: the loaders and init print.
struct Quiet {
  Quiet() {
    fflush(stdout);
    saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

struct Libraries {
  Libraries() {
    init_config();
    Quiet q;
    mysql = init_mysql_lib();
    postgre = init_postgre_lib();
  }
  int mysql = 0, postgre = 0;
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

// A probe counter as the agent makes it.
struct Counter {
  vorn_mycustom_counter c{};
  Counter(const std::string &cfg, const vorn_counter_ops &ops) {
    vorn_counter_set(&c, cfg.c_str(), ops);
    Quiet q;
    c.init(&c);
  }
  ~Counter() { c.free(&c); }
};

std::string line(const char *id, const std::string &pass, int port) {
  return std::string(id) + " " + kMonUser + ":" + pass + "@127.0.0.1:" + std::to_string(port) + "\n";
}

void probe_poll(benchmark::State &state, vorn_mycustom_counter &c) {
  for (auto _ : state) {
    if (c.update(&c) != 1) {
      state.SkipWithError("poll failed");
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// MySQL

void BM_MysqlProbePoll(benchmark::State &state) {
  if (!libs().mysql || !mariadb()) return state.SkipWithError("no MariaDB");
  Counter c(line("db", kMonPass, mariadb()->port()), mysql_ops);
  probe_poll(state, c.c);
}

// The same three statements through the same library, rows read, nothing
// parsed.
void BM_MysqlBare(benchmark::State &state) {
  if (!libs().mysql || !mariadb()) return state.SkipWithError("no MariaDB");
  const char *statements[] = {VORN_MYSQL_STATUS_QUERY, VORN_MYSQL_INNODB_VERSION_QUERY, "SHOW SLAVE STATUS"};
  for (auto _ : state) {
    vorn_mysql *m = mysql_init_stub(nullptr);
    if (!mysql_real_connect_stub(m, "127.0.0.1", kMonUser, kMonPass, nullptr, (unsigned)mariadb()->port(), nullptr,
                                 0)) {
      mysql_close_stub(m);
      state.SkipWithError("connect failed");
      break;
    }
    for (const char *sql : statements) {
      if (mysql_query_stub(m, sql) != 0) continue;
      vorn_mysql_res *r = mysql_store_result_stub(m);
      if (!r) continue;
      while (char **row = mysql_fetch_row_stub(r)) benchmark::DoNotOptimize(row);
      mysql_free_result_stub(r);
    }
    mysql_close_stub(m);
  }
}

// ---------------------------------------------------------------------------
// Sphinx

void BM_SphinxProbePoll(benchmark::State &state) {
  if (!libs().mysql || !sphinx()) return state.SkipWithError("no searchd");
  Counter c(line("search", "", sphinx()->port()), sphinx_ops);
  probe_poll(state, c.c);
}

void BM_SphinxBare(benchmark::State &state) {
  if (!libs().mysql || !sphinx()) return state.SkipWithError("no searchd");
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
  probe_poll(state, c.c);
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

BENCHMARK(BM_MysqlProbePoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_MysqlBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SphinxProbePoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SphinxBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PostgreProbePoll)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PostgreBare)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
