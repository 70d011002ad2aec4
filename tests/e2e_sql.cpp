// The agent with the library probes (MySQL, Sphinx, PostgreSQL, MongoDB):
// every client-library call runs in a helper process, so the agent stays
// small, a library that cannot be opened is the line's reason, and peers that
// hang or trickle cost their share of each cycle while the reports keep their
// schedule with every other figure.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helper.h"
#include "peer_server.h"
#include "vorn_clock.h"

namespace {

// The text of a file under /proc ("" when it cannot be read).
std::string proc_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process's resident set in KiB, and the part of it that is its own
// memory (not pages of files it maps), from its status.
struct Resident {
  long all = 0, own = 0;
};
Resident resident_of(pid_t pid) {
  std::string status = proc_text("/proc/" + std::to_string(pid) + "/status");
  auto kib = [&](const char *key) {
    size_t at = status.find(key);
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(key));
  };
  return {kib("VmRSS:"), kib("RssAnon:")};
}

// The largest resident set of the run's agent at each of its next reports,
// up to report n.
Resident most_resident(DeliveryRun &run, size_t n) {
  Resident most;
  for (size_t k = 1; k <= n; k++) {
    if (!run.wait_reports(k, 8000)) break;
    run.agent().drain();  // its debug output, which would fill the pipe
    Resident r = resident_of(run.agent().pid());
    most = {std::max(most.all, r.all), std::max(most.own, r.own)};
  }
  return most;
}

std::set<pid_t> children_of(pid_t pid) {
  std::istringstream in(proc_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::set<pid_t> out;
  for (pid_t c; in >> c;) out.insert(c);
  return out;
}

TEST(SqlDelivery, UnloadableLibrariesAreTheLinesReasons) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  DeliveryRun run(std::string("id 42\ninterval 1\nmysql_lib /nonexistent/libmysqlclient.so.99\npostgre_lib ") +
                      VORN_FAKE_PQ_NO_FINISH +
                      "\nmysql_db mon:S3cretPw@127.0.0.1:3306\nsphinx_search x:@127.0.0.1:9306\n"
                      "postgresql_main mon:S3cretPw@127.0.0.1:5432\n",
                  "");
  ASSERT_TRUE(run.wait_reports(2, 10000)) << run.agent().output();
  run.stop();
  const std::string &out = run.agent().drain();
  // Each line's failure, told with its file and line.
  auto told = [&](const std::string &who, const std::string &what) {
    size_t at = out.find(who);
    return at != std::string::npos && out.substr(at, out.find('\n', at) - at).find(what) != std::string::npos;
  };
  const std::string mysql_why =
      "/vorn.conf:7): no MySQL client library: tried /nonexistent/libmysqlclient.so.99 (No such file or directory); "
      "set mysql_lib to its file";
  EXPECT_TRUE(told("[mysql] db (", mysql_why)) << out;
  EXPECT_TRUE(told("[sphinx] search (", "/vorn.conf:8): no MySQL client library: tried /nonexistent/")) << out;
  EXPECT_TRUE(told("[postgresql] main (", std::string("/vorn.conf:9): ") + VORN_FAKE_PQ_NO_FINISH +
                                               " lacks PQfinish; set postgre_lib to a PostgreSQL client library"))
      << out;
  EXPECT_EQ(out.find("dlopen"), std::string::npos) << "the agent opens no library: " << out;
  EXPECT_EQ(out.find("S3cretPw"), std::string::npos);
  for (const std::string &p : run.packets()) {
    EXPECT_NE(p.find("\"mysqls\":[]"), std::string::npos) << p;
    EXPECT_EQ(p.find("Sphinx_search"), std::string::npos) << p;
    EXPECT_EQ(p.find("Postgre_main"), std::string::npos) << p;
  }
}

