#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bson_check.h"
#include "encoding.h"
#include "test_util.h"
#include "vorn_custom.h"
#include "vorn_counter_data.h"
#include "vorn_customs_core.h"

namespace {

class CustomTest : public AgentTest {
 protected:
  // A counter parsed from the text a "custom" line hands over.
  vorn_mycustom_counter parsed(const std::string &text) {
    vorn_mycustom_counter c{};
    vorn_copy(c.cfg_string, text);
    testing::internal::CaptureStdout();
    custom_parse_conf(&c);
    testing::internal::GetCapturedStdout();
    return c;
  }
};

TEST_F(CustomTest, LineGrammar) {
  struct Case {
    const char *text;
    const char *report, *name, *exec, *alert;
    int uid, gid, timeout, period, type, incremental;
  };
  const Case cases[] = {
      {" web rps echo 42\n", "web", "rps", " echo 42", "", 65534, 65534, 5, 4, 11, 0},
      {" \"my app\" queue echo 1", "my app", "queue", " echo 1", "", 65534, 65534, 5, 4, 11, 0},
      {" \"solo\" \"two words\" echo 1", "solo", "two words", " echo 1", "", 65534, 65534, 5, 4, 11, 0},
      {" r n uid=0 gid=10 timeout=9 periods=12 type=7 incremental alert=>5 cat /x", "r", "n", " cat /x", ">5", 0, 10,
       9, 12, 7, 1},
      {" r n interval=12 echo", "r", "n", " echo", "", 65534, 65534, 5, 12, 11, 0},
      {" r n interval=0 echo", "r", "n", " echo", "", 65534, 65534, 5, 1, 11, 0},  // period 0 runs every cycle
      {"   r    n   uid=1   echo  a  b", "r", "n", "   echo  a  b", "", 1, 65534, 5, 4, 11, 0},
      {" r n uid=3", "r", "n", "", "", 3, 65534, 5, 4, 11, 0},  // no command word: stops at the end
      {" r", "r", "", "", "", 65534, 65534, 5, 4, 11, 0},
      {"general server_status uid=0 gid=0 interval=1 type=11001  mysqladmin status", "general", "server_status",
       "  mysqladmin status", "", 0, 0, 5, 1, 11001, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    vorn_mycustom_counter k = parsed(c.text);
    EXPECT_STREQ(k.report, c.report);
    EXPECT_STREQ(k.id, c.name);
    EXPECT_STREQ(k.exec, c.exec);
    EXPECT_STREQ(k.alert_condition, c.alert);
    EXPECT_EQ(k.uid, c.uid);
    EXPECT_EQ(k.gid, c.gid);
    EXPECT_EQ(k.max_seconds, c.timeout);
    EXPECT_EQ(k.interval, c.period);
    EXPECT_EQ(k.type, c.type);
    EXPECT_EQ(k.incremental, c.incremental);
  }
  vorn_mycustom_counter k = parsed(" r n alert=" + std::string(60, 'a') + " echo");
  EXPECT_EQ(strlen(k.alert_condition), 49u);
  k = parsed(" " + std::string(300, 'r') + " " + std::string(300, 'n') + " echo");
  EXPECT_EQ(strlen(k.report), 255u);
  EXPECT_EQ(strlen(k.id), 255u);
}

// A user or group that is not a whole number in range must never run the
// command as root (strtol reads "nobody" as 0) or keep root's group (-1).
TEST_F(CustomTest, UserAndGroupMustBeWholeNumbers) {
  struct Case {
    const char *settings;
    int uid, gid;
    bool refused;
  };
  const Case cases[] = {
      {"uid=0 gid=0", 0, 0, false},           {"uid=1000 gid=007", 1000, 7, false},
      {"uid=nobody", 65534, 65534, true},      {"gid=-1", 65534, 65534, true},
      {"uid=", 65534, 65534, true},            {"uid=12abc", 65534, 65534, true},
      {"uid=+5", 65534, 65534, true},          {"uid=4294967295", 65534, 65534, true},
      {"gid=99999999999999999999", 65534, 65534, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.settings);
    vorn_mycustom_counter k{};
    vorn_copy(k.cfg_string, std::string(" r n ") + c.settings + " id -u");
    testing::internal::CaptureStdout();
    custom_parse_conf(&k);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(k.uid, c.uid);
    EXPECT_EQ(k.gid, c.gid);
    EXPECT_STREQ(k.exec, " id -u");
    EXPECT_EQ(out.find("EROROR! custom 'r/n': ") != std::string::npos, c.refused) << out;
  }
}

TEST_F(CustomTest, DefaultUserAndGroupKeysRefuseNames) {
  TempDir dir;
  ConfigRun r = run_parse_config(dir, "id 1\ncustom_uid daemon\ncustom_gid -1\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(config.custom_default_uid, 65534);
  EXPECT_EQ(config.custom_default_gid, 65534);
  EXPECT_NE(r.out.find("ERROR: custom_uid 'daemon' is not a whole number"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: custom_gid '-1' is not a whole number"), std::string::npos) << r.out;
  reset_agent_globals();
  r = run_parse_config(dir, "id 1\ncustom_uid 0\ncustom_gid 10\n");
  EXPECT_EQ(config.custom_default_uid, 0);
  EXPECT_EQ(config.custom_default_gid, 10);
}

TEST_F(CustomTest, OutputLines) {
  vorn_mycustom_data_custom d{};
  EXPECT_DOUBLE_EQ(custom_parse_output("42\n", 11, &d), 42);
  EXPECT_EQ(d.agent_alerts_count, 0);
  std::string many = "3.5 units\n";
  for (int i = 0; i < 12; i++) many += "alert " + std::to_string(i) + "\n\n";
  EXPECT_DOUBLE_EQ(custom_parse_output(many, 11, &d), 3.5);
  ASSERT_EQ(d.agent_alerts_count, 10);
  EXPECT_STREQ(d.agent_alerts[0].text, "alert 0");
  EXPECT_STREQ(d.agent_alerts[9].text, "alert 9");
  EXPECT_DOUBLE_EQ(custom_parse_output("down\nnext\n", 11001, &d), 0);
  EXPECT_EQ(d.agent_alerts_count, 2);
  custom_parse_output("1\n" + std::string(300, 'x'), 11, &d);
  EXPECT_EQ(strlen(d.agent_alerts[0].text), 255u);
}

// A value that is no finite number has no figure to report: 0, and the
// run counts as an error.
TEST_F(CustomTest, NonFiniteValues) {
  struct Case {
    const char *out;
    bool nonfinite;
  };
  const Case cases[] = {{"nan\n", true},  {"-inf\n", true}, {"1e400\n", true}, {"INFINITY", true},
                        {"-nan(0x1)", true}, {"1e300\n", false}, {"-0.5", false},  {"x", false}};
  for (const Case &c : cases) {
    vorn_mycustom_data_custom d{};
    bool nonfinite = !c.nonfinite;
    double v = custom_parse_output(c.out, 11, &d, &nonfinite);
    EXPECT_EQ(nonfinite, c.nonfinite) << c.out;
    EXPECT_TRUE(std::isfinite(v)) << c.out;
    EXPECT_TRUE(std::isfinite(d.value)) << c.out;
  }
}

// Alert texts are kept whatever bytes they hold (invalid ones replaced),
// and a cut never splits a character, so every alert reaches the report
// and the array's keys stay "0".."n-1".
TEST_F(CustomTest, AlertTextsAreAlwaysValidUtf8) {
  vorn_mycustom_data_custom d{};
  std::string twobyte;
  for (int i = 0; i < 150; i++) twobyte += "\xC3\xA9";  // e acute
  custom_parse_output("1\nfirst\n\xFF\xFE bad \xC3\n" + twobyte + "\nlast\n", 11, &d);
  ASSERT_EQ(d.agent_alerts_count, 4);
  EXPECT_STREQ(d.agent_alerts[1].text, "\xEF\xBF\xBD\xEF\xBF\xBD bad \xEF\xBF\xBD");
  EXPECT_EQ(strlen(d.agent_alerts[2].text), 254u);  // 127 whole characters
  EXPECT_EQ(vorn_bson_utf8_check(d.agent_alerts[2].text, strlen(d.agent_alerts[2].text)), 0);

  // A record from the segment with raw bytes in it still gives an array.
  vorn_mycustom_counter c = parsed(" web alerts echo");
  vorn_alloc_records<vorn_mycustom_data_custom>(&c, true);
  auto *delta = static_cast<vorn_mycustom_data_custom *>(c.data_delta);
  *delta = d;
  delta->updated = delta->mustBeUpdated = 1;
  memcpy(delta->agent_alerts[1].text, "\xFF\xFE\0", 3);
  memset(delta->agent_alerts[3].text, 'z', sizeof delta->agent_alerts[3].text);  // no terminator
  vorn_bson_doc doc;
  custom_tobson(&c, doc.get());
  vorn_bson_finish(doc.get());
  std::string json = bson_json(doc.get());
  EXPECT_NE(json.find("\"alerts\" : [ \"first\", \"\xEF\xBF\xBD\xEF\xBF\xBD\", \"\xC3\xA9"), std::string::npos) << json;
  EXPECT_NE(json.find(std::string(255, 'z') + "\" ]"), std::string::npos) << json;
  vorn_free_records(&c);
}

TEST(BoundedCopy, CutsOnACharacterBoundary) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"abcdefgh", "abcdefg"},                      // plain bytes: cut at the capacity
      {"abcdef\xC3\xA9", "abcdef"},                 // a 2-byte character across the cut goes whole
      {"abcd\xE2\x82\xAC", "abcd\xE2\x82\xAC"},     // fits exactly
      {"abcde\xE2\x82\xAC", "abcde"},
      {"abcdef\xE2\x82\xAC", "abcdef"},              // 3-byte character across the cut
      {"abcd\xF0\x9F\x98\x80x", "abcd"},             // 4-byte character across the cut
      {"a\x80\x80\x80\x80\x80\x80\x80", "a\x80\x80\x80\x80\x80\x80"},  // no lead byte: a plain cut
  };
  for (const Case &c : cases) {
    char buf[8];
    vorn_copy(buf, c.in);
    EXPECT_EQ(std::string(buf), c.out) << c.in;
  }
}


struct CommandRun {
  int err;
  double value;
  vorn_mycustom_data_custom data;
  std::string out;
};

CommandRun run(const char *cmd, int type = 11, int timeout = 5, uid_t uid = 65534, gid_t gid = 65534) {
  CommandRun r{};
  testing::internal::CaptureStdout();
  r.value = call_exec(cmd, uid, gid, timeout, type, &r.err, &r.data);
  r.out = testing::internal::GetCapturedStdout();
  return r;
}

TEST_F(CustomTest, RunsRealCommands) {
  if (geteuid() != 0) GTEST_SKIP() << "commands run as another user";
  CommandRun r = run("printf '17\\nfirst alert\\nsecond alert\\n'");
  EXPECT_EQ(r.err, 0);
  EXPECT_DOUBLE_EQ(r.value, 17);
  EXPECT_EQ(r.data.agent_alerts_count, 2);
  EXPECT_STREQ(r.data.agent_alerts[1].text, "second alert");
  EXPECT_EQ(r.data.errors, 0);

  r = run("echo nan; echo alert");  // no figure: an error for this run
  EXPECT_EQ(r.err, 0);
  EXPECT_DOUBLE_EQ(r.value, 0);
  EXPECT_EQ(r.data.errors, 1);
  EXPECT_EQ(r.data.agent_alerts_count, 1);

  r = run("echo 5; echo careful >&2");
  EXPECT_EQ(r.err, 0);
  EXPECT_DOUBLE_EQ(r.value, 5);
  EXPECT_EQ(r.data.errors, 1);

  r = run("true");
  EXPECT_EQ(r.err, 1);
  EXPECT_NE(r.out.find("EROROR! Custom script has returned an empty string, killed"), std::string::npos);

  r = run("true", 11001);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.data.agent_alerts_count, 0);

  // The command really runs as the configured user and group, without root's
  // supplementary groups.
  r = run("id -u; id -g; id -G");
  EXPECT_DOUBLE_EQ(r.value, 65534);
  EXPECT_STREQ(r.data.agent_alerts[0].text, "65534");
  EXPECT_STREQ(r.data.agent_alerts[1].text, "65534");
  r = run("id -u", 11, 5, 0, 0);
  EXPECT_DOUBLE_EQ(r.value, 0);

  // Much more output than is kept, on both streams: read to the end, no hang.
  r = run("seq 1 100000; seq 1 100000 >&2");
  EXPECT_EQ(r.err, 0);
  EXPECT_DOUBLE_EQ(r.value, 1);
  EXPECT_EQ(r.data.errors, 1);
}

// The command runs with standard input, output and error only: a
// descriptor the agent was started with (or opened itself) never reaches a
// command running as another user.
TEST_F(CustomTest, CommandGetsNoInheritedDescriptors) {
  if (geteuid() != 0) GTEST_SKIP() << "commands run as another user";
  TempDir dir;
  std::string secret = dir.write("root-only", "");
  chmod(secret.c_str(), 0600);
  int fd = open(secret.c_str(), O_WRONLY | O_APPEND);  // inheritable, as a starter might leave it
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dup2(fd, 9), 9);
  CommandRun r = run("echo forged >&9; ls /proc/self/fd | wc -l", 11, 5);
  close(9);
  close(fd);
  EXPECT_EQ(r.err, 0) << r.out;
  EXPECT_EQ(r.data.errors, 1) << "the write to descriptor 9 fails";
  EXPECT_DOUBLE_EQ(r.value, 4) << "0, 1, 2 and the directory ls reads";
  std::ifstream in(secret);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "");
  // A user that is not a whole number never reaches the set*id calls.
  r = run("id -u", 11, 5, (uid_t)-1, 65534);
  EXPECT_EQ(r.err, 1);
  EXPECT_NE(r.out.find("EROROR! Cannot setuid"), std::string::npos) << r.out;
}

