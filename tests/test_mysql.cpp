// The MySQL probe without a server: its lines, its parsers on results
// captured from MariaDB, its arithmetic and report; and what the three SQL
// probes share: the checks of their service lines and the client libraries'
// loaders.

#include <gtest/gtest.h>

#include <string>

#include "bson_check.h"
#include "sql_fixture.h"
#include "test_util.h"
#include "vorn_core.h"
#include "vorn_helper.h"
#include "vorn_mysql.h"
#include "vorn_postgre.h"
#include "vorn_registry.h"
#include "vorn_sphinx.h"

namespace {

using mysql_data = vorn_mycustom_data_mysql;

std::string tobson_json(vorn_mycustom_counter &c) {
  vorn_bson_doc d;
  c.tobson(&c, d.get());
  vorn_bson_finish(d.get());
  return bson_json(d.get());
}

class MysqlProbe : public AgentTest {};

TEST(MysqlLine, SplitsIntoItsFields) {
  struct Case {
    const char *text;
    const char *id, *user, *pass, *host, *socket;
    uint32_t port;
    int in_docker;
    const char *container;
  } cases[] = {
      {"db1 mon:s3cret@127.0.0.1:3306\n", "db1", "mon", "s3cret", "127.0.0.1", "", 3306, 0, ""},
      {"db1 mon:@127.0.0.1:3306\n", "db1", "mon", "", "127.0.0.1", "", 3306, 0, ""},
      {"db1 mon:pw@localhost:/var/run/mysqld/mysqld.sock\n", "db1", "mon", "pw", "localhost",
       "/var/run/mysqld/mysqld.sock", 0, 0, ""},
      {"db1 mon:pw@[db]:3306\n", "db1", "mon", "pw", "[db]", "", 3306, 1, "db"},
      {"db1 mon:pw@[]:3306\n", "db1", "mon", "pw", "[]", "", 3306, 0, ""},
      {"db1 mon:pw@127.0.0.1\n", "db1", "mon", "pw", "127.0.0.1", "", 0, 0, ""},
  };
  for (const Case &k : cases) {
    mysql_data d{};
    char id[256];
    mysql_parse_conf(k.text, id, d);
    SCOPED_TRACE(k.text);
    EXPECT_STREQ(id, k.id);
    EXPECT_STREQ(d.user, k.user);
    EXPECT_STREQ(d.pass, k.pass);
    EXPECT_STREQ(d.host, k.host);
    EXPECT_STREQ(d.socket, k.socket);
    EXPECT_EQ(d.port, k.port);
    EXPECT_EQ(d.in_docker, k.in_docker);
    EXPECT_STREQ(d.docker_container_name, k.container);
  }
  // Fields longer than their capacity are cut, never overrun.
  mysql_data d{};
  char id[256];
  mysql_parse_conf("db " + std::string(300, 'u') + ":p@h:1", id, d);
  EXPECT_EQ(strlen(d.user), 255u);
}

TEST(MysqlVersions, CompareAndTheInnodbRowsStatementByVersion) {
  vorn_version_info a{5, 7}, b{5, 10}, c{8, 0};
  EXPECT_EQ(vorn_version_compare(&a, &b), -1);
  EXPECT_EQ(vorn_version_compare(&c, &b), 1);
  EXPECT_EQ(vorn_version_compare(&a, &a), 0);

  const std::string schema = "information_schema.GLOBAL_STATUS", show = "SHOW GLOBAL STATUS LIKE 'Innodb_rows_%'";
  struct Case {
    const char *innodb_version;  // null: no such variable (MariaDB 10.11)
    std::string want;            // "" for no statement
  } cases[] = {
      {nullptr, ""},    {"4.1.22", ""},   {"5.0.96", schema}, {"5.1.73", schema},
      {"5.6.51", schema}, {"5.7.44", show}, {"8.0.36", show},   {"8.4.0", show},
  };
  for (const Case &k : cases) {
    vorn_version_info v{0, 0};
    bool found = k.innodb_version && vorn_version_parse(k.innodb_version, &v);
    const char *q = mysql_innodb_rows_query(found, v);
    SCOPED_TRACE(k.innodb_version ? k.innodb_version : "none");
    if (k.want.empty())
      EXPECT_EQ(q, nullptr);
    else
      EXPECT_NE(std::string(q ? q : "").find(k.want), std::string::npos);
  }
}

TEST(MysqlParse, CapturedStatusFillsTheRecord) {
  mysql_data d{};
  SqlFixture("mariadb_global_status.tsv").each([&](const vorn_sql_row &r) { mysql_parse_status_row(r, d); });
  EXPECT_EQ(d.select, 8u);
  EXPECT_EQ(d.insert, 0u);
  EXPECT_EQ(d.aborted, 7u);
  EXPECT_EQ(mysql_innodb_bytes(d, d.innodb_pool_pages), 301u * 16384) << "16 KiB pages when the server does not say";
  EXPECT_EQ(mysql_innodb_bytes(d, d.innodb_free_pages), 7811u * 16384);
  EXPECT_EQ(d.uptime, 40u);

  // A missing variable keeps its value; a null value counts as 0.
  SqlFixture("Variable_name\tValue\nInnodb_buffer_pool_pages_free\t1000\nCom_select\tNULL\n", true)
      .each([&](const vorn_sql_row &r) { mysql_parse_status_row(r, d); });
  EXPECT_EQ(mysql_innodb_bytes(d, d.innodb_free_pages), 16384000u);
  EXPECT_EQ(d.select, 0u);
  EXPECT_EQ(d.aborted, 7u);
  // A server with 64 KiB pages: its pages in bytes, whichever row comes first.
  SqlFixture("Variable_name\tValue\nInnodb_page_size\t65536\n", true)
      .each([&](const vorn_sql_row &r) { mysql_parse_status_row(r, d); });
  EXPECT_EQ(mysql_innodb_bytes(d, d.innodb_free_pages), 65536000u);

  // Both spellings of the InnoDB row counters.
  SqlFixture("VARIABLE_NAME\tVARIABLE_VALUE\nINNODB_ROWS_DELETED\t1\nINNODB_ROWS_INSERTED\t2\n"
             "INNODB_ROWS_READ\t3\nINNODB_ROWS_UPDATED\t4\n",
             true)
      .each([&](const vorn_sql_row &r) { mysql_parse_innodb_rows_row(r, d); });
  EXPECT_EQ(d.innodb_rows_deleted + d.innodb_rows_inserted * 10 + d.innodb_rows_read * 100 +
                d.innodb_rows_updated * 1000,
            4321u);
  SqlFixture("Variable_name\tValue\nInnodb_rows_deleted\t5\nInnodb_rows_read\t7\n", true)
      .each([&](const vorn_sql_row &r) { mysql_parse_innodb_rows_row(r, d); });
  EXPECT_EQ(d.innodb_rows_deleted, 5u);
  EXPECT_EQ(d.innodb_rows_read, 7u);
}

TEST(MysqlParse, ReplicaStatusByColumnName) {
  mysql_data d{};
  SqlFixture running("mariadb_slave_status.tsv"), stopped("mariadb_slave_status_sql_stopped.tsv");
  running.each([&](const vorn_sql_row &r) { mysql_parse_replica_row(r, d); });
  EXPECT_EQ(d.is_slave, 1);
  EXPECT_EQ(d.slave_io, 1u);
  EXPECT_EQ(d.slave_sql, 1u);
  EXPECT_EQ(d.slave_delay, 0u);

  // SQL thread stopped: the delay is null and keeps the last known value.
  d.slave_delay = 42;
  stopped.each([&](const vorn_sql_row &r) { mysql_parse_replica_row(r, d); });
  EXPECT_EQ(d.slave_io, 1u);
  EXPECT_EQ(d.slave_sql, 0u);
  EXPECT_EQ(d.slave_delay, 42u);

  // Without the names the classic positions give the same.
  mysql_data byPos{};
  stopped.each([&](const vorn_sql_row &r) { mysql_parse_replica_row(r, byPos); }, true);
  EXPECT_EQ(byPos.slave_io, 1u);
  EXPECT_EQ(byPos.slave_sql, 0u);

  // Servers that say "replica" and "source", with columns elsewhere.
  mysql_data modern{};
  SqlFixture("Replica_IO_State\tSeconds_Behind_Source\tReplica_SQL_Running\tReplica_IO_Running\n"
             "Waiting\t17\tYes\tYes\n",
             true)
      .each([&](const vorn_sql_row &r) { mysql_parse_replica_row(r, modern); });
  EXPECT_EQ(modern.slave_io + modern.slave_sql, 2u);
  EXPECT_EQ(modern.slave_delay, 17u);
}

// As the library helper opens it: the stock versioned file when the
// default name is not installed, and silently.
TEST_F(MysqlProbe, LoadsTheStockLibraryWhenTheDefaultNameIsMissing) {
  std::string why;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(vorn_mysql_library(why)) << why;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(vorn_mysql_library_file(), "libmariadb.so.3");
  vorn_mysql_library_end();
  EXPECT_STREQ(vorn_mysql_library_file(), "");
}

TEST_F(MysqlProbe, RatesPerMinuteRestartAndReport) {
  SqlCounter p("db1 mon:s3cret@127.0.0.1:3306\n", mysql_ops);
  ASSERT_EQ(p.inited, 1);
  EXPECT_EQ(p.init_output, "Mysql db1 init with mon *** 127.0.0.1 3306 \n");
  auto &cur = p.cur<mysql_data>();
  auto &d = p.delta<mysql_data>();
  auto sample = [&](uint64_t select, uint64_t uptime, bool ok = true) {
    cur.select = select;
    cur.insert = select / 2;
    cur.innodb_rows_read = select * 10;
    cur.uptime = uptime;
    cur.ok = ok;
  };
  sample(1000, 100);
  mysql_delta(&p.c, 2, 0);
  EXPECT_EQ(d.ok, 0) << "the first interval only primes";
  EXPECT_EQ(tobson_json(p.c), "{ }");

  sample(1120, 102);  // 120 SELECTs in 2 s
  mysql_delta(&p.c, 2, 1);
  EXPECT_EQ(d.ok, 1);
  EXPECT_EQ(d.select, 3600u);
  EXPECT_EQ(d.insert, 1800u);
  EXPECT_EQ(d.innodb_rows_read, 36000u);
  EXPECT_EQ(d.restarted, 0);

  sample(1270, 132);  // 150 in 30 s
  mysql_delta(&p.c, 30, 2);
  EXPECT_EQ(d.select, 300u);

  // Restarted: counters and uptime start again. Rates are 0, never wrapped,
  // and "restarted" is said once.
  sample(5, 3);
  mysql_delta(&p.c, 30, 3);
  EXPECT_EQ(d.ok, 1);
  EXPECT_EQ(d.restarted, 1);
  EXPECT_EQ(d.select, 0u);
  EXPECT_EQ(d.innodb_rows_read, 0u);
  sample(35, 33);
  mysql_delta(&p.c, 30, 4);
  EXPECT_EQ(d.restarted, 0);
  EXPECT_EQ(d.select, 60u);

  // A restart seen across a failed update is reported with the next rates.
  sample(35, 33, false);
  mysql_delta(&p.c, 30, 5);
  EXPECT_EQ(d.ok, 0);
  sample(10, 2);
  mysql_delta(&p.c, 30, 6);
  EXPECT_EQ(d.ok, 0) << "the interval after a failed update reports nothing";
  sample(40, 32);
  mysql_delta(&p.c, 30, 7);
  EXPECT_EQ(d.ok, 1);
  EXPECT_EQ(d.restarted, 1);
  sample(40, 62);
  mysql_delta(&p.c, 30, 8);
  EXPECT_EQ(d.restarted, 0);

  // The report: keys in order, every one a 64-bit integer; the replica keys
  // only for a replica.
  cur.innodb_pool_pages = 1;
  cur.is_slave = 0;
  mysql_delta(&p.c, 30, 9);
  vorn_bson_doc doc;
  mysql_tobson(&p.c, doc.get());
  vorn_bson_finish(doc.get());
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(vorn_bson_data(doc.get()));
  bson_t top;
  bson_iter_t it, sub;
  ASSERT_TRUE(bson_init_static(&top, raw, (size_t)vorn_bson_size(doc.get())));
  ASSERT_TRUE(bson_iter_init_find(&it, &top, "db1") && bson_iter_recurse(&it, &sub));
  std::string keys;
  while (bson_iter_next(&sub)) {
    keys += std::string(keys.empty() ? "" : ",") + bson_iter_key(&sub);
    EXPECT_EQ(bson_iter_type(&sub), BSON_TYPE_INT64) << bson_iter_key(&sub);
  }
  EXPECT_EQ(keys,
            "insert,select,update,delete,aborted,innodb_pool,slow,innodb_free,innodb_del,innodb_ins,innodb_read,"
            "innodb_updated,uptime,restarted");

  cur.is_slave = 1;
  cur.slave_io = 1;
  cur.slave_sql = 0;
  cur.slave_delay = 7;
  mysql_delta(&p.c, 30, 10);
  std::string json = tobson_json(p.c);
  EXPECT_NE(json.find("\"slave_running\" : { \"$numberLong\" : \"0\" }, \"behind_master\" : { \"$numberLong\" : "
                      "\"7\" }, \"uptime\""),
            std::string::npos)
      << json;
}

TEST_F(MysqlProbe, NoPortAndNoSocketFailsWithoutConnecting) {
  SqlCounter p("db1 mon:s3cret@127.0.0.1\n", mysql_ops);
  testing::internal::CaptureStdout();
  EXPECT_EQ(p.c.update(&p.c), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[mysql] db1: Failed to connect to mysql(mon:***@127.0.0.1:(0 | )): Error: \n");
  EXPECT_EQ(vorn_helper_pid(vorn_library::mysql), 0) << "no helper is asked";
}

// The three SQL kinds' lines: a line the probe cannot use is left out with
// an error naming its file and line, what is wrong and the form; the rest
// of the configuration runs.
TEST(SqlLines, LinesTheProbesCannotUseAreLeftOut) {
  struct Case {
    const char *line;
    const char *why;  // null: taken
  } cases[] = {
      {"mysql_db1 mon:S3cr3t@127.0.0.1:3306", nullptr},
      {"mysql_db1 mon:@127.0.0.1:3306", nullptr},
      {"mysql_db1 mon:S3cr3t@localhost:/var/run/mysqld/mysqld.sock", nullptr},
      {"mysql_db1 mon:S3cr3t@[db]:3306", nullptr},
      {"postgresql_main mon:S3cr3t@127.0.0.1:5432", nullptr},
      {"postgresql_main mon:S3cr3t@localhost:/var/run/postgresql", nullptr},
      {"postgresql_main mon:S3cr3t@localhost:/var/run/postgresql/.s.PGSQL.5433", nullptr},
      {"sphinx_search x:@127.0.0.1:9306", nullptr},
      {"sphinx search x:S3cr3t@127.0.0.1:9306", nullptr},
      {"mysql_db1 mon:S3cr3t@db.example.com:3306", "'db.example.com' is not an IPv4 address"},
      {"mysql_db1 mon:S3cr3t@localhost:3306", "'localhost' is not an IPv4 address"},
      {"mysql_db1 mon:S3cr3t@127.0.0.1:70000", "port '70000' is not from 1 to 65535"},
      {"mysql_db1 mon:S3cr3t@127.0.0.1:0", "port '0' is not from 1 to 65535"},
      {"mysql_db1 mon:S3cr3t@127.0.0.1", "no port after the address"},
      {"mysql_db1 127.0.0.1 3306 mon S3cr3t", "no <user>:<password>@ before the address"},
      {"mysql_db1 mon@127.0.0.1:3306", "no <user>:<password>@ before the address"},
      {"mysql_db1 :S3cr3t@127.0.0.1:3306", "no user name"},
      {"mysql_db1 mon:S3c@r3t@127.0.0.1:3306", "the password holds ':' or '@'"},
      {"mysql_db1 mysql://mon:S3cr3t@127.0.0.1:3306", "a URL: the line takes no scheme"},
      {"mysql_db1 mon:S3cr3t@localhost:run/mysqld.sock", "'run/mysqld.sock' is not an absolute socket path"},
      {"mysql_ mon:S3cr3t@127.0.0.1:3306", "no id before the credentials"},
      {"postgresql_main mon:S3cr3t@[pg]:5432", "a [container] host is not read by this kind of line"},
      {"postgresql_main postgres://mon:S3cr3t@127.0.0.1:5432", "a URL"},
      {"postgresql_main mon:S3cr3t@pg.local:5432", "'pg.local' is not an IPv4 address"},
      {"sphinx_search x:S3cr3t@127.0.0.1:/run/searchd.sock", "port '/run/searchd.sock' is not from 1 to 65535"},
      {"sphinx_search x:@[search]:9306", "a [container] host is not read by this kind of line"},
      {"sphinx_search x:@127.0.0.1:99999", "port '99999' is not from 1 to 65535"},
  };
  TempDir dir;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.line);
    reset_agent_globals();
    ConfigRun r = run_parse_config(dir, std::string("id 1\n") + k.line + "\nredis_after mon:@127.0.0.1:6379\n");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(stats.nredis_counters, 1) << "the line after it is read";
    unsigned taken = stats.nmysql_counters + stats.nmycustoms;
    std::string kind = std::string(k.line).substr(0, std::string(k.line).find_first_of("_ "));
    if (kind == "postgresql") {
      EXPECT_EQ(config.postgre_on, k.why ? 0 : 1);
    } else {
      EXPECT_EQ(config.mysql_on, k.why ? 0 : 1);
    }
    if (!k.why) {
      EXPECT_EQ(taken, 1u);
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(taken, 0u);
    const vorn_kind *kd = vorn_kind_named(kind);
    ASSERT_NE(kd, nullptr);
    std::string head = "ERROR: " + dir.file("main.conf") + ":2: " + kind + " line left out: ";
    size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string told = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(told.find(k.why, head.size()), std::string::npos) << told;
    EXPECT_NE(told.find(std::string("; the form is: ") + kd->form), std::string::npos) << told;
    EXPECT_EQ(r.out.find("S3cr3t"), std::string::npos) << "never the password: " << r.out;
    EXPECT_EQ(r.out.find("r3t"), std::string::npos) << "nor a piece of it: " << r.out;
  }
  reset_agent_globals();
}

// A library that cannot be opened or lacks a function fails every poll of
// its probes with the files tried or the function missing, and the key to
// set; the agent itself never opens it.
TEST(ClientLibraries, MissingFileOrFunctionIsThePollsReason) {
  struct Case {
    const char *mysql_lib, *postgre_lib;
    const char *config;  // the line, after its key
    const vorn_counter_ops &ops;
    std::string why;
  } cases[] = {
      {"/nonexistent/libmysqlclient.so.99", "libpq.so", "db1 mon:pw@127.0.0.1:3306\n", mysql_ops,
       "no MySQL client library: tried /nonexistent/libmysqlclient.so.99 (No such file or directory); set mysql_lib "
       "to its file"},
      {"/nonexistent/libmysqlclient.so.99", "libpq.so", "search x:@127.0.0.1:9306\n", sphinx_ops,
       "no MySQL client library: tried /nonexistent/libmysqlclient.so.99 ("},
      {VORN_FAKE_MYSQL_NO_QUERY, "libpq.so", "db1 mon:pw@127.0.0.1:3306\n", mysql_ops,
       std::string(VORN_FAKE_MYSQL_NO_QUERY) + " lacks mysql_query; set mysql_lib to a MySQL client library"},
      {VORN_FAKE_MYSQL_NO_END, "libpq.so", "search x:@127.0.0.1:9306\n", sphinx_ops,
       std::string(VORN_FAKE_MYSQL_NO_END) + " lacks mysql_library_end and mysql_server_end; set mysql_lib to a MySQL "
       "client library"},
      {"libmysqlclient.so", "/nonexistent/libpq.so", "main mon:pw@127.0.0.1:5432\n", postgre_ops,
       "no PostgreSQL client library: tried /nonexistent/libpq.so (No such file or directory); set postgre_lib to its "
       "file"},
      {"libmysqlclient.so", VORN_FAKE_PQ_NO_FINISH, "main mon:pw@127.0.0.1:5432\n", postgre_ops,
       std::string(VORN_FAKE_PQ_NO_FINISH) + " lacks PQfinish; set postgre_lib to a PostgreSQL client library"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.why);
    reset_agent_globals();
    vorn_copy(config.mysql_lib, k.mysql_lib);
    vorn_copy(config.postgre_lib, k.postgre_lib);
    SqlCounter p(k.config, k.ops);
    ASSERT_EQ(p.inited, 1);
    for (int poll = 0; poll < 2; poll++) {
      EXPECT_EQ(p.c.update(&p.c), 0);
      EXPECT_EQ(std::string(p.c.complaint.reason).find(k.why), 0u) << p.c.complaint.reason;
    }
    p.c.delta(&p.c, 15, 1);
    EXPECT_EQ(tobson_json(p.c), "{ }");
  }
  // An empty name is the default one (it would open the agent itself).
  reset_agent_globals();
  vorn_copy(config.mysql_lib, "");
  std::string why;
  EXPECT_TRUE(vorn_mysql_library(why)) << why;
  vorn_mysql_library_end();
  // A configured name is not replaced by a stock one; mysql_server_end
  // stands in for mysql_library_end.
  vorn_copy(config.mysql_lib, "libmysqlclient.so.0");
  EXPECT_FALSE(vorn_mysql_library(why));
  EXPECT_NE(why.find(": tried libmysqlclient.so.0 ("), std::string::npos) << why;
  EXPECT_EQ(why.find("libmariadb"), std::string::npos) << why;
  vorn_mysql_library_end();
  vorn_copy(config.mysql_lib, VORN_FAKE_MYSQL_SERVER_END);
  EXPECT_TRUE(vorn_mysql_library(why)) << why;
  vorn_mysql_library_end();
  reset_agent_globals();
}

}  // namespace
