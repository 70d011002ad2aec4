// The MySQL probe against real MariaDB servers: a primary with a binary log
// and a replica of it, a restarted server (with another page size), and a
// container without an address. Its library helper keeps the connection
// between polls. Failures are told once, and once that they are over.

#include <gtest/gtest.h>

#include <string>

#include "bson_check.h"
#include "peer_server.h"
#include "sql_fixture.h"
#include "sql_servers.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_docker_core.h"
#include "vorn_helper.h"
#include "vorn_mysql.h"
#include "vorn_probe.h"

namespace {

using mysql_data = vorn_mycustom_data_mysql;

class MysqlServer : public MysqlLibraryTest {
 protected:

  static std::string line(const char *id, const std::string &where, const char *pass = kMonPass) {
    return std::string(id) + " " + kMonUser + ":" + pass + "@" + where + "\n";
  }
  // Runs n statements on one connection.
  static void run(const char *host, const char *user, const char *pass, int port, const char *socket,
                  const std::string &sql, int n) {
    vorn_mysql_conn c;
    ASSERT_TRUE(c.connect(host, user, pass, (unsigned)port, socket)) << c.error();
    for (int i = 0; i < n; i++) ASSERT_TRUE(c.query(sql.c_str(), [](const vorn_sql_row &) {})) << c.error();
  }
  static std::string report(vorn_mycustom_counter &c) {
    vorn_bson_doc d;
    c.tobson(&c, d.get());
    vorn_bson_finish(d.get());
    return bson_json(d.get());
  }
  static std::string value(const std::string &json, const std::string &key) {
    size_t at = json.find("\"" + key + "\" : { \"$numberLong\" : \"");
    if (at == std::string::npos) return "<none>";
    at = json.find(": \"", at + key.size() + 4) + 3;
    return json.substr(at, json.find('"', at) - at);
  }
};

TEST_F(MysqlServer, PrimaryAndReplicaReportTrueFigures) {
  MariaDb primary(1, true);
  ASSERT_TRUE(primary.ready()) << primary.log();
  ASSERT_TRUE(primary.set_up_primary());
  MariaDb replica(2);
  ASSERT_TRUE(replica.ready()) << replica.log();
  ASSERT_TRUE(replica.replicate(primary)) << replica.log();

  std::string p_port = std::to_string(primary.port());
  SqlCounter tcp(line("prim", "127.0.0.1:" + p_port).c_str(), mysql_ops);
  SqlCounter sock(line("sock", "localhost:" + primary.socket()).c_str(), mysql_ops);
  // The TCP form means that port even for "localhost".
  SqlCounter local(line("local", "localhost:" + p_port).c_str(), mysql_ops);
  SqlCounter rep(line("rep", "127.0.0.1:" + std::to_string(replica.port())).c_str(), mysql_ops);
  SqlCounter bad(line("bad", "127.0.0.1:" + p_port, "wrongPw77").c_str(), mysql_ops);
  SqlCounter *ok_counters[] = {&tcp, &sock, &local, &rep};
  for (SqlCounter *p : ok_counters) ASSERT_EQ(p->c.update(&p->c), 1) << p->c.id;
  for (SqlCounter *p : ok_counters) p->c.delta(&p->c, 2, 0);

  // The helper kept the probe's connection: the next poll makes none.
  vorn_mysql_conn watch;
  ASSERT_TRUE(watch.connect("127.0.0.1", kMonUser, kMonPass, (unsigned)primary.port(), nullptr)) << watch.error();
  auto connections = [&] {
    uint64_t n = 0;
    watch.query("SHOW GLOBAL STATUS LIKE 'Connections'", [&](const vorn_sql_row &r) { n = vorn_sql_u64(r.at(1)); });
    return n;
  };
  uint64_t made = connections();
  ASSERT_EQ(tcp.c.update(&tcp.c), 1);
  EXPECT_EQ(connections(), made);

  // A wrong password: told once while it lasts, and once when it is over.
  testing::internal::CaptureStdout();
  EXPECT_EQ(bad.c.update(&bad.c), 0);
  EXPECT_EQ(bad.c.update(&bad.c), 0);
  std::string told = testing::internal::GetCapturedStdout();
  EXPECT_EQ(told.rfind("[mysql] bad: Failed to connect to mysql(mon:***@127.0.0.1:" + p_port + " ): Error: Access denied",
                       0),
            0u)
      << told;
  EXPECT_EQ(told.find('\n'), told.size() - 1) << told;
  EXPECT_EQ(told.find("wrongPw77"), std::string::npos);
  vorn_copy(bad.cur<mysql_data>().pass, kMonPass);
  testing::internal::CaptureStdout();
  EXPECT_EQ(bad.c.update(&bad.c), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[mysql] bad: works again after 2 failed polls\n");

  // 120 SELECTs and 30 INSERTs in an interval of 2 s: 3600 and 900 a minute.
  run("127.0.0.1", kMonUser, kMonPass, primary.port(), nullptr, "SELECT 1", 120);
  run("localhost", "root", "", 0, primary.socket().c_str(), "INSERT INTO t.a VALUES (1)", 30);
  // The replica has applied them: it is not behind.
  ASSERT_TRUE(replica.wait_for("SELECT COUNT(*) FROM t.a", 30));
  for (SqlCounter *p : {&tcp, &sock, &rep}) ASSERT_EQ(p->c.update(&p->c), 1) << p->c.id;
  tcp.c.delta(&tcp.c, 2, 1);
  sock.c.delta(&sock.c, 2, 1);
  rep.c.delta(&rep.c, 2, 1);
  std::string prim_json = report(tcp.c), sock_json = report(sock.c), rep_json = report(rep.c);
  EXPECT_EQ(value(prim_json, "select"), "3600") << prim_json;
  EXPECT_EQ(value(prim_json, "insert"), "900") << prim_json;
  EXPECT_EQ(value(sock_json, "select"), "3600") << sock_json;
  EXPECT_EQ(tcp.cur<mysql_data>().innodb_page_size, 16384u) << "the server tells its page size";
  EXPECT_EQ(value(prim_json, "innodb_pool"), std::to_string(tcp.cur<mysql_data>().innodb_pool_pages * 16384));
  EXPECT_NE(value(prim_json, "innodb_pool"), "0");
  EXPECT_EQ(value(prim_json, "innodb_read"), "0") << "MariaDB 10.11 has no InnoDB row counters";
  EXPECT_EQ(prim_json.find("slave_running"), std::string::npos) << prim_json;
  EXPECT_EQ(prim_json.find("behind_master"), std::string::npos) << prim_json;
  EXPECT_EQ(value(rep_json, "slave_running"), "1") << rep_json;
  EXPECT_EQ(value(rep_json, "behind_master"), "0") << rep_json;
  EXPECT_EQ(value(rep_json, "restarted"), "0");

  // The primary, polled again a moment later: no replica, and its uptime
  // a little on.
  auto primary_again = [&](SqlCounter &c) {
    uint64_t was = tcp.cur<mysql_data>().uptime, now = c.cur<mysql_data>().uptime;
    return c.cur<mysql_data>().is_slave == 0 && now >= was && now <= was + 10;
  };
  // The "localhost" TCP line reached the primary's port.
  ASSERT_EQ(local.c.update(&local.c), 1);
  EXPECT_TRUE(primary_again(local));

  // A container's address from the container table.
  TempDir docker;
  config.shm_key = test_shm_key(0x76710000);
  ASSERT_EQ(docker_init(&config.docker), 1);
  AgentProcess fake({docker.file("docker.sock")}, {.binary = VORN_FAKE_DOCKER});
  ASSERT_TRUE(fake.wait_for("listening", 5000)) << fake.output();
  vorn_docker_set_sock(config.docker, docker.file("docker.sock").c_str());
  SqlCounter box(line("box", "[at-127.0.0.1]:" + p_port).c_str(), mysql_ops);
  testing::internal::CaptureStdout();
  EXPECT_EQ(box.c.update(&box.c), 1);
  std::string box_out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(primary_again(box)) << box_out;
  vorn_docker_release(config.docker);

  // The replica's SQL thread stopped: not running.
  ASSERT_TRUE(replica.root("STOP SLAVE SQL_THREAD"));
  ASSERT_EQ(rep.c.update(&rep.c), 1);
  rep.c.delta(&rep.c, 2, 2);
  rep_json = report(rep.c);
  EXPECT_EQ(value(rep_json, "slave_running"), "0") << rep_json;
  EXPECT_EQ(value(rep_json, "behind_master"), "0") << "the last known delay stays";
}

TEST_F(MysqlServer, RestartIsReportedOnceWithoutWrappedRates) {
  auto server = std::make_unique<MariaDb>(1);
  ASSERT_TRUE(server->ready()) << server->log();
  ASSERT_TRUE(server->set_up_primary());
  SqlCounter p(line("db", "127.0.0.1:" + std::to_string(server->port())).c_str(), mysql_ops);
  run("127.0.0.1", kMonUser, kMonPass, server->port(), nullptr, "SELECT 1", 50);
  sleep(2);  // an uptime the new server will be below
  ASSERT_EQ(p.c.update(&p.c), 1);
  p.c.delta(&p.c, 15, 0);
  ASSERT_GE(p.cur<mysql_data>().select, 50u);
  ASSERT_GE(p.cur<mysql_data>().uptime, 2u);

  // Another server in its place, with pages of 8 KiB: its counters start
  // from nothing, and its buffer pool is in bytes of its own pages.
  server.reset();
  server = std::make_unique<MariaDb>(1, false, "--innodb-page-size=8k");
  ASSERT_TRUE(server->ready()) << server->log();
  ASSERT_TRUE(server->set_up_primary());
  p.cur<mysql_data>().port = (uint32_t)server->port();
  ASSERT_EQ(p.c.update(&p.c), 1);
  p.c.delta(&p.c, 15, 1);
  std::string json = report(p.c);
  EXPECT_EQ(value(json, "restarted"), "1") << json;
  EXPECT_EQ(value(json, "select"), "0") << json;
  EXPECT_EQ(value(json, "aborted"), "0") << json;
  EXPECT_EQ(p.cur<mysql_data>().innodb_page_size, 8192u);
  EXPECT_EQ(value(json, "innodb_pool"), std::to_string(p.cur<mysql_data>().innodb_pool_pages * 8192)) << json;

  run("127.0.0.1", kMonUser, kMonPass, server->port(), nullptr, "SELECT 1", 5);
  ASSERT_EQ(p.c.update(&p.c), 1);
  p.c.delta(&p.c, 15, 2);
  json = report(p.c);
  EXPECT_EQ(value(json, "restarted"), "0") << json;
  EXPECT_EQ(value(json, "select"), "20") << json;
}

// A container without an address fails the poll without asking the
// helper. (Peers that misbehave: probe_helper.cpp.)
TEST_F(MysqlServer, UnknownContainerFailsWithoutAPoll) {
  SqlCounter box(line("box", "[db]:3306").c_str(), mysql_ops);
  testing::internal::CaptureStdout();
  EXPECT_EQ(box.c.update(&box.c), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[mysql] box: Cannot resolve IP for container 'db'\n");
  EXPECT_EQ(vorn_helper_pid(vorn_library::mysql), 0);
}

}  // namespace
