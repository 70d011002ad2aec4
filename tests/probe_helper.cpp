// The library probes (MySQL, Sphinx, PostgreSQL, MongoDB) through their
// helpers, against peers that get through the start-up or login and then go silent,
// trickle a result one byte a second, or stop in the middle of it: each
// costs its probe's share of the cycle and nothing more, the probes after it
// still answer, and a hundred such cycles leave no descriptor and no process
// behind.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "peer_server.h"
#include "sql_fixture.h"
#include "sql_servers.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_file.h"
#include "vorn_helper.h"
#include "vorn_mongo.h"
#include "vorn_mysql.h"
#include "vorn_phase.h"
#include "vorn_postgre.h"
#include "vorn_sphinx.h"

namespace {

struct Kind {
  const char *name;
  const vorn_counter_ops &ops;
  const char *speaks;  // the hostile peer's protocol
};
const Kind kMysql{"mysql", mysql_ops, "mysql:"}, kSphinx{"sphinx", sphinx_ops, "mysql:"},
    kPostgre{"postgresql", postgre_ops, "postgres:"}, kMongo{"mongodb", mongo_ops, ""};

std::string line(const std::string &id, int port) { return id + " mon:pw@127.0.0.1:" + std::to_string(port) + "\n"; }

// Polls the counters one after the other in an update phase of phase_ms, as
// the agent does; how long each poll took.
std::vector<long long> cycle(std::initializer_list<SqlCounter *> counters, long long phase_ms) {
  std::vector<long long> took;
  vorn_probe_phase_begin(vorn_now_ms() + phase_ms, (unsigned)counters.size());
  for (SqlCounter *p : counters) {
    vorn_probe_phase_next();
    long long t0 = vorn_now_ms();
    p->c.update(&p->c);
    took.push_back(vorn_now_ms() - t0);
  }
  vorn_probe_phase_end();
  return took;
}

// This process's helpers (its children that are copies of it, not the
// peers it runs): how many, and how many of them ended and are not reaped.
struct Helpers {
  int all = 0, ended = 0;
};
Helpers helper_children() {
  Helpers h;
  auto stat_of = [](const std::string &pid) {
    // Read by hand: a process that ends meanwhile fails the read.
    char buf[512];
    vorn_fd fd(open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    ssize_t got = fd ? read(fd.get(), buf, sizeof buf) : -1;
    return std::string(buf, got > 0 ? (size_t)got : 0);
  };
  std::string me = stat_of("self");
  std::string my_name = me.substr(0, me.rfind(')') + 1);
  my_name = my_name.substr(my_name.find('('));
  std::string my_pid = std::to_string(getpid());
  std::unique_ptr<DIR, int (*)(DIR *)> proc(opendir("/proc"), closedir);
  while (dirent *e = proc ? readdir(proc.get()) : nullptr) {
    std::string text = stat_of(e->d_name);
    size_t paren = text.rfind(')');
    if (paren == std::string::npos || text.find(my_name) == std::string::npos) continue;
    std::istringstream rest(text.substr(paren + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid != my_pid) continue;
    h.all++;
    h.ended += state == "Z";
  }
  return h;
}

class LibraryProbes : public AgentTest {};

TEST_F(LibraryProbes, HostilePeersCostTheirShareOnly) {
  const std::string killed = "no answer within ";
  struct Case {
    const Kind &kind;
    const char *peer;  // after the protocol for those that speak it
    bool speaks;
    std::string why;  // the start of the reason
  } cases[] = {
      {kMysql, "silent", false, killed},  // never greets
      {kMysql, "silent", true, killed},   // accepts the login, then nothing
      {kMysql, "trickle", true, killed},
      {kMysql, "stall", true, killed},  // half a result, then nothing
      {kMysql, "half", true, "status query failed: Lost connection to server during query"},
      {kSphinx, "silent", true, killed},
      {kSphinx, "trickle", true, killed},
      {kSphinx, "stall", true, killed},
      {kSphinx, "half", true, "SHOW STATUS failed: Lost connection to server during query"},
      {kPostgre, "silent", false, killed},
      {kPostgre, "silent", true, killed},
      {kPostgre, "trickle", true, killed},
      {kPostgre, "stall", true, killed},
      {kPostgre, "half", true, "SHOW SERVER_VERSION_NUM failed: server closed the connection unexpectedly"},
      // MongoDB's own misbehaving peer: probe_mongo.cpp.
      {kMongo, "silent", false, killed},
  };
  for (const Case &k : cases) {
    std::string mode = (k.speaks ? k.kind.speaks : "") + std::string(k.peer);
    SCOPED_TRACE(std::string(k.kind.name) + " against " + mode);
    HostilePeer peer(mode);
    ASSERT_GT(peer.port(), 0);
    SqlCounter p(line("quiet", peer.port()).c_str(), k.kind.ops);
    testing::internal::CaptureStdout();
    long long took = cycle({&p}, 600)[0];
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(took, 850) << out;
    std::string head = "[" + std::string(k.kind.name) + "] quiet: ";
    EXPECT_EQ(out.rfind(head + k.why, 0), 0u) << out;
    if (k.why == killed) {
      EXPECT_NE(out.find(" ms; the helper was replaced\n"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("pw@"), std::string::npos) << out;
    EXPECT_TRUE(vorn_counter_failing(p.c));
  }
}

// A hung PostgreSQL and a hung MySQL server cost their own shares; the
// Sphinx line after them (through the MySQL client library, whose helper
// the hung MySQL server had killed) answers in the same cycle, every cycle.
TEST_F(LibraryProbes, AHungServerCostsOnlyItsOwnShare) {
  Sphinx sx;
  ASSERT_TRUE(sx.ready()) << sx.log();
  HostilePeer pg("postgres:silent"), my("mysql:stall");
  ASSERT_GT(pg.port(), 0);
  ASSERT_GT(my.port(), 0);
  SqlCounter hung_pg(line("pg", pg.port()).c_str(), postgre_ops), hung_my(line("my", my.port()).c_str(), mysql_ops),
      healthy(("search x:@127.0.0.1:" + std::to_string(sx.port()) + "\n").c_str(), sphinx_ops);
  for (int n = 0; n < 3; n++) {
    SCOPED_TRACE(n);
    // The failures' lines stay out of the test's output; its own do not.
    testing::internal::CaptureStdout();
    std::vector<long long> took = cycle({&hung_pg, &hung_my, &healthy}, 1500);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(took[0], 500 + 100) << "a third of the phase";
    EXPECT_LT(took[1], 500 + 100) << "half of what is left: not less for the hung PostgreSQL";
    EXPECT_LT(took[2], 500);
    EXPECT_EQ(healthy.cur<vorn_mycustom_data_sphinx>().ok, 1) << healthy.c.complaint.reason;
    EXPECT_EQ(hung_pg.cur<vorn_mycustom_data_postgre>().ok + hung_my.cur<vorn_mycustom_data_mysql>().ok, 0);
  }
}

// A hundred short cycles in which every helper is killed: the process keeps
// the descriptors it had, the killed helpers are reaped as it goes, and
// once the helpers are stopped none is left.
TEST_F(LibraryProbes, HundredCyclesLeaveNoDescriptorNorProcess) {
  HostilePeer my("mysql:silent"), sx("mysql:trickle"), pg("postgres:stall"), mg("silent");
  SqlCounter a(line("my", my.port()).c_str(), mysql_ops), b(line("sx", sx.port()).c_str(), sphinx_ops),
      c(line("pg", pg.port()).c_str(), postgre_ops), d(line("mg", mg.port()).c_str(), mongo_ops);
  int most_helpers = 0, most_ended = 0;
  testing::internal::CaptureStdout();
  int before = open_fds(), grown = 0;
  for (int n = 0; n < 100; n++) {
    cycle({&a, &b, &c, &d}, 120);
    Helpers h = helper_children();
    most_helpers = std::max(most_helpers, h.all);
    most_ended = std::max(most_ended, h.ended);
    grown = std::max(grown, open_fds() - before);
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(grown, 0) << "descriptors";
  for (SqlCounter *p : {&a, &b, &c, &d}) EXPECT_EQ(p->c.complaint.failures, 100u) << p->c.id;
  EXPECT_LE(most_helpers, 3) << "killed helpers are reaped as the cycles go";
  EXPECT_GE(most_ended, 1) << "the last poll's killed helper waits for the next poll to reap it";
  EXPECT_LE(most_ended, 3);
  vorn_helpers_stop();
  EXPECT_EQ(helper_children().all, 0);
}

}  // namespace
