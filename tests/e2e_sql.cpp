// The agent with the SQL probes: client libraries that cannot be loaded
// leave it reporting without them; peers that never answer cost each cycle
// one bounded wait apiece and the reports keep their schedule.

#include <gtest/gtest.h>

#include "e2e_helper.h"
#include "peer_server.h"
#include "vorn_clock.h"

namespace {

TEST(SqlDelivery, UnloadableLibrariesLeaveTheAgentReporting) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  DeliveryRun run(std::string("id 42\ninterval 1\nmysql_lib /nonexistent/libmysqlclient.so.99\npostgre_lib ") +
                      VORN_FAKE_PQ_NO_FINISH +
                      "\nmysql_db mon:S3cretPw@127.0.0.1:3306\nsphinx_search x:@127.0.0.1:9306\n"
                      "postgresql_main mon:S3cretPw@127.0.0.1:5432\n",
                  "");
  ASSERT_TRUE(run.wait_reports(2, 10000)) << run.agent().output();
  run.stop();
  const std::string &out = run.agent().drain();
  for (const std::string &line :
       {std::string("Mysql is on\nlibmysqlclient: /nonexistent/libmysqlclient.so.99\n"),
        std::string("dlopen error: /nonexistent/libmysqlclient.so.99: cannot open shared object file"),
        std::string("ERROR loading mysql = /nonexistent/libmysqlclient.so.99\n"),
        std::string("Postrgre is on\nlibpq: ") + VORN_FAKE_PQ_NO_FINISH + "\n",
        std::string("dlsym(PQfinish) error: "), std::string("Error loading postgre = ") + VORN_FAKE_PQ_NO_FINISH,
        std::string("none(no mysql_handle)")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("Closing lib"), std::string::npos) << "nothing was left open";
  EXPECT_EQ(out.find("S3cretPw"), std::string::npos);
  for (const std::string &p : run.packets()) {
    EXPECT_NE(p.find("\"mysqls\":[]"), std::string::npos) << p;
    EXPECT_EQ(p.find("Sphinx_search"), std::string::npos) << p;
    EXPECT_EQ(p.find("Postgre_main"), std::string::npos) << p;
  }
}

TEST(SqlDelivery, SilentPeersKeepTheSchedule) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  HostilePeer my("silent"), sx("silent"), pg("silent");
  ASSERT_GT(my.port(), 0);
  ASSERT_GT(sx.port(), 0);
  ASSERT_GT(pg.port(), 0);
  // Each library waits whole seconds, libpq at least 2: 1 + 1 + 2 of a
  // phase of 5 s.
  DeliveryRun run("id 42\ninterval 6\ncounter_tcp_to 1\nmysql_db mon:S3cretPw@127.0.0.1:" + std::to_string(my.port()) +
                      "\nsphinx_search x:S3cretPw@127.0.0.1:" + std::to_string(sx.port()) +
                      "\npostgresql_main mon:S3cretPw@127.0.0.1:" + std::to_string(pg.port()) + "\n",
                  "");
  // Two cycles prime and send the first report; each later one sends one.
  long long t0 = vorn_now_ms();
  ASSERT_TRUE(run.wait_reports(1, 16000)) << run.agent().output();
  long long first = vorn_now_ms();
  ASSERT_TRUE(run.wait_reports(3, 15000)) << run.agent().output();
  EXPECT_LT(vorn_now_ms() - first, 14000) << "two more reports, one interval apart";
  EXPECT_LT(first - t0, 16000);
  run.stop();
  const std::string &out = run.agent().drain();
  // Each failure names its configuration line; with --debug every failed
  // poll is told, counted.
  auto told = [&](const std::string &who, const std::string &what) {
    for (size_t at = out.find(who); at != std::string::npos; at = out.find(who, at + 1))
      if (out.substr(at, out.find('\n', at) - at).find(what) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(told("[mysql] db (", "/vorn.conf:6): Failed to connect to mysql(mon:***@127.0.0.1:")) << out;
  EXPECT_TRUE(told("[sphinx] search (", "/vorn.conf:7): Failed to connect to sphinx(x:***@127.0.0.1:")) << out;
  EXPECT_TRUE(told("[postgresql] main (", "/vorn.conf:8): Failed to connect to postgres database: mon *** 127.0.0.1"))
      << out;
  EXPECT_NE(out.find("(2 polls failed)"), std::string::npos) << out;
  EXPECT_EQ(out.find("S3cretPw"), std::string::npos) << out;
  EXPECT_NE(out.find("Closing libmysql\n"), std::string::npos);
  EXPECT_NE(out.find("Closing libpq\n"), std::string::npos);
}

}  // namespace
