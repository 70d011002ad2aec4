// The PostgreSQL probe against a real PostgreSQL 15 with password
// authentication, over TCP and through its socket. Failures are told once,
// and once that they are over. (Peers that misbehave: probe_helper.cpp.)

#include <gtest/gtest.h>

#include <string>

#include "bson_check.h"
#include "peer_server.h"
#include "sql_fixture.h"
#include "sql_servers.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_helper.h"
#include "vorn_postgre.h"

namespace {

using postgre_data = vorn_mycustom_data_postgre;

class PostgreServer : public AgentTest {
 protected:
  static std::string line(const char *id, const std::string &where, const char *pass = kMonPass) {
    return std::string(id) + " " + kMonUser + ":" + pass + "@" + where + "\n";
  }
  // update; on failure what it printed.
  static std::string update(SqlCounter &p) {
    testing::internal::CaptureStdout();
    int32_t rc = p.c.update(&p.c);
    std::string out = testing::internal::GetCapturedStdout();
    return rc == 1 ? "" : "update failed: " + out;
  }
};

TEST_F(PostgreServer, TcpAndSocketFormsReportTrueFigures) {
  if (!postgres_user()) GTEST_SKIP() << "no postgres user";
  Postgres pg;
  ASSERT_TRUE(pg.ready()) << pg.log();
  ASSERT_TRUE(pg.set_up());
  std::string port = std::to_string(pg.port());
  vorn_copy(config.slow_query_sec, "1");

  SqlCounter tcp(line("tcp", "127.0.0.1:" + port).c_str(), postgre_ops);
  SqlCounter file(line("file", "localhost:" + pg.dir() + "/.s.PGSQL." + port).c_str(), postgre_ops);
  SqlCounter dir(line("dir", "localhost:" + pg.dir()).c_str(), postgre_ops);
  SqlCounter bad(line("bad", "127.0.0.1:" + port, "wrongPw77").c_str(), postgre_ops);
  ASSERT_EQ(update(tcp), "");
  ASSERT_EQ(update(file), "");
  // A directory alone: libpq's default port, which a server elsewhere can
  // set through PGPORT.
  // (A helper has the agent's environment as it was when it started.)
  setenv("PGPORT", port.c_str(), 1);
  vorn_helpers_stop();
  EXPECT_EQ(update(dir), "");
  unsetenv("PGPORT");
  tcp.c.delta(&tcp.c, 60, 0);

  // A wrong password: told once while it lasts, and once when it is over.
  std::string out = update(bad);
  out += update(bad);
  EXPECT_EQ(out.rfind("update failed: [postgresql] bad: Failed to connect to postgres database: mon *** 127.0.0.1 " +
                          port + " Error: ",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("password authentication failed"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - std::string("update failed: ").size() - 1) << "told once: " << out;
  EXPECT_EQ(out.find("wrongPw77"), std::string::npos);
  vorn_copy(bad.cur<postgre_data>().pass, kMonPass);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bad.c.update(&bad.c), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[postgresql] bad: works again after 2 failed polls\n");

  // 100 committed transactions, and a SELECT running past slow_query_sec.
  std::string script;
  for (int i = 0; i < 100; i++) script += "BEGIN; SELECT 1; COMMIT; ";
  ASSERT_TRUE(pg.psql(script));
  ASSERT_TRUE(pg.psql_background("SELECT pg_sleep(60)"));
  // Once the statement runs, past the threshold of 1 s.
  ASSERT_TRUE(pg.wait_for("SELECT 1 FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'"));
  usleep(1600 * 1000);
  ASSERT_EQ(update(tcp), "");
  tcp.c.delta(&tcp.c, 60, 1);
  const postgre_data &d = tcp.delta<postgre_data>();
  ASSERT_EQ(d.ok, 1);
  EXPECT_GE(d.commited, 100u);
  EXPECT_LE(d.commited, 140u) << "the probe's and psql's own transactions only";
  EXPECT_EQ((int64_t)d.cnt_all, 1);
  EXPECT_EQ((int64_t)d.cnt_sel, 1);
  EXPECT_EQ((int64_t)d.cnt_dml, 0);
  EXPECT_GE((int64_t)d.active_connections, 1);
  ASSERT_TRUE(pg.psql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'"));

  // The statement ended: the slow counts fell, a negative change.
  ASSERT_EQ(update(tcp), "");
  tcp.c.delta(&tcp.c, 60, 2);
  EXPECT_EQ((int64_t)d.cnt_all, -1);
  EXPECT_EQ((int64_t)d.cnt_sel, -1);
  vorn_bson_doc doc;
  tcp.c.tobson(&tcp.c, doc.get());
  vorn_bson_finish(doc.get());
  std::string json = bson_json(doc.get());
  EXPECT_NE(json.find("\"slo_all\" : { \"$numberLong\" : \"-1\" }"), std::string::npos) << json;
  EXPECT_GE(tcp.cur<postgre_data>().connections, 1u);

  // A connection waiting for a lock that another holds: one waiting, among
  // the client connections only (the server's own processes, each waiting
  // on its work, are neither).
  ASSERT_TRUE(pg.psql("CREATE TABLE held (id int)"));
  ASSERT_TRUE(pg.psql_background("BEGIN; LOCK TABLE held IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60)"));
  ASSERT_TRUE(pg.wait_for("SELECT 1 FROM pg_locks WHERE granted AND relation = 'held'::regclass"));
  ASSERT_TRUE(pg.psql_background("SELECT count(*) FROM held"));
  ASSERT_TRUE(pg.wait_for("SELECT 1 FROM pg_locks WHERE NOT granted AND relation = 'held'::regclass"));
  ASSERT_EQ(update(tcp), "");
  EXPECT_EQ(tcp.cur<postgre_data>().lock_waiting_connections, 1);
  // The holder, the waiter and the probe (and a psql that may still be on
  // its way out); not the five background processes.
  EXPECT_GE(tcp.cur<postgre_data>().connections, 3u);
  EXPECT_LE(tcp.cur<postgre_data>().connections, 4u);
  ASSERT_TRUE(pg.psql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE 'BEGIN; LOCK TABLE held%'"));

  // A statement that cannot finish (its view is locked): the poll fails
  // within its wait, and the server cuts the statement a little before the
  // agent gives up on it, so none is left running.
  ASSERT_TRUE(pg.psql_background("BEGIN; LOCK TABLE pg_stat_bgwriter IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60)"));
  ASSERT_TRUE(
      pg.wait_for("SELECT 1 FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND relation = 'pg_stat_bgwriter'::regclass"));
  config.counter_tcp_to = 1;
  long long t0 = vorn_now_ms();
  out = update(tcp);
  EXPECT_LT(vorn_now_ms() - t0, 1300) << out;
  EXPECT_TRUE(out.find("[postgresql] tcp: SELECT query1 failed: ERROR:  canceling statement due to statement timeout") !=
                  std::string::npos ||
              out.find("[postgresql] tcp: no answer within 1000 ms; the helper was replaced") != std::string::npos)
      << out;
  EXPECT_EQ(tcp.cur<postgre_data>().ok, 0);
  EXPECT_TRUE(pg.wait_for("SELECT CASE WHEN count(*) = 0 THEN 1 ELSE 0 END FROM pg_stat_activity WHERE usename = "
                          "'mon' AND state = 'active' AND query LIKE 'select checkpoints_timed%'"));
  pg.psql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE 'BEGIN; LOCK%'");
}

}  // namespace
