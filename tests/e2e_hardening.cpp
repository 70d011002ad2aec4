// The running agent on an operator's bad day: signals it does not expect,
// a worker that dies, a silent name server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_helper.h"
#include "fakes/dns_peer.h"

namespace {

class Hardening : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
    unlink("/var/run/vorn.pid");
  }
  void TearDown() override { unlink("/var/run/vorn.pid"); }

  std::vector<std::string> with_config(const std::string &main_text) {
    return {"--debug", "--config", dir.write("vorn.conf", main_text), "--conf-glob", dir.file("vorn.d/*.conf")};
  }

  TempDir dir;
};

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

pid_t number_after(const std::string &out, const std::string &text, size_t from = 0) {
  size_t at = out.find(text, from);
  return at == std::string::npos ? 0 : (pid_t)atoi(out.c_str() + at + text.size());
}

TEST_F(Hardening, HangUpAndBrokenPipeDoNotEndTheAgent) {
  AgentProcess agent(with_config("id 7\ninterval 1\n"));
  ASSERT_TRUE(agent.wait_for("Main loop iteration at", 8000)) << agent.output();
  agent.signal(SIGHUP);
  EXPECT_TRUE(agent.wait_for("SIGHUP ignored: the configuration is read only at start\n", 3000)) << agent.output();
  agent.signal(SIGPIPE);
  size_t cycles = agent.count("Main loop iteration at");
  EXPECT_TRUE(agent.wait_for("Main loop iteration at", 4000, cycles + 2)) << agent.output();
  agent.signal(SIGTERM);
  int status = agent.wait_exit(5000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Hardening, OutputReaderGoneDoesNotEndTheAgent) {
  // The agent's output goes to a pipe whose reader ends (a restarted
  // logger): the next line it prints fails, the agent goes on.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string conf = dir.write("vorn.conf", "id 7\ninterval 1\n");
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    execl(VORN_BINARY, VORN_BINARY, "--debug", "--config", conf.c_str(), "--conf-glob",
          dir.file("vorn.d/*.conf").c_str(), (char *)nullptr);
    _exit(127);
  }
  close(fds[1]);
  char buf[256];
  ASSERT_GT(read(fds[0], buf, sizeof buf), 0);
  close(fds[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  int status = 0;
  pid_t r = waitpid(pid, &status, WNOHANG);
  EXPECT_EQ(r, 0) << "the agent ended with status " << status;
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  kill(-pid, SIGKILL);
}

TEST_F(Hardening, DockerWorkerThatDiesIsNoticedAndStartedAgain) {
  AgentProcess agent(with_config("id 7\ninterval 1\n"));
  ASSERT_TRUE(agent.wait_for("[docker-child] shmat() succeeded", 8000)) << agent.output();
  pid_t worker = number_after(agent.output(), "Successfully forked docker child pid = ");
  ASSERT_GT(worker, 0);
  kill(worker, SIGKILL);
  ASSERT_TRUE(agent.wait_for("worker restarted, pid = ", 5000)) << agent.output();
  const std::string &out = agent.output();
  EXPECT_NE(out.find("worker " + std::to_string(worker) + " ended by signal 9\n"), std::string::npos) << out;
  pid_t again = number_after(out, "worker restarted, pid = ");
  ASSERT_GT(again, 0);
  EXPECT_TRUE(alive(again));
  agent.signal(SIGTERM);
  int status = agent.wait_exit(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int i = 0; i < 30 && alive(again); i++) usleep(100000);
  EXPECT_FALSE(alive(again)) << "the new worker ends with the agent";
}

TEST_F(Hardening, CustomWorkerThatDiesIsStartedAgainAndItsFiguresStayFresh) {
  // Each run of the command prints the time.
  DeliveryRun run("id 42\ninterval 1\ncustom clock now periods=1 date +%s\n", "");
  ASSERT_TRUE(run.wait_reports(2, 10000)) << run.agent().output();
  pid_t agent = run.agent().pid();
  pid_t child = 0;
  std::ifstream("/proc/" + std::to_string(agent) + "/task/" + std::to_string(agent) + "/children") >> child;
  ASSERT_GT(child, 0);
  const std::string key = "\"clock_now\":{\"report\":\"clock\",\"name\":\"now\",\"interval\":1,\"value\":";
  auto value_in = [&](const std::string &packet) {
    size_t at = packet.find(key);
    return at == std::string::npos ? -1LL : atoll(packet.c_str() + at + key.size());
  };
  // Killed in the middle of a second S: what the old worker measured is at
  // most S, what a new one measures is later.
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  usleep((useconds_t)((1500000000L - t.tv_nsec) % 1000000000L / 1000));
  size_t at_kill = run.packets().size();
  long long last_before = (long long)time(nullptr);
  kill(child, SIGKILL);
  ASSERT_TRUE(run.agent().wait_for("worker " + std::to_string(child) + " ended by signal 9\n", 5000))
      << run.agent().output();
  ASSERT_TRUE(run.agent().wait_for("worker restarted, pid = ", 5000)) << run.agent().output();
  size_t before = run.packets().size();
  ASSERT_TRUE(run.wait_reports(before + 5, 12000));
  time_t now = time(nullptr);
  run.stop();
  // Between the end of the worker and the new one's first run, the last
  // value is never reported again as if it were new.
  std::vector<std::string> packets = run.packets();
  for (size_t i = at_kill; i < packets.size(); i++) {
    long long v = value_in(packets[i]);
    if (v >= 0) {
      EXPECT_GT(v, last_before) << "report " << i << ": " << packets[i];
    }
  }
  // The last report carries the command's value again, as fresh as it is.
  const std::string &last = packets.back();
  long long value = value_in(last);
  ASSERT_GE(value, 0) << last;
  EXPECT_NEAR((double)value, (double)now, 4.0) << last;
}

TEST_F(Hardening, HungOrChangedFileSystemsCostOnlyTheirOwnFigures) {
  std::string hung = dir.file("hung"), gone = dir.file("gone"), pidfile = dir.file("fuse.pid");
  std::string longdir = dir.path() + "/" + std::string(150, 'a') + "/" + std::string(150, 'b');
  std::filesystem::create_directories(hung);
  std::filesystem::create_directories(gone);
  std::filesystem::create_directories(longdir);
  AgentProcess collector({"--port", std::to_string(kCollectorPort)}, {.binary = VORN_COLLECTOR});
  ASSERT_TRUE(collector.wait_for("listening", 5000));
  auto agent = agent_in_own_mounts(dir,
                                   "mount -t tmpfs -o size=8m tmpfs " + gone + " && mount -t tmpfs -o size=4m tmpfs " +
                                       longdir + " && " + VORN_HUNG_FUSE + " " + hung + " " + pidfile,
                                   "interval 1\n");
  FuseGuard guard{pidfile};
  // Reports keep their schedule with a file system that never answers.
  ASSERT_TRUE(collector.wait_for("\"signature\":", 10000, 3)) << agent->drain();
  std::string last = collector.output().substr(collector.output().rfind("\"signature\":"));
  EXPECT_EQ(mount_in(last, hung, hung), "0,0") << last;
  EXPECT_EQ(mount_in(last, gone, gone).substr(mount_in(last, gone, gone).find(',') + 1), "8") << last;
  // The long mount point is queried by its whole path, keyed by its cut name.
  std::string cut = longdir.substr(0, 255);
  EXPECT_EQ(mount_in(last, cut, cut).substr(mount_in(last, cut, cut).find(',') + 1), "4") << last;
  // Unmounted after start: it leaves the report.
  std::string nsenter = "nsenter -t " + std::to_string(agent->pid()) + " -m umount " + gone;
  ASSERT_EQ(system(nsenter.c_str()), 0);
  size_t seen = collector.count("\"signature\":");
  ASSERT_TRUE(collector.wait_for("\"signature\":", 5000, seen + 2));
  last = collector.output().substr(collector.output().rfind("\"signature\":"));
  EXPECT_EQ(mount_in(last, gone, gone), "") << last;
  // And a stop is still a stop.
  agent->signal(SIGTERM);
  int status = agent->wait_exit(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Hardening, SilentSystemNameServerCostsAtMostTheNetworkTimeOut) {
  DnsPeer mute("127.0.0.5", "127.0.0.13", true);
  ASSERT_TRUE(mute.ok());
  std::string resolv = dir.write("resolv.conf", "nameserver 127.0.0.5\n");
  AgentProcess collector({"--port", std::to_string(kCollectorPort)}, {.binary = VORN_COLLECTOR});
  ASSERT_TRUE(collector.wait_for("listening", 5000));
  std::string conf = dir.write("vorn.conf", "id 42\ninterval 1\ndomain collector.test\ncounter_tcp_to 1\n"
                                            "address 127.0.0.1\nport " +
                                                std::to_string(kCollectorPort) + "\n");
  // The agent sees the silent name server as the system's own.
  AgentProcess agent({"-m", "--propagation", "private", "sh", "-c",
                      "mount --bind " + resolv + " /etc/resolv.conf && exec \"$0\" \"$@\"", VORN_BINARY,
                      "--config", conf, "--conf-glob", dir.file("vorn.d/*.conf")},
                     {.binary = "/usr/bin/unshare"});
  // Every delivery waits at most counter_tcp_to for the look-up.
  EXPECT_TRUE(collector.wait_for("\"signature\":", 9000, 3)) << agent.drain();
  EXPECT_GE(mute.queries(), 1);
  agent.signal(SIGTERM);
  int status = agent.wait_exit(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
