// The failure reporter: told once at the start of a failure, again only
// after a pause that doubles up to an hour, once on recovery; every poll
// with --debug; journal priorities when the output is the journal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "test_util.h"
#include "vorn_complain.h"
#include "vorn_log.h"

namespace {

struct Complain : testing::Test {
  void SetUp() override {
    reset_agent_globals();
    config.interval = 15;
  }
  void TearDown() override {
    unsetenv("JOURNAL_STREAM");
    vorn_log_reset();
    reset_agent_globals();
  }
  // What one failed poll at time t (seconds) prints.
  std::string fail_at(vorn_complaint &s, long long t, const char *why = "connect: connect failed") {
    fflush(stdout);
    testing::internal::CaptureStdout();
    vorn_complain_at(s, "[redis] cache (/etc/vorn.d/app.conf:3)", why, t * 1000);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Complain, OnceAtTheStartThenAfterADoublingPauseThenOnRecovery) {
  vorn_complaint s{};
  // At interval 15 the first pause is 30 s, then 60, 120, ... up to an hour.
  std::string told;
  for (long long t = 1000; t <= 1000 + 3 * 3600; t += 15) {
    std::string out = fail_at(s, t);
    if (!out.empty()) told += std::to_string(t - 1000) + " " + out;
  }
  EXPECT_EQ(told.substr(0, told.find('\n') + 1), "0 [redis] cache (/etc/vorn.d/app.conf:3): connect: connect failed\n");
  std::vector<long long> at;
  for (size_t p = 0; p < told.size(); p = told.find('\n', p) + 1) at.push_back(std::stoll(told.substr(p)));
  std::vector<long long> want = {0, 30, 90, 210, 450, 930, 1890, 3810, 7410};
  EXPECT_EQ(at, want) << told;
  EXPECT_NE(told.find("(still failing after 3 polls)"), std::string::npos) << told;
  EXPECT_STREQ(s.reason, "connect: connect failed");

  testing::internal::CaptureStdout();
  vorn_release(s, "[redis] cache (/etc/vorn.d/app.conf:3)");
  vorn_release(s, "[redis] cache (/etc/vorn.d/app.conf:3)");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[redis] cache (/etc/vorn.d/app.conf:3): works again after 721 failed polls\n");
  EXPECT_EQ(s.reason[0], '\0');
  // A new failure is told at once again.
  EXPECT_NE(fail_at(s, 99999), "");
}

TEST_F(Complain, DebugTellsEveryFailedPoll) {
  config.debug = 1;
  vorn_complaint s{};
  int lines = 0;
  for (long long t = 0; t < 150; t += 15) lines += fail_at(s, t).empty() ? 0 : 1;
  EXPECT_EQ(lines, 10);
}

TEST_F(Complain, CounterLinesNameTheirConfigurationLine) {
  TempDir dir;
  ConfigRun r = run_parse_config(dir, "id 1\n\nredis_cache mon:@127.0.0.1:1\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(stats.nredis_counters, 1);
  vorn_mycustom_counter &c = stats.redis_counters[0];
  ASSERT_NE(c.init, nullptr);
  c.init(&c);
  EXPECT_EQ(vorn_counter_name(c), "[redis] cache (" + dir.file("main.conf") + ":3)");
  testing::internal::CaptureStdout();
  EXPECT_EQ(vorn_counter_failed(&c, "connect: %s", "connect failed"), 0);
  EXPECT_TRUE(vorn_counter_failing(c));
  EXPECT_EQ(vorn_counter_worked(&c), 1);
  EXPECT_FALSE(vorn_counter_failing(c));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[redis] cache (" + dir.file("main.conf") + ":3): connect: connect failed\n"), std::string::npos);
  EXPECT_NE(out.find(":3): works again after 1 failed polls\n"), std::string::npos) << out;
  c.free(&c);
}

TEST_F(Complain, JournalLinesCarryTheirPriority) {
  // Standard output is the journal when JOURNAL_STREAM names its device and
  // inode: here, the file the test's output is captured in.
  fflush(stdout);
  testing::internal::CaptureStdout();
  struct stat st;
  ASSERT_EQ(fstat(1, &st), 0);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  vorn_log_reset();
  vorn_complaint s{};
  vorn_complain_at(s, "[redis] cache", "connect: connect failed", 0);
  vorn_release(s, "[redis] cache");
  config.debug = 1;
  vorn_debug("[redis] cache: auth with AUTH ***");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "<3>[redis] cache: connect: connect failed\n"
            "<6>[redis] cache: works again after 1 failed polls\n"
            "<7>[redis] cache: auth with AUTH ***\n");
  // Another stream (a terminal, a pipe): no priorities.
  setenv("JOURNAL_STREAM", "1:1", 1);
  vorn_log_reset();
  EXPECT_FALSE(vorn_log_to_journal());
}

}  // namespace
