// The one wait of the agent: a deadline carried across every wait of a
// task, resumed after a signal with the time left, cut short by a flag.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "vorn_clock.h"
#include "vorn_file.h"

namespace {

volatile sig_atomic_t flag = 0;

// A pipe that never gets a byte, and an alarm signal that comes during the
// waits (without SA_RESTART, so it interrupts them), setting flag.
struct Deadline : testing::Test {
  void SetUp() override {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    rd.reset(p[0]);
    wr.reset(p[1]);
    struct sigaction sa {};
    sa.sa_handler = [](int) { flag = 1; };
    sigaction(SIGALRM, &sa, &old);
    flag = 0;
  }
  void TearDown() override {
    ualarm(0, 0);
    sigaction(SIGALRM, &old, nullptr);
  }
  vorn_fd rd, wr;
  struct sigaction old {};
};

TEST_F(Deadline, OneBudgetAcrossEveryWaitAndSignalsResumeIt) {
  vorn_deadline d = vorn_deadline::in_ms(300);
  long long t0 = vorn_now_ms();
  ualarm(100000, 0);
  EXPECT_EQ(d.wait(rd.get(), POLLIN), 0);
  long long took = vorn_now_ms() - t0;
  EXPECT_GE(took, 290) << "a signal does not end the wait";
  EXPECT_LT(took, 600);
  // The next wait of the task has nothing left.
  t0 = vorn_now_ms();
  EXPECT_EQ(d.wait(rd.get(), POLLIN), 0);
  EXPECT_LT(vorn_now_ms() - t0, 50);
  // A passed deadline still sees what is there already.
  ASSERT_EQ(write(wr.get(), "x", 1), 1);
  EXPECT_EQ(d.wait(rd.get(), POLLIN), POLLIN);
  EXPECT_EQ(d.at_most_ms(5000).at_ms(), d.at_ms());
}

TEST_F(Deadline, AFlagCutsTheWaitAtOnce) {
  vorn_deadline d = vorn_deadline::in_ms(5000).cut_by(&flag);
  long long t0 = vorn_now_ms();
  ualarm(100000, 0);
  errno = 0;
  EXPECT_EQ(d.wait(rd.get(), POLLIN), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_LT(vorn_now_ms() - t0, 1000);
  EXPECT_TRUE(d.cut());
  EXPECT_TRUE(d.at_most_ms(100).cut()) << "a shorter deadline keeps the flag";
  // No time limit: only the flag (or a descriptor) ends it.
  EXPECT_EQ(vorn_deadline::never().cut_by(&flag).wait(rd.get(), POLLIN), -1);
}

}  // namespace