TEST_F(CustomTest, TimeLimitKillsTheWholeCommand) {
  if (geteuid() != 0) GTEST_SKIP() << "commands run as another user";
  TempDir dir;
  std::string pidfile = dir.file("pids");
  chmod(dir.path().c_str(), 0777);
  std::string cmd = "sleep 30 & echo $! > " + pidfile + "; echo $$ >> " + pidfile + "; wait";
  time_t t0 = time(nullptr);
  CommandRun r = run(cmd.c_str(), 11, 1);
  EXPECT_LE(time(nullptr) - t0, 3);
  EXPECT_EQ(r.err, 1);
  EXPECT_NE(r.out.find("EROROR! Custom script running too long (1 sec), killed\n"), std::string::npos) << r.out;
  std::ifstream in(pidfile);
  int pid, n = 0;
  usleep(100000);
  while (in >> pid) {
    n++;
    // Gone, or dead and waiting to be reaped by whoever adopted it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string ignore, state;
    if (stat >> ignore >> ignore >> state) {
      EXPECT_EQ(state, "Z") << "process " << pid << " outlived its time limit";
    }
  }
  EXPECT_EQ(n, 2);
}

// A command that leaves something running in the background ends with its
// shell: what was read counts, and what it left behind is killed.
TEST_F(CustomTest, RunEndsWithTheShell) {
  if (geteuid() != 0) GTEST_SKIP() << "commands run as another user";
  TempDir dir;
  chmod(dir.path().c_str(), 0777);
  std::string pidfile = dir.file("pid");
  std::string cmd = "echo 11; echo late alert; sleep 30 & echo $! > " + pidfile;
  auto t0 = std::chrono::steady_clock::now();
  CommandRun r = run(cmd.c_str(), 11, 5);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(r.err, 0) << r.out;
  EXPECT_DOUBLE_EQ(r.value, 11);
  EXPECT_EQ(r.data.agent_alerts_count, 1);
  EXPECT_EQ(r.data.errors, 0);
  std::ifstream in(pidfile);
  int pid = 0;
  ASSERT_TRUE(in >> pid);
  bool gone = false;
  for (int i = 0; i < 20 && !gone; i++) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string ignore, state;
    gone = !(stat >> ignore >> ignore >> state) || state == "Z";
    if (!gone) usleep(50000);
  }
  EXPECT_TRUE(gone) << "the background sleep " << pid << " outlived the run";
}

