/*
 * End-to-end tests that run the built agent as root through AgentProcess, each with a main
 * configuration and an extras glob in a fresh TempDir. They read its combined output, its pid file
 * and /proc to check startup and shutdown logging, signal handling, refusals for bad setups, a
 * second instance, and the removal of its shared memory segments. The pid file is removed before
 * and after every test so that none sees another's file. Tests that need a running agent wait for
 * marker lines before acting on it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent_process.h"
#include "e2e_helper.h"
#include "test_util.h"

namespace {

const char *pid_file = "/var/run/vorn.pid";

bool exists(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// The whole file as text; a missing or unreadable file gives empty text.
std::string read_file(const char *path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AgentRun : public testing::Test {
 protected:
  void SetUp() override {
    // The agent refuses non-root users itself, so without root every test would only see that
    // refusal.
    if (geteuid() != 0) GTEST_SKIP() << "the agent runs as root only";
    unlink(pid_file);
  }
  void TearDown() override { unlink(pid_file); }

  // Arguments that point the agent at a temporary main file and extras.
  std::vector<std::string> with_config(const std::string &main_text, std::vector<std::string> args = {}) {
    args.push_back("--config");
    // The main file is written fresh each call, and its path becomes the --config argument.
    args.push_back(dir.write("vorn.conf", main_text));
    args.push_back("--conf-glob");
    args.push_back(dir.file("vorn.d/*.conf"));
    return args;
  }

  TempDir dir;
};

TEST_F(AgentRun, RunsCyclesAndShutsDownOnSigterm) {
  // The extras directory must exist before the file in it can be written.
  std::filesystem::create_directory(dir.file("vorn.d"));
  // The port printed later comes from this extra file, which shows that the glob was read.
  dir.write("vorn.d/extra.conf", "port 9000\n");
  AgentProcess agent(with_config("id 7\ninterval 1\n", {"--debug"}));
  // Three iterations at a one-second interval, with room for startup.
  ASSERT_TRUE(agent.wait_for("Main loop iteration at", 8000, 3)) << agent.output();
  const std::string &out = agent.output();
  EXPECT_NE(out.find("] vorn v0.6.17 started\n"), std::string::npos);
  EXPECT_NE(out.find("Config:\n\tdebug: 1\n"), std::string::npos);
  EXPECT_NE(out.find("\tport: 9000\n"), std::string::npos);
  EXPECT_NE(out.find("Successfully forked docker child pid = "), std::string::npos);
  EXPECT_NE(out.find("set core counters... done\n"), std::string::npos);
  EXPECT_NE(out.find("Starting main loop\n"), std::string::npos);
  EXPECT_NE(out.find("Calc delta: core... "), std::string::npos);
  EXPECT_EQ(read_file(pid_file), std::to_string(agent.pid()));

  agent.signal(SIGTERM);
  int status = agent.wait_exit(5000);
  ASSERT_TRUE(WIFEXITED(status)) << status << agent.output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string &all = agent.output();
  size_t exiting = all.find("Exiting main loop\n");
  ASSERT_NE(exiting, std::string::npos) << all;
  size_t freeing = all.find("Freeing counters: core... ", exiting);
  size_t extra = all.find("Freeing [0] " + dir.file("vorn.d/extra.conf") + "\n", exiting);
  size_t removing = all.find("removing pid\n", exiting);
  // A missing line is found at npos, the largest value, so it fails a comparison where it stands
  // on the left.
  EXPECT_LT(freeing, extra);
  EXPECT_LT(extra, removing);
  EXPECT_NE(removing, std::string::npos);
  EXPECT_FALSE(exists(pid_file));
}

TEST_F(AgentRun, SecondSignalDuringALongStepEndsAtOnce) {
  // A full output pipe that nobody reads blocks the agent inside a debug
  // write: that is the long step the second signal interrupts.
  AgentProcess agent(with_config("id 7\ninterval 1\n", {"--debug"}), {.uid = 0, .pipe_size = 4096});
  ASSERT_TRUE(agent.wait_for("Starting main loop", 8000)) << agent.output();
  // From here on nothing reads the pipe; wait until the agent blocks on it.
  const std::string wchan = "/proc/" + std::to_string(agent.pid()) + "/wchan";
  bool blocked = false;
  // Polls for up to 30 seconds (120 times 250 ms) until the kernel reports the agent waiting in a
  // pipe write.
  for (int i = 0; i < 120 && !blocked; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    blocked = read_file(wchan.c_str()).find("pipe_write") != std::string::npos;
  }
  ASSERT_TRUE(blocked);
  agent.signal(SIGTERM);
  // The one-shot handler has run once SIGTERM is no longer caught.
  const std::string status_file = "/proc/" + std::to_string(agent.pid()) + "/status";
  bool reset = false;
  for (int i = 0; i < 500 && !reset; i++) {
    std::string text = read_file(status_file.c_str());
    size_t at = text.find("SigCgt:");
    ASSERT_NE(at, std::string::npos);
    // SigCgt is a hex mask with bit SIGTERM-1 set while SIGTERM is caught; a clear bit means the
    // handler has run and reset it.
    reset = !(std::stoull(text.substr(at + 7), nullptr, 16) & (1ull << (SIGTERM - 1)));
    if (!reset) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reset) << "the handler never ran";
  // With the handler gone, this second SIGTERM takes the default action and kills the agent, as
  // the checks below require.
  agent.signal(SIGTERM);
  int status = agent.wait_exit(5000);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(AgentRun, NonRootIsRefusedBeforeAnyOption) {
  // -v would otherwise print the version, so the exact single error line proves the uid check
  // comes first.
  AgentProcess agent({"-v"}, {.uid = 65534});
  int status = agent.wait_exit(5000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(agent.output(), "ERROR: you must be root!\n");
}

TEST_F(AgentRun, ShowConfigPrintsAndStopsWithoutPidFileOrFork) {
  AgentProcess agent(with_config("id 9\nsecret NeverShown\n", {"--showconfig"}));
  int status = agent.wait_exit(5000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string &out = agent.output();
  EXPECT_EQ(out.find("started"), std::string::npos) << "nothing starts";
  EXPECT_NE(out.find("Config:\n"), std::string::npos);
  EXPECT_NE(out.find("\tid: 9\n"), std::string::npos);
  // The secret must not appear in the printed configuration.
  EXPECT_EQ(out.find("NeverShown"), std::string::npos);
  EXPECT_EQ(out.find("forked"), std::string::npos);
  EXPECT_FALSE(exists(pid_file));
  // The check looks for a segment keyed id plus one and expects none.
  EXPECT_LT(shmget(9 + 1, 0, 0), 0) << "the container table is removed";
}

TEST_F(AgentRun, BadConfigurationExitsWithStatusOne) {
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {{"id 1\ninterval 0\n", "ERROR: interval must be"},
                        {"port 1\n", "ERROR: set server id or uuid!\n"}};
  for (const Case &c : cases) {
    AgentProcess agent(with_config(c.text));
    int status = agent.wait_exit(5000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(agent.output().find(c.why), std::string::npos) << agent.output();
    EXPECT_NE(agent.output().find("ERROR: bad config!\n"), std::string::npos);
    EXPECT_FALSE(exists(pid_file));
  }
  // --config with no value fails in option parsing, before any file is read.
  AgentProcess missing({"--config"});
  int status = missing.wait_exit(5000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(missing.output().find("ERROR: --config needs an argument"), std::string::npos);
}

TEST_F(AgentRun, SecondAgentIsRefusedWhileTheFirstRuns) {
  AgentProcess first(with_config("id 7\ninterval 1\n"));
  // This line means the first agent's segment exists, so the count just after is meaningful.
  ASSERT_TRUE(first.wait_for("[docker-child] shmat() succeeded", 8000)) << first.output();
  std::vector<Segment> segs = segments_of(first.pid());
  ASSERT_EQ(segs.size(), 1u);
  AgentProcess second(with_config("id 7\ninterval 1\n"));
  int status = second.wait_exit(5000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(second.output().find("ERROR: vorn is already running (pid " + std::to_string(first.pid())),
            std::string::npos)
      << second.output();
  EXPECT_EQ(read_file(pid_file), std::to_string(first.pid()));
  EXPECT_TRUE(segment_exists(segs[0].id)) << "the first agent's table is untouched";
  EXPECT_TRUE(segments_of(second.pid()).empty()) << "the second agent made no segment";
  first.signal(SIGTERM);
  status = first.wait_exit(5000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists(pid_file));

  // A pid file whose agent is gone holds no lock: it is taken over.
  std::ofstream(pid_file) << "999999";
  AgentProcess third(with_config("id 7\ninterval 1\n"));
  ASSERT_TRUE(third.wait_for("[docker-child] shmat() succeeded", 8000)) << third.output();
  EXPECT_EQ(read_file(pid_file), std::to_string(third.pid()));
  third.signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(third.wait_exit(5000)));
  EXPECT_FALSE(exists(pid_file));
}

// However the agent's processes end (the parent or the worker killed
// outright, in either layout), no segment outlives them.
TEST_F(AgentRun, SegmentsGoWithTheAgentHoweverItEnds) {
  struct Case {
    const char *name;
    std::string config;
    size_t segments;
    // When the worker is killed, the parent is then stopped with SIGTERM and must still exit with
    // status 0.
    bool kill_parent;  // else the worker is killed, then the parent stopped
  };
  const std::string custom = "custom r n periods=1 echo 1\n";
  const Case cases[] = {{"docker layout, parent killed", "", 1, true},
                        {"docker layout, worker killed", "", 1, false},
                        {"custom layout, parent killed", custom, 2, true},
                        {"custom layout, worker killed", custom, 2, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(with_config("id 7\ninterval 1\n" + c.config, {"--debug"}));
    ASSERT_TRUE(agent.wait_for("Starting main loop", 8000)) << agent.output();
    std::vector<Segment> segs = segments_of(agent.pid());
    ASSERT_EQ(segs.size(), c.segments);
    if (c.kill_parent) {
      agent.signal(SIGKILL);
      agent.wait_exit(5000);
    } else {
      // The children file lists the parent's child pids; the first is taken as the worker.
      std::ifstream children("/proc/" + std::to_string(agent.pid()) + "/task/" + std::to_string(agent.pid()) +
                             "/children");
      pid_t worker = 0;
      ASSERT_TRUE(children >> worker);
      kill(worker, SIGKILL);
      // Dead (a zombie, or already reaped by the agent) before the agent
      // stops.
      std::string state = "?";
      // The third field of /proc/<pid>/stat is the state; it reads empty once the worker has been
      // reaped and its entry is gone. Polls for up to one second.
      for (int i = 0; i < 100 && state != "Z" && !state.empty(); i++) {
        std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
        std::string ignore;
        state.clear();
        stat >> ignore >> ignore >> state;
        if (state != "Z" && !state.empty()) usleep(10000);
      }
      ASSERT_TRUE(state == "Z" || state.empty()) << state;
      agent.signal(SIGTERM);
      int status = agent.wait_exit(5000);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const Segment &g : segs) {
      // Removal may trail the process's end, so each segment gets up to five seconds.
      for (int i = 0; i < 50 && segment_exists(g.id); i++) usleep(100000);
      EXPECT_FALSE(segment_exists(g.id)) << g.id;
    }
    unlink(pid_file);
  }
}

TEST_F(AgentRun, HelpAndVersion) {
  AgentProcess version({"-v", "--debug"});
  ASSERT_TRUE(WIFEXITED(version.wait_exit(5000)));
  // The version, and when the agent was built.
  const std::regex version_text("0\\.6\\.17\nBuild on: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d UTC\n");
  EXPECT_TRUE(std::regex_match(version.output(), version_text)) << version.output();
  AgentProcess help({"-h"});
  ASSERT_TRUE(WIFEXITED(help.wait_exit(5000)));
  // rfind at position 0 is a prefix test: the help text must begin with the name and version.
  EXPECT_EQ(help.output().rfind("VORN 0.6.17\nBuild on: ", 0), 0u);
  // Every option there is.
  for (const char *option : {"-h ", "-v ", "--osver", "--debug", "--config", "--conf-glob", "--ifs", "--sock",
                             "--showconfig", "-t, --test", "--test-interval"})
    EXPECT_NE(help.output().find(option), std::string::npos) << option;
}

}  // namespace
