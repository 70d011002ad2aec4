// The library helpers with a poll of the test's own (no client library): a
// poll that answers, keeps something between polls, hangs, crashes or fails;
// what the agent waits, what it is told, and what is left of a helper.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_helper.h"
#include "vorn_phase.h"
#include "vorn_process.h"

namespace {

enum action : int32_t { count, sleep_ms, crash, fail, descriptors };

struct test_job {
  int32_t action;
  int32_t value;
  int32_t answer;
};

bool test_poll(void *p, vorn_helper_call &call) {
  test_job &j = *static_cast<test_job *>(p);
  switch (j.action) {
    case count: {
      int *n = call.kept.find<int>("settings");
      if (!n) n = call.kept.keep(std::make_unique<int>(0), "settings");
      j.answer = ++*n;
      return true;
    }
    case sleep_ms: usleep((useconds_t)j.value * 1000); return true;
    case crash: abort();
    case fail: call.why = "asked to fail"; return false;
    case descriptors: j.answer = open_fds() - 1; return true;  // less the directory being read
  }
  return false;
}

constexpr vorn_helper_op test_op{"test", vorn_library::mongo, sizeof(test_job), test_poll, nullptr};
VORN_REGISTER_HELPER_OP(test_op);

class LibraryHelper : public testing::Test {
 protected:
  void SetUp() override {
    reset_agent_globals();
    config.counter_tcp_to = 1;
  }
  void TearDown() override { reset_agent_globals(); }

  // One poll of the test's op for counter key; its answer, or -1 with why.
  int poll(int32_t what, int32_t value = 0, int key = 1) {
    test_job job{what, value, -1};
    why.clear();
    bool ok = vorn_helper_poll(test_op, &keys[key], &job, sizeof job, why);
    return ok ? job.answer : -1;
  }
  static bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }
  // Waits until the process has ended (a zombie not yet reaped).
  static void wait_ended(pid_t pid) {
    for (int i = 0; i < 1000; i++) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t paren = text.rfind(')');
      if (paren == std::string::npos || text.substr(paren + 2, 1) == "Z") return;
      usleep(1000);
    }
  }

  std::string why;
  int keys[3] = {};
};

TEST_F(LibraryHelper, KeepsPerCounterAndDropsOnFailure) {
  EXPECT_EQ(poll(count), 1);
  pid_t helper = vorn_helper_pid(vorn_library::mongo);
  ASSERT_GT(helper, 0);
  EXPECT_EQ(poll(count), 2) << "one helper, what the counter keeps kept";
  EXPECT_EQ(poll(count, 0, 2), 1) << "each counter its own";
  EXPECT_EQ(poll(fail), -1);
  EXPECT_EQ(why, "asked to fail");
  EXPECT_EQ(poll(count), 1) << "a failed poll drops what its counter kept";
  EXPECT_EQ(poll(count, 0, 2), 2);
  EXPECT_EQ(vorn_helper_pid(vorn_library::mongo), helper);
  EXPECT_EQ(vorn_helper_pid(vorn_library::mysql), 0) << "one helper per library, started by its first poll";
  // Nothing of the agent's is open there: its link and /dev/null as its
  // standard streams only.
  EXPECT_EQ(poll(descriptors), 4);
}

TEST_F(LibraryHelper, HungOrCrashedHelperIsReplacedAndCostsItsWaitOnly) {
  ASSERT_EQ(poll(count), 1);
  pid_t first = vorn_helper_pid(vorn_library::mongo);

  // Hung: killed once the probe's wait is over, the next poll gets a new
  // helper.
  int before = open_fds();
  long long t0 = vorn_now_ms();
  EXPECT_EQ(poll(sleep_ms, 60000), -1);
  long long took = vorn_now_ms() - t0;
  EXPECT_GE(took, 990);
  EXPECT_LT(took, 1300);
  EXPECT_EQ(why, "no answer within 1000 ms; the helper was replaced");
  EXPECT_EQ(vorn_helper_pid(vorn_library::mongo), 0);
  EXPECT_EQ(poll(count), 1) << "a new helper keeps nothing of the old one";
  pid_t second = vorn_helper_pid(vorn_library::mongo);
  EXPECT_NE(second, first);

  // Inside an update phase the wait is the probe's share of it.
  vorn_probe_phase_begin(vorn_now_ms() + 900, 3);
  vorn_probe_phase_next();
  t0 = vorn_now_ms();
  EXPECT_EQ(poll(sleep_ms, 60000), -1);
  took = vorn_now_ms() - t0;
  vorn_probe_phase_end();
  EXPECT_LT(took, 500);
  ASSERT_EQ(why.rfind("no answer within ", 0), 0u) << why;
  long waited = atol(why.c_str() + 17);
  EXPECT_GT(waited, 250) << why;
  EXPECT_LE(waited, 300) << why;

  // Crashed in the middle of a poll: that poll fails, the next one works.
  EXPECT_EQ(poll(crash), -1);
  EXPECT_EQ(why, "the library helper ended without an answer");
  EXPECT_EQ(poll(count), 1);

  // A helper that ended between two polls is replaced for the next.
  pid_t third = vorn_helper_pid(vorn_library::mongo);
  kill(third, SIGKILL);
  wait_ended(third);
  EXPECT_EQ(poll(count), 1) << why;
  EXPECT_EQ(open_fds(), before) << "one link, whichever helper";

  // Stopped: every helper ended and reaped, the killed ones too.
  vorn_helpers_stop();
  for (pid_t p : {first, second, third}) EXPECT_TRUE(gone(p)) << p;
  EXPECT_EQ(open_fds(), before - 1);
}

TEST_F(LibraryHelper, AgentsStopEndsTheWaitAtOnce) {
  ASSERT_EQ(poll(count), 1);
  config.counter_tcp_to = 30;
  // The stop flag set while the poll waits, as a signal sets it.
  struct sigaction sa {}, old{};
  sa.sa_handler = [](int) { stop = 1; };
  sigaction(SIGALRM, &sa, &old);
  alarm(1);
  long long t0 = vorn_now_ms();
  EXPECT_EQ(poll(sleep_ms, 60000), -1);
  EXPECT_LT(vorn_now_ms() - t0, 2500);
  EXPECT_EQ(why, "the agent is stopping");
  stop = 0;
  sigaction(SIGALRM, &old, nullptr);
}

}  // namespace
