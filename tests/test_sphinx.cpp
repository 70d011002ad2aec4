// The Sphinx probe without a daemon: its lines, its parser on a status
// captured from searchd, its arithmetic and report.

#include <gtest/gtest.h>

#include <string>

#include "bson_check.h"
#include "sql_fixture.h"
#include "test_util.h"
#include "vorn_mysql.h"
#include "vorn_sphinx.h"

namespace {

using sphinx_data = vorn_mycustom_data_sphinx;

TEST(SphinxLine, SplitsIntoItsFields) {
  sphinx_data d{};
  char id[256];
  // The line reads "id user:pass@host:port". "x:" with nothing after the colon gives an empty
  // password.
  sphinx_parse_conf("search x:@127.0.0.1:9306\n", id, d);
  EXPECT_STREQ(id, "search");
  EXPECT_STREQ(d.user, "x");
  EXPECT_STREQ(d.pass, "");
  EXPECT_STREQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 9306u);
  // Parsing again into the same record overwrites every field from the new line.
  sphinx_parse_conf("main u:p@h:1\n", id, d);
  EXPECT_STREQ(id, "main");
  EXPECT_STREQ(d.pass, "p");
  EXPECT_EQ(d.port, 1u);
}

TEST(SphinxParse, CapturedStatusFillsTheRecord) {
  sphinx_data d{};
  bool complete = true;
  // complete is ANDed with every row's result, so one row the parser rejects makes it false.
  SqlFixture("sphinx_status.tsv").each([&](const vorn_sql_row &r) { complete &= sphinx_parse_status_row(r, d); });
  EXPECT_TRUE(complete);
  EXPECT_EQ(d.C, 3u);
  EXPECT_EQ(d.C_S, 1u);
  EXPECT_EQ(d.C_U, 0u);
  EXPECT_EQ(d.Q, 1u);
  // Inline text starts with the Counter/Value header row. query_wall is read as a double, so
  // 12.250 keeps its fraction.
  SqlFixture("Counter\tValue\nquery_wall\t12.250\n", true).each([&](const vorn_sql_row &r) { sphinx_parse_status_row(r, d); });
  EXPECT_DOUBLE_EQ(d.Q_W, 12.25);
  SqlFixture("Counter\tValue\nqueries\tNULL\n", true).each([&](const vorn_sql_row &r) {
    EXPECT_FALSE(sphinx_parse_status_row(r, d)) << "a null value fails the sample";
  });
}

class SphinxProbe : public AgentTest {};

TEST_F(SphinxProbe, RatesPerMinuteAndReport) {
  SqlCounter p("search x:@127.0.0.1:9306\n", sphinx_ops);
  ASSERT_EQ(p.inited, 1);
  EXPECT_EQ(p.init_output, "");
  auto &cur = p.cur<sphinx_data>();
  auto &d = p.delta<sphinx_data>();
  cur.ok = 1;
  cur.Q = 100;
  cur.Q_W = 2.0;
  cur.C = 50;
  // The first delta only primes, and the delta record stays not ok.
  sphinx_delta(&p.c, 30, 0);
  EXPECT_EQ(d.ok, 0);
  cur.Q = 190;  // 90 queries and 1.5 s of wall time in 30 s
  cur.Q_W = 3.5;
  cur.C = 40;  // went down: 0
  sphinx_delta(&p.c, 30, 1);
  ASSERT_EQ(d.ok, 1);
  // 90 queries over 30 s, times 60, is 180 per minute. Wall time works the same way: 1.5 s over 30
  // s, times 60, is 3.0.
  EXPECT_EQ(d.Q, 180u);
  EXPECT_DOUBLE_EQ(d.Q_W, 3.0);
  EXPECT_EQ(d.C, 0u);

  vorn_bson_doc doc;
  sphinx_tobson(&p.c, doc.get());
  vorn_bson_finish(doc.get());
  EXPECT_EQ(bson_json(doc.get()),
            "{ \"Sphinx_search\" : { \"report\" : \"Sphinx\", \"id\" : \"search\", \"ok\" : { \"$numberLong\" : \"1\" "
            "}, \"C\" : { \"$numberLong\" : \"0\" }, \"C_S\" : { \"$numberLong\" : \"0\" }, \"C_U\" : { "
            "\"$numberLong\" : \"0\" }, \"Q\" : { \"$numberLong\" : \"180\" }, \"Q_W\" : { \"$numberDouble\" : "
            "\"3.0\" } } }");

  cur.Q_W = 1.0;  // smaller than before
  // Wall time, like C above, gives 0 when it shrinks rather than a negative figure.
  sphinx_delta(&p.c, 30, 2);
  EXPECT_EQ(d.Q_W, 0.0);
}

}  // namespace
