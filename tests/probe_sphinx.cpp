// The Sphinx probe against a real searchd with a real-time index and a
// MySQL-protocol listener. (Peers that misbehave: probe_helper.cpp.)

#include <gtest/gtest.h>

#include <string>

#include "peer_server.h"
#include "sql_fixture.h"
#include "sql_servers.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_mysql.h"
#include "vorn_sphinx.h"

namespace {

using sphinx_data = vorn_mycustom_data_sphinx;

class SphinxServer : public MysqlLibraryTest {};

TEST_F(SphinxServer, SearchesMoveQueriesAndSearchCommands) {
  Sphinx sx;
  ASSERT_TRUE(sx.ready()) << sx.log();
  std::string where = "127.0.0.1:" + std::to_string(sx.port());
  SqlCounter p(("search x:@" + where + "\n").c_str(), sphinx_ops);
  {
    vorn_mysql_conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", "x", "", (unsigned)sx.port(), nullptr)) << c.error();
    ASSERT_TRUE(c.query("INSERT INTO rt (id, title, gid) VALUES (1, 'hello world', 3)", [](const vorn_sql_row &) {}))
        << c.error();
  }
  ASSERT_EQ(p.c.update(&p.c), 1);
  p.c.delta(&p.c, 60, 0);

  // 12 searches on one connection in an interval of 60 s: 12 a minute.
  {
    vorn_mysql_conn c;
    ASSERT_TRUE(c.connect("127.0.0.1", "x", "", (unsigned)sx.port(), nullptr)) << c.error();
    int found = 0;
    for (int i = 0; i < 12; i++)
      ASSERT_TRUE(c.query("SELECT * FROM rt WHERE MATCH('hello')", [&](const vorn_sql_row &) { found++; }))
          << c.error();
    EXPECT_EQ(found, 12);
  }
  ASSERT_EQ(p.c.update(&p.c), 1);
  p.c.delta(&p.c, 60, 1);
  const sphinx_data &d = p.delta<sphinx_data>();
  ASSERT_EQ(d.ok, 1);
  EXPECT_EQ(d.Q, 12u);
  EXPECT_EQ(d.C_S, 12u);
  EXPECT_EQ(d.C, 2u) << "the search connection and the probe's own";
  EXPECT_GE(d.Q_W, 0.0);

  // Refused, with a password: the message hides it, and is told once while
  // the failure lasts and once when it is over.
  SqlCounter closed(("gone u:Pw5ecret@127.0.0.1:" + std::to_string(PeerServer::free_port()) + "\n").c_str(),
                      sphinx_ops);
  testing::internal::CaptureStdout();
  EXPECT_EQ(closed.c.update(&closed.c), 0);
  EXPECT_EQ(closed.c.update(&closed.c), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[sphinx] gone: Failed to connect to sphinx(u:***@127.0.0.1:", 0), 0u) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_EQ(out.find("Pw5ecret"), std::string::npos) << out;
  closed.cur<sphinx_data>().port = (uint32_t)sx.port();
  testing::internal::CaptureStdout();
  EXPECT_EQ(closed.c.update(&closed.c), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[sphinx] gone: works again after 2 failed polls\n");
}

}  // namespace
