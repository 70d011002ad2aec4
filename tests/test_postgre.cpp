// The PostgreSQL probe without a server: its lines and socket forms, the
// statements chosen by server version, its parsers on results captured from
// PostgreSQL 15, its arithmetic and report.

#include <gtest/gtest.h>

#include <string>

#include "bson_check.h"
#include "sql_fixture.h"
#include "test_util.h"
#include "vorn_postgre.h"

namespace {

using postgre_data = vorn_mycustom_data_postgre;

TEST(PostgreLine, SplitsIntoItsFieldsAndSocketEndpoints) {
  postgre_data d{};
  char id[256];
  postgre_parse_conf("main mon:pw@127.0.0.1:5432\n", id, d);
  EXPECT_STREQ(id, "main");
  EXPECT_STREQ(d.port, "5432");
  EXPECT_STREQ(d.socket, "");
  postgre_parse_conf("main mon:@localhost:/var/run/postgresql\n", id, d);
  EXPECT_STREQ(d.pass, "");
  EXPECT_STREQ(d.port, "");
  EXPECT_STREQ(d.socket, "/var/run/postgresql");

  struct Case {
    const char *socket, *dir, *port;
  } cases[] = {
      {"/var/run/postgresql", "/var/run/postgresql", ""},
      {"/var/run/postgresql/.s.PGSQL.5432", "/var/run/postgresql", "5432"},
      {"/tmp/.s.PGSQL.6543", "/tmp", "6543"},
      {"/.s.PGSQL.1", "/", "1"},
      {".s.PGSQL.7", ".", "7"},
      {"/run/pg/.s.PGSQL.", "/run/pg/.s.PGSQL.", ""},
      {"/run/pg/.s.PGSQL.-5", "/run/pg/.s.PGSQL.-5", ""},
  };
  for (const Case &k : cases) {
    std::string dir, port;
    postgre_socket_endpoint(k.socket, dir, port);
    EXPECT_EQ(dir, k.dir) << k.socket;
    EXPECT_EQ(port, k.port) << k.socket;
  }
}

TEST(PostgreStatements, ChosenByServerVersion) {
  struct Case {
    long version;
    bool states;
    const char *waiting;      // a piece of the waiting statement
    const char *slow;         // a piece of the slow statement
    const char *checkpoints;  // a piece of the checkpoint statement
  } cases[] = {
      {90100, false, "SELECT waiting,", "current_query != '<IDLE>'", "from pg_stat_bgwriter"},
      {90199, false, "SELECT waiting,", "current_query != '<IDLE>'", "from pg_stat_bgwriter"},
      {90200, true, "SELECT waiting,", "state = 'active'", "from pg_stat_bgwriter"},
      {90500, true, "SELECT waiting,", "state = 'active'", "from pg_stat_bgwriter"},
      // Waiting for a lock, among the client connections (10 adds the
      // background processes to the view).
      {90600, true, "wait_event_type = 'Lock' THEN 't' ELSE 'f' END AS waiting, COUNT(*) AS cnt FROM pg_stat_activity GROUP",
       "state = 'active'", "from pg_stat_bgwriter"},
      {150018, true, "wait_event_type = 'Lock' THEN 't' ELSE 'f' END AS waiting, COUNT(*) AS cnt FROM pg_stat_activity "
       "WHERE backend_type = 'client backend' GROUP", "state = 'active'", "from pg_stat_bgwriter"},
      {170000, true, "WHERE backend_type = 'client backend'", "state = 'active'",
       "from pg_stat_checkpointer c, pg_stat_bgwriter b"},
  };
  for (const Case &k : cases) {
    postgre_statements s;
    postgre_statements_for(k.version, "30", s);
    SCOPED_TRACE(k.version);
    EXPECT_EQ(s.states != nullptr, k.states);
    EXPECT_NE(std::string(s.waiting).find(k.waiting), std::string::npos);
    EXPECT_NE(std::string(s.slow).find(k.slow), std::string::npos);
    EXPECT_NE(std::string(s.checkpoints).find(k.checkpoints), std::string::npos);
    std::string slow(s.slow);
    size_t n = 0;
    for (size_t p = slow.find("> '30 sec'::interval"); p != std::string::npos; p = slow.find("> '30 sec'::interval", p + 1))
      n++;
    EXPECT_EQ(n, 3u);
  }
  char q[2048];
  get_query_str("100", q);
  EXPECT_EQ(std::string(q),
            "select count(*), 'CNT_ALL' AS name from pg_stat_activity where state = 'active' and now() - query_start > "
            "'100 sec'::interval UNION select count(*), 'CNT_SEL' AS name from pg_stat_activity where state = 'active' "
            "and query ilike 'select%' and now() - query_start > '100 sec'::interval UNION select count(*), 'CNT_DML' "
            "AS name  from pg_stat_activity where state = 'active' and now() - query_start > '100 sec'::interval and "
            "query ~* '^(insert|update|delete)'");
}

TEST(PostgreParse, CapturedResultsFillTheRecord) {
  postgre_data d{};
  auto each = [&](const SqlFixture &f, void (*parse)(const vorn_sql_row &, postgre_data &)) {
    f.each([&](const vorn_sql_row &r) { parse(r, d); });
  };
  each(SqlFixture("pg15_bgwriter.tsv"), postgre_parse_checkpoints_row);
  EXPECT_EQ(d.buffers_alloc, 179u);
  // Columns in another order are still taken by name.
  each(SqlFixture("buffers_alloc\tcheckpoints_req\tcheckpoints_timed\n9\t8\t7\n", true), postgre_parse_checkpoints_row);
  EXPECT_EQ(d.buffers_alloc, 9u);
  EXPECT_EQ(d.checkpoint_segments, 8u);
  EXPECT_EQ(d.checkpoint_timeout, 7u);

  each(SqlFixture("pg15_xact.tsv"), postgre_parse_xact_row);
  EXPECT_EQ(d.commited, 893u);
  EXPECT_EQ(d.rolled_back, 0u);

  // Background processes have no state (an empty value): not counted.
  each(SqlFixture("pg15_states.tsv"), postgre_parse_state_row);
  EXPECT_EQ(d.active_connections, 1u);
  EXPECT_EQ(d.idle_connections, 0u);

  each(SqlFixture("pg15_waiting.tsv"), postgre_parse_waiting_row);
  EXPECT_EQ(d.lock_waiting_connections, 5u);
  EXPECT_EQ(d.connections, 1u);
  d.connections = d.lock_waiting_connections = 0;
  each(SqlFixture("waiting\tcnt\nf\t4\n", true), postgre_parse_waiting_row);
  EXPECT_EQ(d.lock_waiting_connections, 0u);
  EXPECT_EQ(d.connections, 4u);

  each(SqlFixture("count\tname\n2\tCNT_ALL\n1\tCNT_SEL\n0\tCNT_DML\n", true), postgre_parse_slow_row);
  EXPECT_EQ(d.cnt_all, 2u);
  EXPECT_EQ(d.cnt_sel, 1u);
  each(SqlFixture("pg15_slow.tsv"), postgre_parse_slow_row);
  EXPECT_EQ(d.cnt_all + d.cnt_sel + d.cnt_dml, 0u);
}

class PostgreProbe : public AgentTest {};

TEST_F(PostgreProbe, RatesSignedLevelChangesAndReport) {
  SqlCounter p("main mon:s3cret@127.0.0.1:5432\n", postgre_ops);
  ASSERT_EQ(p.inited, 1);
  EXPECT_EQ(p.init_output, "Postgre main init with user='mon' pass='***' host='127.0.0.1' port='5432' socket=''\n");
  auto &cur = p.cur<postgre_data>();
  auto &d = p.delta<postgre_data>();
  cur.ok = 1;
  cur.commited = 1000;
  cur.active_connections = 5;
  cur.cnt_all = 1;
  postgre_delta(&p.c, 60, 0);
  EXPECT_EQ(d.ok, 0);

  cur.commited = 1030;  // 30 commits in 30 s
  cur.active_connections = 2;
  cur.cnt_all = 3;
  cur.connections = 9;
  postgre_delta(&p.c, 30, 1);
  ASSERT_EQ(d.ok, 1);
  EXPECT_EQ(d.commited, 60u);
  EXPECT_EQ((int64_t)d.active_connections, -6) << "a level that fell changes by a negative amount";
  EXPECT_EQ((int64_t)d.cnt_all, 4);
  EXPECT_EQ(d.connections, 9u) << "all connections are a level as sampled";

  vorn_bson_doc doc;
  postgre_tobson(&p.c, doc.get());
  vorn_bson_finish(doc.get());
  std::string json = bson_json(doc.get());
  EXPECT_EQ(json.rfind("{ \"Postgre_main\" : { \"report\" : \"Postgre\", \"id\" : \"main\", \"ok\" : { \"$numberLong\" : "
                       "\"1\" }, \"cmtd\" : { \"$numberLong\" : \"60\" }",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find("\"actv_con\" : { \"$numberLong\" : \"-6\" }"), std::string::npos) << json;
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(vorn_bson_data(doc.get()));
  bson_t top;
  bson_iter_t it, sub;
  ASSERT_TRUE(bson_init_static(&top, raw, (size_t)vorn_bson_size(doc.get())));
  ASSERT_TRUE(bson_iter_init_find(&it, &top, "Postgre_main") && bson_iter_recurse(&it, &sub));
  std::string keys;
  while (bson_iter_next(&sub)) keys += std::string(keys.empty() ? "" : ",") + bson_iter_key(&sub);
  EXPECT_EQ(keys,
            "report,id,ok,cmtd,rolbck,chk_t,chk_seg,all_con,actv_con,idle_con,i_in_tr_con,lock_con,buf_chk,buf_clean,"
            "maxw_clean,buf_b,buf_b_fsync,buf_alloc,slo_all,slo_dml,slo_sel");

  // A cumulative counter that went down (statistics reset): 0, not wrapped.
  cur.commited = 10;
  postgre_delta(&p.c, 30, 2);
  EXPECT_EQ(d.commited, 0u);
}

TEST_F(PostgreProbe, NoPortAndNoSocketFailsWithoutConnecting) {
  SqlCounter p("main mon:s3cret@127.0.0.1:\n", postgre_ops);
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.c.update(&p.c), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[postgresql] main: Failed to connect to database!\n");
}

}  // namespace