TEST_F(CustomTest, IncrementalCounterReportsGrowth) {
  vorn_mycustom_counter c = parsed(" r n incremental echo");
  vorn_alloc_records<vorn_mycustom_data_custom>(&c, true);
  auto *cur = static_cast<vorn_mycustom_data_custom *>(c.data);
  auto *delta = static_cast<vorn_mycustom_data_custom *>(c.data_delta);
  const double values[] = {100, 130, 125};
  std::vector<std::string> reported;
  for (uint64_t it = 0; it < 3; it++) {
    cur->value = values[it];
    cur->ok = cur->updated = cur->mustBeUpdated = 1;
    custom_delta(&c, 15, it);
    reported.push_back(delta->updated ? std::to_string((int)delta->value) : "-");
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"-", "30", "0"}));
  cur->mustBeUpdated = 0;  // not due: nothing reported, the last run is kept
  custom_delta(&c, 15, 3);
  EXPECT_EQ(delta->updated, 0);
  vorn_free_records(&c);
}

TEST_F(CustomTest, ReportDocument) {
  config.interval = 15;
  vorn_mycustom_counter c = parsed(" web rps periods=2 alert=>10 echo");
  vorn_alloc_records<vorn_mycustom_data_custom>(&c, true);
  auto *d = static_cast<vorn_mycustom_data_custom *>(c.data_delta);
  vorn_bson_doc empty;
  custom_tobson(&c, empty.get());  // not updated: nothing
  vorn_bson_finish(empty.get());
  EXPECT_EQ(vorn_bson_size(empty.get()), 5);
  d->updated = d->mustBeUpdated = 1;
  d->value = 2.5;
  d->errors = 1;
  d->agent_alerts_count = 1;
  vorn_copy(d->agent_alerts[0].text, "slow");
  vorn_bson_doc doc;
  custom_tobson(&c, doc.get());
  vorn_bson_finish(doc.get());
  EXPECT_EQ(bson_json(doc.get()),
            "{ \"web_rps\" : { \"report\" : \"web\", \"name\" : \"rps\", \"interval\" : { \"$numberInt\" : \"30\" }, "
            "\"alert_when\" : \">10\", \"value\" : { \"$numberDouble\" : \"2.5\" }, \"errors\" : { \"$numberInt\" : "
            "\"1\" }, \"alerts\" : [ \"slow\" ] } }");
  vorn_mycustom_counter s = parsed("general server_status uid=0 gid=0 interval=1 type=11001  true");
  vorn_alloc_records<vorn_mycustom_data_custom>(&s, true);
  auto *sd = static_cast<vorn_mycustom_data_custom *>(s.data_delta);
  sd->updated = sd->mustBeUpdated = 1;
  vorn_bson_doc st;
  custom_tobson(&s, st.get());
  vorn_bson_finish(st.get());
  EXPECT_NE(bson_json(st.get()).find("\"type\" : { \"$numberLong\" : \"11001\" }, \"alerts\" : [  ]"),
            std::string::npos)
      << bson_json(st.get());
  vorn_free_records(&c);
  vorn_free_records(&s);
}

