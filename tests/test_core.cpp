/*
 * Tests the agent's counter phases, its counter registry and its cycle schedule. PhaseTest puts
 * one counter into every group, and all seven of its operations append "op:report" to the shared
 * calls vector, so each phase's visiting order and its debug text can be compared with expected
 * lists. rec_delta also keeps the interval and iteration it was given. stats and config are
 * globals shared by every test, so fixtures and most Registry tests call reset_agent_globals
 * before and after. The Schedule tests treat cycle timing and iteration wrapping as pure functions
 * of their arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bson_check.h"
#include "test_util.h"
#include "vorn_clock.h"
#include "vorn_core.h"
#include "vorn_customs_core.h"

namespace {

// Every call an operation receives, as "op:report".
std::vector<std::string> calls;
// Hold the arguments of the latest rec_delta call. run clears calls but not these, so later checks
// still see the last delta.
uint32_t seen_interval;
uint64_t seen_iteration;

// Returns 1, the value the counter operations in these tests return when init or update succeeds.
int32_t log_op(const char *op, vorn_mycustom_counter *c) {
  calls.push_back(std::string(op) + ":" + c->report);
  return 1;
}
int32_t rec_init(vorn_mycustom_counter *c) { return log_op("init", c); }
int32_t rec_reinit(vorn_mycustom_counter *c) { return log_op("reinit", c); }
int32_t rec_update(vorn_mycustom_counter *c) { return log_op("update", c); }
int32_t rec_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration) {
  seen_interval = interval;
  seen_iteration = iteration;
  return log_op("delta", c);
}
int32_t rec_tobson(vorn_mycustom_counter *c, bson *) { return log_op("tobson", c); }
int32_t rec_dump(vorn_mycustom_counter *c) { return log_op("dump", c); }
int32_t rec_free(vorn_mycustom_counter *c) { return log_op("free", c); }

// The positions follow vorn_counter_ops: init, reinit, update, delta, tobson, dump, free. Swapping
// two entries would log the wrong operation name.
constexpr vorn_counter_ops recording{rec_init, rec_reinit, rec_update, rec_delta, rec_tobson, rec_dump, rec_free};

struct GroupName {
  vorn_group group;
  const char *name;
};
// This list only names the groups. It is not the order in which any phase visits them.
constexpr GroupName all_groups[] = {{vorn_group::core, "core"},           {vorn_group::mysql, "mysql"},
                                    {vorn_group::custom, "custom"},       {vorn_group::mycustoms, "mycustoms"},
                                    {vorn_group::memcache, "memcache"},   {vorn_group::beanstalk, "beanstalk"},
                                    {vorn_group::redis, "redis"}};

class PhaseTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_agent_globals();
    calls.clear();
    // One recording counter per group, named after its group.
    for (const GroupName &g : all_groups) {
      // vorn_stats_add hands out a group's slots in order, so each group's recording counter sits
      // in slot 0.
      vorn_mycustom_counter *c = vorn_stats_add(stats, g.group);
      vorn_copy(c->report, g.name);
      vorn_counter_set(c, nullptr, recording);
    }
    // With debug on, every phase prints the progress text that the cases compare byte for byte.
    config.debug = 1;
  }
  void TearDown() override { reset_agent_globals(); }

  // Clearing calls and capturing stdout here means each phase is judged on its own calls and
  // output.
  std::string run(void (*phase)()) {
    calls.clear();
    testing::internal::CaptureStdout();
    phase();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(PhaseTest, GroupOrdersAndDebugTexts) {
  // A non-null handle counts as a loaded library. The MySQL init step is only reached when it is
  // set.
  config.mysql_handle = reinterpret_cast<void *>(1);  // library loaded
  struct Case {
    const char *name;
    void (*phase)();
    std::vector<std::string> calls;
    std::string text;
  };
  // The phases differ. init visits custom first, reinit and delta skip the custom group, and dump
  // puts a line break after core, customs and mycustoms.
  const std::vector<Case> cases = {
      {"init",
       [] { initCounters(1000); },
       {"init:custom", "init:core", "init:mysql", "init:mycustoms", "init:memcache", "init:beanstalk", "init:redis"},
       "Init counters parent at 1000: customs... done, core... done, mysqls... done, mycustoms... done, "
       "memcaches... done, beanstalks... done, redises... done\n"},
      {"reinit",
       [] { reinitCounters(1200); },
       {"reinit:core", "reinit:mysql", "reinit:mycustoms", "reinit:memcache", "reinit:beanstalk", "reinit:redis"},
       "Reinit counters at 1200: core... done, mysqls... done, mycustoms... done, memcaches... done, "
       "beanstalkss... done, redises... done\n"},
      {"delta",
       [] { deltaCounters(5); },
       {"delta:core", "delta:mysql", "delta:mycustoms", "delta:memcache", "delta:beanstalk", "delta:redis"},
       "Calc delta: core... done, mysqls... done, mycustoms... done, memcaches... done, beanstalkss... done, "
       "redises... done\n"},
      {"dump",
       dumpCounters,
       {"dump:core", "dump:mysql", "dump:custom", "dump:mycustoms", "dump:memcache", "dump:beanstalk", "dump:redis"},
       "Dump delta: core...\ndone, mysqls... done, customs...\ndone, mycustoms...\ndone, memcaches... done, "
       "beanstalks... done, redises... done\n"},
      {"free",
       freeCounters,
       {"free:core", "free:mysql", "free:custom", "free:mycustoms", "free:memcache", "free:beanstalk", "free:redis"},
       "Freeing counters: core... done, mysqls... done, PARENT customs... done, mycustoms... done, memcaches... "
       "done, beanstalks... done, redises... done\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = run(c.phase);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(out, c.text);
  }
  // Only the delta case reaches rec_delta, so these are its arguments: the iteration is 5, as
  // passed, and the interval is 15.
  EXPECT_EQ(seen_interval, 15u);
  EXPECT_EQ(seen_iteration, 5u);
}

TEST_F(PhaseTest, RatesAreOverTheMeasuredTimeBetweenSamples) {
  config.debug = 0;
  config.interval = 1;
  struct Step {
    long long sample_ms;
    uint32_t seconds;
  };
  // The first sample has no predecessor: the interval. A cycle stretched to
  // 11 s gives 11, small jitter rounds to the whole second, never below 1.
  const Step steps[] = {{100000, 1}, {111000, 11}, {112020, 1}, {113480, 1}, {114000, 1}, {128600, 15}};
  // The sample times are in ms, and each gap is rounded to whole seconds. From 100000 to 111000
  // gives 11. A gap of 1020 or 1460 gives 1, 520 is raised to 1, and 14600 gives 15.
  for (const Step &st : steps) {
    vorn_mark_sample(st.sample_ms);
    deltaCounters(1);
    EXPECT_EQ(seen_interval, st.seconds) << st.sample_ms;
  }
}

TEST_F(PhaseTest, UpdateSkipsCustomCountersAndPrintsTheImportStep) {
  std::string out = run(updateCounters);
  // Update never calls the custom counters, and mycustoms comes after redis here, unlike in the
  // other phases.
  EXPECT_EQ(calls, (std::vector<std::string>{"update:core", "update:mysql", "update:memcache", "update:beanstalk",
                                             "update:redis", "update:mycustoms"}));
  const std::string head =
      "update: core... done, mysqls... done, memcaches... done, beanstalks... done, redises... done, mycustoms... "
      "done, customs PARENT... ";
  // This is a starts-with check. Whatever the customs import step prints between the head and the
  // final "done" is not pinned.
  ASSERT_EQ(out.rfind(head, 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "done\n");
}

TEST_F(PhaseTest, InitWithoutMysqlLibrarySkipsMysqlProbes) {
  config.mysql_handle = nullptr;
  std::string out = run([] { initCounters(7); });
  // Only the MySQL init call is dropped, and the output says why.
  EXPECT_EQ(calls, (std::vector<std::string>{"init:custom", "init:core", "init:mycustoms", "init:memcache",
                                             "init:beanstalk", "init:redis"}));
  EXPECT_NE(out.find("done, mysqls... none(no mysql_handle)... done, mycustoms... "), std::string::npos) << out;
  // The other phases still visit the MySQL group.
  run(dumpCounters);
  // Dump visits core then mysql, so index 1 shows that MySQL is still visited without the library.
  EXPECT_EQ(calls[1], "dump:mysql");
}

TEST_F(PhaseTest, AbsentOperationsAreSkippedAndQuietWithoutDebug) {
  config.debug = 0;
  stats.redis_counters[0].update = nullptr;
  stats.core_counters[0].reinit = nullptr;
  std::string out = run(updateCounters);
  EXPECT_EQ(out, "");
  // Six groups take part in update; custom is skipped and redis has no update, which leaves five
  // calls.
  EXPECT_EQ(calls.size(), 5u);
  run([] { reinitCounters(60); });
  // The core counter lost its reinit, so the phase moves on to MySQL without calling anything.
  EXPECT_EQ(calls.front(), "reinit:mysql");
}

// Each core slot holds its own kind: told apart by what its counter writes
// into a report, sampled from the live machine.
TEST(Registry, CoreSlotsHoldTheirKinds) {
  reset_agent_globals();
  setCoreCounters();
  // Exactly seven core slots, one per VORN_CORE_* index as the static_assert pins them.
  EXPECT_EQ(stats.ncore_counters, 7);
  // The expected top-level keys each slot's tobson writes, listed in slot order.
  const char *keys[7] = {"ok,os_bit,os_name,os_version,vorn_memory_used,open_files,uptime_sec,vorn_uptime_sec",
                         "mem", "lavg,ncpu,cpu", "socket", "mounts", "disks", "net"};
  static_assert(VORN_CORE_OS == 0 && VORN_CORE_MEM == 1 && VORN_CORE_CPU == 2 && VORN_CORE_SOCKET == 3 &&
                VORN_CORE_MOUNT == 4 && VORN_CORE_DISK == 5 && VORN_CORE_NET == 6);
  for (int slot = 0; slot < 7; slot++) {
    vorn_mycustom_counter &c = stats.core_counters[slot];
    EXPECT_EQ(c.reinit, nullptr) << slot;  // no core counter registers reinit
    ASSERT_NE(c.init, nullptr);
    ASSERT_NE(c.update, nullptr);
    ASSERT_NE(c.tobson, nullptr);
    // init and update must both run on every slot before any delta or tobson reads their data.
    c.init(&c);
    c.update(&c);
  }
  for (int slot = 0; slot < 7; slot++) {
    vorn_mycustom_counter &c = stats.core_counters[slot];
    // delta is optional, so it is called only where the counter sets it, here with a 15 s interval
    // at iteration 1.
    if (c.delta) c.delta(&c, 15, 1);
    vorn_bson_doc doc;
    c.tobson(&c, doc.get());
    vorn_bson_finish(doc.get());
    EXPECT_EQ(bson_keys(reinterpret_cast<const uint8_t *>(vorn_bson_data(doc.get())), vorn_bson_size(doc.get())),
              keys[slot])
        << "slot " << slot;
  }
  // free releases each slot's data before the globals are reset.
  for (int slot = 0; slot < 7; slot++) stats.core_counters[slot].free(&stats.core_counters[slot]);
  reset_agent_globals();
}

TEST(Registry, GroupsRefuseSlotsBeyondTheirCapacity) {
  reset_agent_globals();
  const std::pair<vorn_group, unsigned> capacities[] = {
      {vorn_group::core, 7},       {vorn_group::mysql, 16},    {vorn_group::custom, 512},
      {vorn_group::mycustoms, 128}, {vorn_group::memcache, 32}, {vorn_group::beanstalk, 16},
      {vorn_group::redis, 16}};
  for (auto [group, cap] : capacities) {
    for (unsigned i = 0; i < cap; i++) {
      vorn_mycustom_counter *c = vorn_stats_add(stats, group);
      // Slots are handed out in index order, starting from 0.
      ASSERT_EQ(c, &vorn_stats_group(stats, group).slots[i]);
    }
    // One more add past capacity returns nullptr and leaves count at the capacity.
    EXPECT_EQ(vorn_stats_add(stats, group), nullptr);
    EXPECT_EQ(vorn_stats_group(stats, group).count, cap);
  }
  reset_agent_globals();
}

TEST(Registry, MycustomSetCopiesTextAndOperations) {
  static vorn_mycustom_counter c;
  memset(&c, 0, sizeof c);
  vorn_copy(c.report, "keep");
  std::string text(3000, 'a');
  // The 3000-character text is cut to 2047 characters. report is not touched, and each operation
  // is stored as given, nulls included.
  EXPECT_EQ(mycustom_set(&c, text.c_str(), rec_init, nullptr, rec_update, nullptr, nullptr, rec_dump, nullptr), 1);
  EXPECT_EQ(strlen(c.cfg_string), 2047u);
  EXPECT_STREQ(c.report, "keep");
  EXPECT_EQ(c.init, rec_init);
  EXPECT_EQ(c.reinit, nullptr);
  EXPECT_EQ(c.update, rec_update);
  EXPECT_EQ(c.dump, rec_dump);
  // A null text leaves the stored one alone.
  mycustom_set(&c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(strlen(c.cfg_string), 2047u);
  EXPECT_EQ(c.init, nullptr);
}

TEST(Registry, CountCustomErrorsSumsTheDeltaRecords) {
  reset_agent_globals();
  EXPECT_EQ(countCustomErrors(stats), 0);
  // The records are static, so data_delta keeps pointing at valid memory for the whole test.
  static vorn_mycustom_data_custom deltas[3];
  memset(deltas, 0, sizeof deltas);
  deltas[0].errors = 1;
  deltas[2].errors = 1;
  for (auto &d : deltas) vorn_stats_add(stats, vorn_group::custom)->data_delta = &d;
  // A counter with a null data_delta adds nothing: 1 + 0 + 1 = 2.
  vorn_stats_add(stats, vorn_group::custom);  // a counter without a record
  EXPECT_EQ(countCustomErrors(stats), 2);
  reset_agent_globals();
}

TEST(Registry, RemoveNewline) {
  const std::pair<const char *, const char *> cases[] = {
      {"abc\n", "abc"}, {"abc", "abc"}, {"", ""}, {"\n", ""}, {"a\n\n", "a\n"}};
  for (auto [in, out] : cases) {
    char buf[16];
    vorn_copy(buf, in);
    remove_newline_ch(buf);
    EXPECT_STREQ(buf, out) << in;
  }
}

TEST(Schedule, CycleSecondsFollowThePhase) {
  // interval 15, random second 7: the parent tests the time minus 2.
  std::vector<time_t> cycles;
  // A second counts when (t - 2) % 15 == 7. Since 1700000000 % 15 == 5, the hits are 1700000004,
  // 1700000019 and 1700000034.
  for (time_t t = 1700000000; t < 1700000000 + 45; t++)
    if (vorn_is_cycle_time(t - 2, 15, 7)) cycles.push_back(t);
  ASSERT_EQ(cycles.size(), 3u);
  for (time_t t : cycles) EXPECT_EQ((t - 2) % 15, 7);
  EXPECT_EQ(cycles[1] - cycles[0], 15);
  // Interval 1: every second is a cycle.
  for (time_t t = 1700000000; t < 1700000010; t++) EXPECT_TRUE(vorn_is_cycle_time(t, 1, 0));
  // With interval 0, this second is not a cycle.
  EXPECT_FALSE(vorn_is_cycle_time(1700000000, 0, 0));
  // The loop sleeps from any second straight to the next cycle second.
  for (time_t t = 1700000000; t < 1700000000 + 45; t++) {
    // From any second, the wait lands exactly on the next cycle second, skips none and never
    // exceeds one interval.
    time_t next = t + vorn_seconds_to_cycle(t, 15, 7);
    EXPECT_TRUE(vorn_is_cycle_time(next, 15, 7));
    for (time_t between = t + 1; between < next; between++) EXPECT_FALSE(vorn_is_cycle_time(between, 15, 7));
    EXPECT_LE(next - t, 15);
  }
  // With interval 1, even a cycle second waits one full second.
  EXPECT_EQ(vorn_seconds_to_cycle(1700000000, 1, 0), 1u);
}

TEST(Schedule, IterationWrapsAndAnnouncesIt) {
  EXPECT_EQ(vorn_next_iteration(1), 2u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(vorn_next_iteration(VORN_ITERATION_WRAP - 2), VORN_ITERATION_WRAP - 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  testing::internal::CaptureStdout();
  // Stepping past the last value before VORN_ITERATION_WRAP wraps to 0 and prints one line, while
  // the step before it prints nothing.
  EXPECT_EQ(vorn_next_iteration(VORN_ITERATION_WRAP - 1), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "WOW! iteration 1163962800\n");
}

}  // namespace
