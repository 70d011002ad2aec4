// What an operator sees: a dead service line told once, again only after
// the growing pause, and once when it works again, with journal priorities;
// `vorn --test` beside a running agent.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e_helper.h"
#include "peer_server.h"

namespace {

// A real Redis on a port chosen before it starts (PeerServer's own port()
// is not the one it listens on then).
PeerServer::Launch redis_on(int port) {
  // Persistence is turned off with an empty `--save`, and the Unix socket path doubles as the
  // readiness marker.
  return {.binary = "/usr/bin/redis-server",
          .args = {"--port", std::to_string(port), "--bind", "127.0.0.1", "--dir", "{dir}", "--save", "",
                   "--unixsocket", "{dir}/redis.sock"},
          .ready_path = "{dir}/redis.sock"};
}

TEST(OperatorE2e, ADeadLineIsToldOnceThenAfterThePauseThenWhenItWorksAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  TempDir dir;
  int port = PeerServer::free_port();
  // The Redis line is the fifth of this file, which is why every telling below names `:5`; nothing
  // listens on `port` yet, so each poll fails to connect.
  std::string conf = dir.write("vorn.conf", "id 7311\ninterval 1\naddress 127.0.0.1\nport 9\nredis_cache mon:@127.0.0.1:" +
                                                std::to_string(port) + "\n");
  AgentProcess agent({"--config", conf, "--conf-glob", dir.file("none/*.conf")}, {.journal = true});
  // `<3>` is the journal's error priority; `<6>` below is info.
  std::string told = "<3>[redis] cache (" + conf + ":5): connect: ";
  // Polled every second; told at its first failure, then after 2 s, 4 s, ...
  ASSERT_TRUE(agent.wait_for(told, 5000)) << agent.drain();
  // With tellings at the first failure, then 2 s and 4 s later, 8.5 s more gives about three
  // lines; polling every second would give about nine.
  std::this_thread::sleep_for(std::chrono::milliseconds(8500));
  agent.drain();
  size_t lines = agent.count(told);
  EXPECT_GE(lines, 2u) << agent.output();
  EXPECT_LE(lines, 4u) << "one line per failed poll, not once and after a pause: " << agent.output();
  // Each repeat carries the still-failing note and the first telling does not, so there is one
  // fewer than the lines.
  EXPECT_EQ(agent.count("(still failing after "), lines - 1) << agent.output();

  // Redis comes up on the very port the line names, so the next poll succeeds.
  PeerServer redis(redis_on(port));
  ASSERT_TRUE(redis.ready()) << redis.log();
  EXPECT_TRUE(agent.wait_for("<6>[redis] cache (" + conf + ":5): works again after ", 5000)) << agent.drain();
  agent.signal(SIGTERM);
  agent.wait_exit(5000);
}

TEST(OperatorE2e, TestModeBesideARunningAgent) {
  if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
  int port = PeerServer::free_port();
  PeerServer redis(redis_on(port));
  ASSERT_TRUE(redis.ready()) << redis.log();
  int dead = PeerServer::free_port();
  std::string good = "redis_up mon:@127.0.0.1:" + std::to_string(port) + "\n";
  DeliveryRun run("interval 1\nid 7312\n" + good, "");
  ASSERT_TRUE(run.wait_reports(2, 8000)) << run.agent().drain();
  struct stat pid_before;
  ASSERT_EQ(stat("/var/run/vorn.pid", &pid_before), 0);

  TempDir dir;
  auto try_config = [&](const std::string &lines) {
    std::string conf = dir.write("try.conf", "id 7313\n" + lines);
    chmod(conf.c_str(), 0600);
    AgentProcess t({"--config", conf, "--conf-glob", dir.file("none/*.conf"), "--test"});
    int status = t.wait_exit(15000);
    EXPECT_TRUE(WIFEXITED(status)) << t.output();
    // -1 stands for an end that was not a normal exit, such as by a signal.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, t.output());
  };

  auto [ok_status, ok_out] = try_config(good);
  EXPECT_EQ(ok_status, 0) << ok_out;
  EXPECT_NE(ok_out.find("[redis] up (" + dir.file("try.conf") + ":2): ok\n"), std::string::npos) << ok_out;
  EXPECT_NE(ok_out.find("  [cpu]: ok\n"), std::string::npos) << ok_out;
  EXPECT_NE(ok_out.find("\"redises\": {\n    \"up\": {\n      \"ok\": 1,"), std::string::npos) << ok_out;
  EXPECT_NE(ok_out.find("Every line works."), std::string::npos);

  auto [bad_status, bad_out] = try_config(good + "redis_down mon:@127.0.0.1:" + std::to_string(dead) +
                                          "\nredis_named mon:@db.example:6379\n");
  // One failing line is enough for status 1, while the good line is still checked and reported.
  EXPECT_EQ(bad_status, 1) << bad_out;
  std::string f = dir.file("try.conf");
  EXPECT_NE(bad_out.find("[redis] down (" + f + ":3): failed: connect: "), std::string::npos) << bad_out;
  EXPECT_NE(bad_out.find("[redis] redis_named (" + f + ":4): failed: 'db.example' is not an IPv4 address"),
            std::string::npos)
      << bad_out;

  // The running agent never noticed: its pid file, its reports.
  struct stat pid_after;
  ASSERT_EQ(stat("/var/run/vorn.pid", &pid_after), 0);
  // Same inode and same mtime seconds: the test run neither replaced nor rewrote the running
  // agent's pid file.
  EXPECT_EQ(pid_after.st_ino, pid_before.st_ino);
  EXPECT_EQ(pid_after.st_mtim.tv_sec, pid_before.st_mtim.tv_sec);
  size_t before = run.packets().size();
  // Two more reports show the running agent kept delivering after both test runs.
  ASSERT_TRUE(run.wait_reports(before + 2, 8000)) << run.agent().drain();
  run.stop();
  EXPECT_EQ(run.agent().count("ERROR"), 0u) << run.agent().output();
}

}  // namespace