// The parent attaches the results segment before the fork; the worker
// publishes through the same attachment. Whatever was at the key before (a
// smaller leftover, a stale one of the right size, one another user made)
// is never read.
TEST_F(CustomTest, ResultsSegmentIsTheAgentsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  config.shm_key = test_shm_key(0x76600000);
  for (int i = 0; i < 2; i++) {
    vorn_mycustom_counter *c = vorn_stats_add(stats, vorn_group::custom);
    vorn_alloc_records<vorn_mycustom_data_custom>(c, true);
  }
  auto *d1 = static_cast<vorn_mycustom_data_custom *>(stats.custom_counters[1].data_delta);
  struct Leftover {
    const char *what;
    std::function<int()> make;  // its id
  };
  const Leftover leftovers[] = {
      {"smaller", [] { return shmget(config.shm_key, 100, IPC_CREAT | 0666); }},
      {"stale", [] {
         int id = shmget(config.shm_key, 2 * 2640, IPC_CREAT | 0600);
         void *p = shmat(id, nullptr, 0);
         memset(p, 1, 2 * 2640);  // updated and mustBeUpdated read as set
         shmdt(p);
         return id;
       }},
      {"foreign", [] { return foreign_segment(config.shm_key, 2 * 2640, 1); }},
  };
  for (const Leftover &l : leftovers) {
    SCOPED_TRACE(l.what);
    int old = l.make();
    ASSERT_GE(old, 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vorn_customs_attach(), 0);
    testing::internal::GetCapturedStderr();
    int id = shmget(config.shm_key, 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600);
    EXPECT_EQ(ds.shm_perm.cuid, 0u);
    EXPECT_EQ(ds.shm_segsz, 2 * 2640u);
    vorn_customs_import();  // nothing published yet
    EXPECT_EQ(d1->updated, 0);
    EXPECT_EQ(d1->mustBeUpdated, 0);
    // Sealed (as after the fork): the key is free, the attachment works on.
    vorn_customs_seal();
    EXPECT_LT(shmget(config.shm_key, 0, 0), 0);
    d1->value = 9;
    d1->updated = 1;
    ASSERT_EQ(vorn_customs_publish(), 0);
    d1->value = 0;
    d1->updated = 0;
    vorn_customs_import();
    EXPECT_DOUBLE_EQ(d1->value, 9);
    EXPECT_EQ(d1->updated, 1);
    clear_shm();
    EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "gone with its last attachment";
    memset(d1, 0, sizeof *d1);
  }
  for (int i = 0; i < 2; i++) vorn_free_records(&stats.custom_counters[i]);
}

TEST(SegmentKeys, NeverThePrivateKey) {
  key_t saved = config.shm_key;
  config.shm_key = 0;  // a UUID whose groups cancel out
  EXPECT_NE(vorn_shm_key(0), 0);
  EXPECT_EQ(vorn_shm_key(1), 1);
  config.shm_key = -1;  // id 4294967295
  EXPECT_NE(vorn_shm_key(1), 0);
  EXPECT_NE(vorn_shm_key(1), vorn_shm_key(0));
  config.shm_key = 42;
  EXPECT_EQ(vorn_shm_key(0), 42);
  EXPECT_EQ(vorn_shm_key(1), 43);
  config.shm_key = saved;
}

}  // namespace