// Every library probe against peers that never greet, and that get through
// the start-up or login and then go silent, trickle a result one byte a
// second or stop in the middle of it (MongoDB: a server that answers the
// handshake, then nothing, or everything slowly); a healthy memcached beside
// them.
TEST(SqlDelivery, HostilePeersKeepTheScheduleAndTheAgentSmall) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  PeerServer memcached({.binary = "/usr/bin/memcached", .args = {"-l", "127.0.0.1", "-p", "{port}", "-U", "0", "-u", "root"}});
  ASSERT_TRUE(memcached.ready()) << memcached.log();
  std::vector<std::unique_ptr<HostilePeer>> peers;
  std::vector<std::unique_ptr<AgentProcess>> mongos;
  std::string lines = "id 42\ninterval 2\n";
  int n = 0;
  for (std::string key : {"mysql_my", "sphinx_sx", "postgresql_pg"}) {
    std::string speaks = key == "postgresql_pg" ? "postgres:" : "mysql:";
    for (std::string mode : {std::string("silent"), speaks + "silent", speaks + "trickle", speaks + "stall"}) {
      peers.push_back(std::make_unique<HostilePeer>(mode));
      ASSERT_GT(peers.back()->port(), 0);
      lines += key + std::to_string(n++) + " mon:S3cretPw@127.0.0.1:" + peers.back()->port_text() + "\n";
    }
  }
  for (std::vector<std::string> misbehaviour : {std::vector<std::string>{"--mode", "silent", "--after", "1"},
                                                {"--mode", "slow", "--after", "1", "--delay-ms", "900"}}) {
    mongos.push_back(std::make_unique<AgentProcess>(misbehaviour, AgentProcess::Options{.binary = VORN_FAKE_MONGO}));
    ASSERT_TRUE(mongos.back()->wait_for("listening ", 5000));
    lines += "mongodb mg" + std::to_string(n++) + " 127.0.0.1:" +
             std::to_string(atoi(mongos.back()->output().c_str() + mongos.back()->output().find("listening ") + 10)) +
             "\n";
  }
  std::string healthy = "memcache 127.0.0.1:" + std::to_string(memcached.port()) + "\n";
  // The same agent without the library lines first, for its resident set.
  Resident without;
  {
    DeliveryRun plain("id 42\ninterval 2\n" + healthy, "");
    without = most_resident(plain, 3);
  }
  DeliveryRun run(lines + healthy, "");
  using clock = std::chrono::steady_clock;
  std::vector<clock::time_point> arrivals;
  std::set<pid_t> children;
  Resident with;
  for (size_t k = 1; k <= 6; k++) {
    ASSERT_TRUE(run.wait_reports(k, 8000)) << run.agent().drain();
    arrivals.push_back(clock::now());
    run.agent().drain();  // its debug output, which would fill the pipe
    std::set<pid_t> now = children_of(run.agent().pid());
    children.insert(now.begin(), now.end());
    Resident r = resident_of(run.agent().pid());
    with = {std::max(with.all, r.all), std::max(with.own, r.own)};
  }
  // The agent never opened a client library: its helpers did, and it is
  // no larger than without those lines but for their counters and records
  // (some 8 KiB a line; a client library would add megabytes).
  std::string maps = proc_text("/proc/" + std::to_string(run.agent().pid()) + "/maps");
  for (const char *lib : {"libmariadb", "libmysqlclient", "libpq", "libmongoc"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  printf("agent resident set without library lines: %ld KiB (its own memory %ld KiB); with every library kind "
         "polled: %ld KiB (%ld KiB)\n",
         without.all, without.own, with.all, with.own);
  EXPECT_GT(without.own, 0);
  EXPECT_LT(with.own - without.own, 256);
  long long t0 = vorn_now_ms();
  run.stop();
  EXPECT_LT(vorn_now_ms() - t0, 1500) << "SIGTERM ends a waiting agent at once";
  for (size_t i = 1; i < arrivals.size(); i++) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]).count();
    EXPECT_LE(gap, 3000) << "report " << i;
  }
  std::vector<std::string> packets = run.packets();
  ASSERT_GE(packets.size(), 6u);
  for (const std::string &p : packets)
    EXPECT_NE(p.find("\"127.0.0.1:" + std::to_string(memcached.port()) + "\":{\"ok\":1,"), std::string::npos) << p;
  const std::string &out = run.agent().drain();
  EXPECT_NE(out.find("; the helper was replaced"), std::string::npos) << out;
  EXPECT_EQ(out.find("S3cretPw"), std::string::npos) << out;
  // No helper (nor worker) outlives the agent.
  EXPECT_GE(children.size(), 3u);
  for (int i = 0; i < 100; i++) {
    bool left = false;
    for (pid_t c : children) left |= access(("/proc/" + std::to_string(c)).c_str(), F_OK) == 0;
    if (!left) break;
    usleep(10000);
  }
  for (pid_t c : children) EXPECT_NE(access(("/proc/" + std::to_string(c)).c_str(), F_OK), 0) << c;
}

}  // namespace
