/*
 * Tests the agent's configuration reading. Each test writes text into a temporary main.conf
 * through run_parse_config, and sometimes writes extra files under extra/ that the glob picks up.
 * It then checks the global config and stats records, the return code and the captured output.
 * Because parse_config writes into shared globals, table-driven tests call reset_agent_globals
 * before every case. The ConfigHelpers tests call parse_uuid, is_valid_int and in_excludelist
 * directly, without a parse.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "vorn_config.h"
#include "vorn_main.h"
#include "vorn_core.h"

namespace {

// Every test owns a TempDir, so files written by one test never show up in the glob of another.
class ConfigTest : public AgentTest {
 protected:
  TempDir dir;
};

// These are the values left in the record before any file is read: proto 17 is the UDP protocol
// number (TCP is 6), and the nine path masks are the built-in mount exclusions that exclude_mount
// appends after.
TEST_F(ConfigTest, DefaultsWithoutAnyKey) {
  EXPECT_STREQ(config.configFile, "/etc/vorn.conf");
  EXPECT_STREQ(config.extConfigPattern, "/etc/vorn.d/*.conf");
  EXPECT_EQ(config.interval, 15u);
  EXPECT_EQ(config.proto, 17);
  EXPECT_EQ(config.port, 8641);
  EXPECT_EQ(config.counter_tcp_to, 2);
  EXPECT_EQ(config.server_tcp_to, 4);
  EXPECT_EQ(config.mysql_connect_to, 10);
  EXPECT_EQ(config.mysql_read_to, 3);
  EXPECT_EQ(config.mysql_write_to, 3);
  EXPECT_EQ(config.custom_counters_delimiter, 4);
  EXPECT_EQ(config.custom_default_uid, 65534);
  EXPECT_EQ(config.custom_default_gid, 65534);
  EXPECT_EQ(config.custom_default_timeout, 5);
  EXPECT_STREQ(config.slow_query_sec, "100");
  EXPECT_STREQ(config.mysql_lib, "libmysqlclient.so");
  EXPECT_STREQ(config.postgre_lib, "libpq.so");
  EXPECT_EQ(config.apacheSlashed, 1);
  EXPECT_EQ(config.interface_exclude_masks_count, 0);
  ASSERT_EQ(config.path_exclude_masks_count, 9);
  EXPECT_STREQ(config.path_exclude_masks[0], "/dev/shm");
  EXPECT_STREQ(config.path_exclude_masks[8], "/run/user/*");
  EXPECT_GT(config.uptime_at_startup, 0);
}

// Each setting line, read after "id 1", and what it must leave in the record.
TEST_F(ConfigTest, SettingKeys) {
  // Each case is one line placed after "id 1", with a check that runs against the globals once
  // that line has been parsed.
  struct Case {
    const char *line;
    std::function<void()> check;
  };
  // Some of these cases pin edge behaviour. "proto TCP" keeps UDP because the value is matched
  // case-sensitively. mem_slab_as_cached folds 7 to 1 and -1 to 0. custom_counters_delimiterX is
  // still taken, but portx is not. Leading spaces are skipped, a '#' line is a comment, and an
  // empty line changes nothing.
  const std::vector<Case> cases = {
      {"interval 30", [] { EXPECT_EQ(config.interval, 30u); }},
      {"port 9000", [] { EXPECT_EQ(config.port, 9000); }},
      {"proto tcp", [] { EXPECT_EQ(config.proto, 6); }},
      {"proto udp", [] { EXPECT_EQ(config.proto, 17); }},
      {"proto TCP", [] { EXPECT_EQ(config.proto, 17); }},
      {"address 127.0.0.5", [] { EXPECT_STREQ(config.defaultServerIp, "127.0.0.5"); }},
      {"domain collector.example", [] { EXPECT_STREQ(config.serverName, "collector.example"); }},
      {"secret abc123", [] { EXPECT_STREQ((const char *)config.secret, "abc123"); }},
      {"server_name web1", [] { EXPECT_STREQ(config.server_name, "web1"); }},
      {"project_name shop", [] { EXPECT_STREQ(config.project_name, "shop"); }},
      {"project_secret ps", [] { EXPECT_STREQ(config.project_secret, "ps"); }},
      {"mem_slab_as_cached 1", [] { EXPECT_EQ(config.mem_slab_as_cached, 1); }},
      {"mem_slab_as_cached 7", [] { EXPECT_EQ(config.mem_slab_as_cached, 1); }},
      {"mem_slab_as_cached -1", [] { EXPECT_EQ(config.mem_slab_as_cached, 0); }},
      {"mysql_connect_to 7",
       [] {
         // Setting a MySQL timeout creates no MySQL counter and does not switch mysql_on on; only
         // a service line does that.
         EXPECT_EQ(config.mysql_connect_to, 7);
         EXPECT_EQ(stats.nmysql_counters, 0);
         EXPECT_EQ(config.mysql_on, 0);
       }},
      {"mysql_read_to 5", [] { EXPECT_EQ(config.mysql_read_to, 5); }},
      {"mysql_write_to 6", [] { EXPECT_EQ(config.mysql_write_to, 6); }},
      {"server_tcp_to 9", [] { EXPECT_EQ(config.server_tcp_to, 9); }},
      {"counter_tcp_to 3", [] { EXPECT_EQ(config.counter_tcp_to, 3); }},
      {"slow_query_sec 250", [] { EXPECT_STREQ(config.slow_query_sec, "250"); }},
      {"custom_counters_delimiter 7", [] { EXPECT_EQ(config.custom_counters_delimiter, 7); }},
      {"custom_counters_delimiterX 8", [] { EXPECT_EQ(config.custom_counters_delimiter, 8); }},
      {"custom_uid 1000", [] { EXPECT_EQ(config.custom_default_uid, 1000); }},
      {"custom_gid 1001",
       [] {
         EXPECT_EQ(config.custom_default_gid, 1001);
         EXPECT_EQ(stats.ncustom_counters, 0);
       }},
      {"mysql_lib /opt/lib/libmysqlclient.so.21",
       [] {
         EXPECT_STREQ(config.mysql_lib, "/opt/lib/libmysqlclient.so.21");
         EXPECT_EQ(stats.nmysql_counters, 0);
       }},
      {"postgre_lib /opt/lib/libpq.so.5", [] { EXPECT_STREQ(config.postgre_lib, "/opt/lib/libpq.so.5"); }},
      {"slashedApache 0", [] { EXPECT_EQ(config.apacheSlashed, 0); }},
      {"exclude_tmpfs 1", [] { EXPECT_EQ(config.exclude_tmpfs, 1); }},
      {"exclude_mount /srv/backup",
       [] {
         // The new mask is appended after the nine built-in ones, so it lands at index 9.
         ASSERT_EQ(config.path_exclude_masks_count, 10);
         EXPECT_STREQ(config.path_exclude_masks[9], "/srv/backup");
       }},
      {"exclude_interfaces veth*",
       [] {
         ASSERT_EQ(config.interface_exclude_masks_count, 1);
         EXPECT_STREQ(config.interface_exclude_masks[0], "veth*");
       }},
      {"nameserver 127.0.0.53",
       [] {
         ASSERT_EQ(config.dns_servers_count, 1);
         EXPECT_STREQ(config.dns_servers[0], "127.0.0.53");
       }},
      {"   port 7000", [] { EXPECT_EQ(config.port, 7000); }},
      {"# port 1", [] { EXPECT_EQ(config.port, 8641); }},
      {"portx 1", [] { EXPECT_EQ(config.port, 8641); }},
      {"", [] { EXPECT_EQ(config.port, 8641); }},
  };
  // The globals are reset for each case so that a value set by an earlier line cannot make a later
  // check pass by accident.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    reset_agent_globals();
    // "id 1" comes first because a file without an id or uuid makes parse_config return 1, which
    // would hide the effect of the line under test.
    ConfigRun r = run_parse_config(dir, std::string("id 1\n") + c.line + "\n");
    ASSERT_EQ(r.rc, 0) << r.out;
    c.check();
  }
}

TEST_F(ConfigTest, ListsStopAtTheirCapacity) {
  std::string text = "id 1\n";
  for (int i = 0; i < 20; i++) text += "nameserver 127.0.0." + std::to_string(i + 1) + "\n";
  for (int i = 0; i < 300; i++) text += "exclude_interfaces if" + std::to_string(i) + "\n";
  ASSERT_EQ(run_parse_config(dir, text).rc, 0);
  EXPECT_EQ(config.dns_servers_count, 16);
  EXPECT_STREQ(config.dns_servers[15], "127.0.0.16");
  EXPECT_EQ(config.interface_exclude_masks_count, 256);
  EXPECT_STREQ(config.interface_exclude_masks[255], "if255");
}

// Which group each service line lands in and the exact text it hands over.
TEST_F(ConfigTest, ServiceLinesHandOverTheirText) {
  // Each case names the group the line must land in, the exact cfg_string handed to it, and the
  // on-flag that must become 1 (null when no flag should change).
  struct Case {
    const char *line;
    vorn_group group;
    const char *text;
    int32_t *flag;
  };
  // The expected text shows how each key is cut. "custom" hands over everything after the six
  // letters, including the leading space, so "customs" gives "s web...". server_status is
  // rewritten into a general custom line with fixed uid, gid, interval and type. memcache and
  // beanstalk keep only the first word, without a line end. sphinx sets mysql_on.
  const std::vector<Case> cases = {
      {"custom web rps curl -s x\n", vorn_group::custom, " web rps curl -s x\n", nullptr},
      {"customs web rps echo 1\n", vorn_group::custom, "s web rps echo 1\n", nullptr},
      {"server_status mysqladmin status\n", vorn_group::custom,
       "general server_status uid=0 gid=0 interval=1 type=11001  mysqladmin status\n", nullptr},
      {"mysql_main u:p@127.0.0.1:3306\n", vorn_group::mysql, "main u:p@127.0.0.1:3306\n", &config.mysql_on},
      {"mysql_socket u:p@localhost:/run/mysqld.sock\n", vorn_group::mysql, "socket u:p@localhost:/run/mysqld.sock\n",
       &config.mysql_on},
      {"memcache 127.0.0.1:11211 extra words\n", vorn_group::memcache, "127.0.0.1:11211", nullptr},
      {"beanstalk 127.0.0.1:11300\n", vorn_group::beanstalk, "127.0.0.1:11300", nullptr},
      {"redis_cache mon:@127.0.0.1:6379\n", vorn_group::redis, "cache mon:@127.0.0.1:6379\n", nullptr},
      {"mongodb main 127.0.0.1:27017\n", vorn_group::mycustoms, "main 127.0.0.1:27017\n", nullptr},
      {"sphinx idx x:@127.0.0.1:9306\n", vorn_group::mycustoms, "idx x:@127.0.0.1:9306\n", &config.mysql_on},
      {"rabbit mq mon:@127.0.0.1:15672\n", vorn_group::mycustoms, "mq mon:@127.0.0.1:15672\n", nullptr},
      {"elastic es 127.0.0.1:9200 node-1\n", vorn_group::mycustoms, "es 127.0.0.1:9200 node-1\n", nullptr},
      {"apache web mon:s3cret@127.0.0.1:80\n", vorn_group::mycustoms, "web mon:s3cret@127.0.0.1:80\n", nullptr},
      {"nginx front 127.0.0.1:80/basic_status localhost\n", vorn_group::mycustoms,
       "front 127.0.0.1:80/basic_status localhost\n", nullptr},
      {"fpm pool 127.0.0.1:9000 /status\n", vorn_group::mycustoms, "pool 127.0.0.1:9000 /status\n", nullptr},
      {"postgresql_db u:p@127.0.0.1:5432\n", vorn_group::mycustoms, "db u:p@127.0.0.1:5432\n", &config.postgre_on},
      // A line at the end of the file without its line end hands over its
      // text without one.
      {"postgresql_db u:p@127.0.0.1:5432", vorn_group::mycustoms, "db u:p@127.0.0.1:5432", &config.postgre_on},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    reset_agent_globals();
    ConfigRun r = run_parse_config(dir, std::string("id 1\n") + c.line);
    ASSERT_EQ(r.rc, 0) << r.out;
    unsigned total = 0;
    // The counts of all six groups are summed to prove that a line lands in exactly one group and
    // is never also added elsewhere.
    for (vorn_group g : {vorn_group::mysql, vorn_group::custom, vorn_group::mycustoms, vorn_group::memcache,
                         vorn_group::beanstalk, vorn_group::redis})
      total += vorn_stats_group(stats, g).count;
    ASSERT_EQ(total, 1u);
    vorn_group_view v = vorn_stats_group(stats, c.group);
    ASSERT_EQ(v.count, 1u);
    EXPECT_STREQ(v.slots[0].cfg_string, c.text);
    if (c.flag) {
      EXPECT_EQ(*c.flag, 1);
    }
    // At most one of the two library flags is set, and only the one the case names; for example, a
    // redis line leaves both at 0.
    EXPECT_EQ(config.mysql_on + config.postgre_on, c.flag ? 1 : 0);
  }
}

// Three different keys all feed the mycustoms group, and their slots follow the order of the lines
// in the file, not the order of the key names.
TEST_F(ConfigTest, ServiceLinesKeepConfigurationOrder) {
  ASSERT_EQ(run_parse_config(dir, "id 1\nnginx a 127.0.0.1:80/st\nfpm b 127.0.0.1:9000 /status\napache c 127.0.0.1:80\n").rc,
            0);
  ASSERT_EQ(stats.nmycustoms, 3);
  EXPECT_STREQ(stats.mycustom_counters[0].cfg_string, "a 127.0.0.1:80/st\n");
  EXPECT_STREQ(stats.mycustom_counters[1].cfg_string, "b 127.0.0.1:9000 /status\n");
  EXPECT_STREQ(stats.mycustom_counters[2].cfg_string, "c 127.0.0.1:80\n");
}

// A group holds 16 counters, so the 17th line (redis_r16) is refused with a message that names its
// key. Slot 15 still holds r15.
TEST_F(ConfigTest, FullGroupIgnoresFurtherLinesWithMessage) {
  std::string text = "id 1\n";
  for (int i = 0; i < 17; i++) text += "redis_r" + std::to_string(i) + " mon:@127.0.0.1:6379\n";
  ConfigRun r = run_parse_config(dir, text);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(stats.nredis_counters, 16);
  EXPECT_STREQ(stats.redis_counters[15].cfg_string, "r15 mon:@127.0.0.1:6379\n");
  EXPECT_NE(r.out.find("'redis_r16'"), std::string::npos) << r.out;
  // Nothing spilled into the group that follows.
  EXPECT_EQ(stats.beanstalk_counters[0].cfg_string[0], '\0');
}

// A value too long for its field is never cut into another meaning (a
// shorter secret, another path, another command): the line is left out with
// an error that says where and the limit, and the rest runs.
TEST_F(ConfigTest, OverlongValuesAreRefusedNotCut) {
  std::string longword(300, 'x');
  ConfigRun r = run_parse_config(dir, "id 1\nsecret " + longword + "\nserver_status " + longword +
                                          "\nexclude_mount /" + longword + "\n" + longword + " 1\nport 9001\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::string f = dir.file("main.conf");
  EXPECT_EQ(config.secret[0], '\0');
  EXPECT_NE(r.out.find("ERROR: " + f + ":2: the value of 'secret' is longer than 255 characters; line left out\n"),
            std::string::npos)
      << r.out;
  // The count staying at the nine defaults shows that the long exclude_mount value was neither cut
  // nor stored.
  EXPECT_EQ(config.path_exclude_masks_count, 9);
  EXPECT_NE(r.out.find("ERROR: " + f + ":4: the value of 'exclude_mount' is longer than 255 characters"),
            std::string::npos);
  EXPECT_EQ(config.port, 9001) << "the rest runs";
  // A server_status line is spelt out whole, its command never cut.
  ASSERT_EQ(stats.ncustom_counters, 1);
  // server_status is not bound by the 255 limit, because its whole line becomes a counter's text,
  // which has a larger capacity.
  EXPECT_EQ(std::string(stats.custom_counters[0].cfg_string),
            "general server_status uid=0 gid=0 interval=1 type=11001  " + longword + "\n");

  // A service line longer than a counter's text is left out, not cut.
  reset_agent_globals();
  // 3000 characters exceed the 2047 that a counter's text can hold, so the custom line is dropped
  // with an error rather than stored cut short.
  r = run_parse_config(dir, "id 1\ncustom " + std::string(3000, 'c') + "\n");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(stats.ncustom_counters, 0);
  EXPECT_NE(r.out.find(":2: custom line left out: the line is longer than 2047 characters"), std::string::npos)
      << r.out;
}

// A line is read whole however long it is: nothing from inside a long
// comment ever takes effect.
TEST_F(ConfigTest, LongLinesAreReadWhole) {
  // Each tail is hidden inside a comment twice: once starting exactly at character 4096, and once
  // after 10000 characters. If any piece of a long line were taken as a line of its own, port,
  // proto or a redis counter would change.
  std::string text = "id 1\n";
  for (const char *tail : {"port 4444", "proto tcp", "redis_x mon:@127.0.0.1:6379"}) {
    text += "#" + std::string(4094, 'x') + tail + "\n";  // the tail begins at character 4096
    text += "#" + std::string(10000, 'y') + " " + tail + "\n";
  }
  // The 5000-character secret contains " port 5555". The line is refused whole, so the port stays
  // at its default rather than becoming 5555.
  text += "secret " + std::string(5000, 's') + " port 5555\n";
  ConfigRun r = run_parse_config(dir, text + "interval 20\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(config.port, 8641);
  EXPECT_EQ(config.proto, 17);
  EXPECT_EQ(stats.nredis_counters, 0);
  EXPECT_EQ(config.secret[0], '\0') << "too long for its field: refused";
  EXPECT_EQ(config.interval, 20u);  // the line after the long ones still counts
}

// Only regular files are configuration: a FIFO, a device or a directory that
// the glob matches is skipped by name (a FIFO used to hang the start), and
// so is a file larger than 1 MiB.
TEST_F(ConfigTest, GlobReadsRegularFilesOnly) {
  // extra/ holds one file of each kind. a and f are valid, b is a FIFO, c is a symlink to
  // /dev/zero, d is a directory, and e is a valid line followed by 2 MiB of '#'. Only a and f may
  // yield counters.
  std::filesystem::create_directory(dir.file("extra"));
  dir.write("extra/a.conf", "redis_a mon:@127.0.0.1:6379\n");
  ASSERT_EQ(mkfifo(dir.file("extra/b.conf").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.file("extra/c.conf"));
  std::filesystem::create_directory(dir.file("extra/d.conf"));
  dir.write("extra/e.conf", "redis_e mon:@127.0.0.1:6379\n" + std::string(1 << 21, '#') + "\n");
  dir.write("extra/f.conf", "redis_f mon:@127.0.0.1:6379\n");
  alarm(20);  // a hang ends the test instead of the run
  ConfigRun r = run_parse_config(dir, "id 1\n");
  alarm(0);
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(stats.nredis_counters, 2);
  EXPECT_STREQ(stats.redis_counters[1].cfg_string, "f mon:@127.0.0.1:6379\n");
  // extConfigCount counts only the two files that were read, not the four that were skipped.
  EXPECT_EQ(config.extConfigCount, 2);
  for (const char *name : {"b.conf", "c.conf", "d.conf"})
    EXPECT_NE(r.out.find("Skipping config file " + dir.file("extra/") + name + ": not a regular file\n"),
              std::string::npos)
        << r.out;
  EXPECT_NE(r.out.find("Skipping config file " + dir.file("extra/e.conf") + ": larger than 1 MiB\n"),
            std::string::npos)
      << r.out;

  // A main file that is no regular file is refused, without waiting.
  reset_agent_globals();
  // The main file is pointed at the FIFO. A blocking open would wait forever for a writer, and the
  // alarm would then end the test.
  vorn_copy(config.configFile, dir.file("extra/b.conf"));
  testing::internal::CaptureStdout();
  alarm(20);
  EXPECT_EQ(parse_config(), 1);
  alarm(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: config file " + dir.file("extra/b.conf") + " is not a regular file\n");
}

// The path contains a space and is kept whole, so docker_sock takes everything after the key
// instead of only the first word.
TEST_F(ConfigTest, DockerSocketTakesTheRestOfTheLine) {
  ConfigRun r = run_parse_config(dir, "id 1\ndocker_sock /tmp/my docker.sock\n");
  ASSERT_EQ(r.rc, 0);
  ASSERT_NE(config.docker_sock_path, nullptr);
  EXPECT_STREQ(config.docker_sock_path, "/tmp/my docker.sock");
  EXPECT_NE(r.out.find("Docker socket '/tmp/my docker.sock'\n"), std::string::npos);
}

// Each case gives the whole file, the expected return code and the exact full output. An empty
// list means a successful parse prints nothing at all.
TEST_F(ConfigTest, IdentityValidation) {
  struct Case {
    const char *text;
    int rc;
    std::vector<const char *> messages;
  };
  const char *uuid_fmt = "ERROR: UUID must be in aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee format\n";
  const char *need_server = "ERROR: When using server UUID instead of ID, 'server_name' must be specified\n";
  const char *need_project = "ERROR: When using server UUID instead of ID, 'project_name' must be specified\n";
  // With a valid uuid, a missing server_name and a missing project_name are both reported, in that
  // order. A malformed uuid prints only the format error, even when both names are present.
  const std::vector<Case> cases = {
      {"id 42\n", 0, {}},
      {"", 1, {"ERROR: set server id or uuid!\n"}},
      {"id 0\n", 1, {"ERROR: set server id or uuid!\n"}},
      {"uuid 00000001-0002-0003-0004-000000000005\n", 1, {need_server, need_project}},
      {"uuid 00000001-0002-0003-0004-000000000005\nserver_name a\n", 1, {need_project}},
      {"uuid 00000001-0002-0003-0004-000000000005\nserver_name a\nproject_name b\n", 0, {}},
      {"uuid 1-2-3-4-5\nserver_name a\nproject_name b\n", 1, {uuid_fmt}},
      {"uuid 00000001-0002-0003-0004\nserver_name a\nproject_name b\n", 1, {uuid_fmt}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    reset_agent_globals();
    ConfigRun r = run_parse_config(dir, c.text);
    EXPECT_EQ(r.rc, c.rc) << r.out;
    std::string expected;
    for (const char *m : c.messages) expected += m;
    EXPECT_EQ(r.out, expected);
  }
}

// With an id, shm_key is the id itself. With a uuid, it is the XOR of the five hex groups, here
// 1^2^3^4^5 = 1, while id stays 0.
TEST_F(ConfigTest, KeysOfTheServerIdentity) {
  ASSERT_EQ(run_parse_config(dir, "id 42\n").rc, 0);
  EXPECT_EQ(config.id, 42u);
  EXPECT_EQ(config.shm_key, 42);

  reset_agent_globals();
  ASSERT_EQ(run_parse_config(dir, "uuid 00000001-0002-0003-0004-000000000005\nserver_name a\nproject_name b\n").rc,
            0);
  EXPECT_EQ(config.id, 0u);
  EXPECT_STREQ(config.uuid, "00000001-0002-0003-0004-000000000005");
  EXPECT_EQ(config.shm_key, 1);
}

TEST_F(ConfigTest, BadUuidStopsTheFileAtThatLine) {
  ConfigRun r = run_parse_config(dir, "uuid not-a-uuid\nredis_r mon:@127.0.0.1:6379\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "ERROR: UUID must be in aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee format\n");
  EXPECT_EQ(stats.nredis_counters, 0);
}

TEST_F(ConfigTest, IntervalMustBeAtLeastOneSecond) {
  // Zero, a non-number and a negative value are all refused with return code 1.
  for (const char *v : {"0", "abc", "-5"}) {
    SCOPED_TRACE(v);
    reset_agent_globals();
    ConfigRun r = run_parse_config(dir, std::string("id 1\ninterval ") + v + "\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("ERROR: interval must be"), std::string::npos) << r.out;
  }
}

// The threshold is pasted into SQL: only a number of seconds is taken.
TEST_F(ConfigTest, SlowQuerySecondsMustBeANumber) {
  // These show the accepted form: digits, optionally followed by a dot and more digits.
  for (const char *v : {"30", "0.5", "100"}) {
    reset_agent_globals();
    ConfigRun r = run_parse_config(dir, std::string("id 1\nslow_query_sec ") + v + "\n");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_STREQ(config.slow_query_sec, v);
  }
  // Refused cases include a sign, an exponent, a bare leading or trailing dot, two dots, trailing
  // text after digits, and a 33-digit run that is too long. Each refusal returns 1 and keeps the
  // default "100".
  for (const char *v : {"abc", "30'", "1e3", "-1", ".5", "5.", "1.2.3", "1;drop", "123456789012345678901234567890123"}) {
    SCOPED_TRACE(v);
    reset_agent_globals();
    ConfigRun r = run_parse_config(dir, std::string("id 1\nslow_query_sec ") + v + "\n");
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.out.find("ERROR: slow_query_sec must be a number of seconds"), std::string::npos) << r.out;
    EXPECT_STREQ(config.slow_query_sec, "100");
  }
}

// A main file that does not exist is reported with its path and returns 1, before any extra file
// is looked at.
TEST_F(ConfigTest, MissingMainFile) {
  vorn_copy(config.configFile, dir.file("absent.conf"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(parse_config(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Config file " + dir.file("absent.conf") + " not found!\n");
}

// b.conf is written before a.conf, yet a.conf is read first. c.txt does not match the pattern, so
// only two redis counters appear.
TEST_F(ConfigTest, ExtraFilesAreReadInSortedOrder) {
  std::filesystem::create_directory(dir.file("extra"));
  dir.write("extra/b.conf", "redis_b mon:@127.0.0.1:6380\n");
  dir.write("extra/a.conf", "redis_a mon:@127.0.0.1:6379\n");
  dir.write("extra/c.txt", "redis_c mon:@127.0.0.1:6381\n");
  ConfigRun r = run_parse_config(dir, "id 1\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(stats.nredis_counters, 2);
  EXPECT_STREQ(stats.redis_counters[0].cfg_string, "a mon:@127.0.0.1:6379\n");
  EXPECT_STREQ(stats.redis_counters[1].cfg_string, "b mon:@127.0.0.1:6380\n");
  ASSERT_EQ(config.extConfigCount, 2);
  EXPECT_EQ(std::string(config.extConfigFiles[0]), dir.file("extra/a.conf"));
  EXPECT_EQ(std::string(config.extConfigFiles[1]), dir.file("extra/b.conf"));

  // print_config lists each extra file on its own line, indented by two tabs, in the order they
  // were read.
  testing::internal::CaptureStdout();
  print_config();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\t\t" + dir.file("extra/a.conf") + "\n\t\t" + dir.file("extra/b.conf") + "\n"),
            std::string::npos);
}

// The three files are read in sorted order. 1.conf adds a counter, and 2.conf fails on interval 0,
// so 3.conf is never read. The result is return code 1, one counter and an extConfigCount of 1.
TEST_F(ConfigTest, RejectedExtraFileStopsTheReading) {
  std::filesystem::create_directory(dir.file("extra"));
  dir.write("extra/1.conf", "redis_one mon:@127.0.0.1:6379\n");
  dir.write("extra/2.conf", "interval 0\n");
  dir.write("extra/3.conf", "redis_three mon:@127.0.0.1:6379\n");
  ConfigRun r = run_parse_config(dir, "id 1\n");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(stats.nredis_counters, 1);
  EXPECT_EQ(config.extConfigCount, 1);
}

// The main file sets the slab flag to 1, but a.conf, which is read after it and does not mention
// the key, leaves it at 0. In the second run, b.conf (still read after a.conf) sets it, and it
// stays 1.
TEST_F(ConfigTest, SlabSettingCountsFromTheLastFileRead) {
  std::filesystem::create_directory(dir.file("extra"));
  dir.write("extra/a.conf", "port 9000\n");
  ASSERT_EQ(run_parse_config(dir, "id 1\nmem_slab_as_cached 1\n").rc, 0);
  EXPECT_EQ(config.mem_slab_as_cached, 0);

  reset_agent_globals();
  dir.write("extra/b.conf", "mem_slab_as_cached 1\n");
  ASSERT_EQ(run_parse_config(dir, "id 1\n").rc, 0);
  EXPECT_EQ(config.mem_slab_as_cached, 1);
}

TEST_F(ConfigTest, PrintConfigNeverShowsSecrets) {
  ASSERT_EQ(run_parse_config(dir, "uuid 00000001-0002-0003-0004-000000000005\nserver_name web1\nproject_name "
                                  "shop\nproject_secret Pr0jSecr3t\nsecret S1gnS3cret\nport 9999\n"
                                  "redis_cache mon:Red1sPw@127.0.0.1:6379\nredis_open mon:@127.0.0.1:6380\n")
                .rc,
            0);
  testing::internal::CaptureStdout();
  print_config();
  std::string out = testing::internal::GetCapturedStdout();
  // rfind at position 0 only checks that the output starts with this header; proto prints as "udp"
  // because no proto line was given.
  EXPECT_EQ(out.rfind("Config:\n\tdebug: 0\n\tname: \n\tid: 0\n\tUUID: 00000001-0002-0003-0004-000000000005\n"
                      "\tServer name: web1\n\tProject name: shop\n\tinterval: 15\n\tproto: udp\n\tport: 9999\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(out.find("Pr0jSecr3t"), std::string::npos);
  EXPECT_EQ(out.find("S1gnS3cret"), std::string::npos);
  // Every service line, with where it is and its password as ***.
  EXPECT_NE(out.find("\t" + dir.file("main.conf") + ":7: redis: cache mon:***@127.0.0.1:6379\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find(":8: redis: open mon:@127.0.0.1:6380\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Red1sPw"), std::string::npos);
}

// Each case pairs an input with its masked form. Inside a word, the text between the first ':' and
// the last '@' becomes ***, so "p@ss" and the escaped "s3cr\@t" are hidden whole. Every word is
// masked separately. Text without an '@' after a ':' is left as it is.
TEST_F(ConfigTest, PasswordsAreFoundAndMasked) {
  struct Case {
    const char *text, *masked;
  } cases[] = {
      {"cache mon:pw@127.0.0.1:6379\n", "cache mon:***@127.0.0.1:6379\n"},
      {"cache mon:@127.0.0.1:6379\n", "cache mon:@127.0.0.1:6379\n"},  // no password to hide
      {"replica monitor:s3cr\\@t@[mongo-1]:27017", "replica monitor:***@[mongo-1]:27017"},
      {"web u:p@ss@127.0.0.1:80 x:y@z", "web u:***@127.0.0.1:80 x:***@z"},
      {"main 127.0.0.1:9200 node-1", "main 127.0.0.1:9200 node-1"},
      {"a:b", "a:b"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(vorn_mask_passwords(c.text), c.masked) << c.text;
    // vorn_has_password is expected to be true exactly when masking changes the text, so both
    // helpers agree on what counts as a password.
    EXPECT_EQ(vorn_has_password(c.text), std::string(c.text) != c.masked) << c.text;
  }
}

TEST_F(ConfigTest, UnknownKeysAreSaidWithTheNearestKnownOne) {
  ConfigRun r = run_parse_config(dir, "id 1\nredsi_cache x:@127.0.0.1:6379\nintervall 5\nzzzzzz 1\n# comment line\n\n"
                                      "   \nexclude_mount /srv\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::string f = dir.file("main.conf");
  EXPECT_NE(r.out.find("WARNING: unknown key 'redsi_cache' at " + f + ":2, line ignored; did you mean 'redis_<id>'?\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("'intervall' at " + f + ":3, line ignored; did you mean 'interval'?\n"), std::string::npos);
  EXPECT_NE(r.out.find("'zzzzzz' at " + f + ":4, line ignored\n"), std::string::npos) << "nothing near it";
  EXPECT_EQ(r.out.find(":5"), std::string::npos) << "a comment is no key";
  EXPECT_EQ(r.out.find(":8"), std::string::npos) << r.out;
  EXPECT_EQ(stats.nredis_counters, 0);
}

// Four redis lines break the address form in different ways: a host name, a missing
// user:password@, port 0, and a URL. Each is left out with its own error, and only redis_ok
// becomes a counter.
TEST_F(ConfigTest, AServiceLineTheProbeCannotUseIsLeftOut) {
  ConfigRun r = run_parse_config(dir, "id 1\nredis_a mon:@db.local:6379\nredis_b 127.0.0.1:6379\n"
                                      "redis_c mon:@127.0.0.1:0\nredis_d mon:@http://127.0.0.1:6379\n"
                                      "redis_ok mon:@127.0.0.1:6379\n");
  ASSERT_EQ(r.rc, 0) << r.out;
  ASSERT_EQ(stats.nredis_counters, 1) << "the rest runs";
  EXPECT_STREQ(stats.redis_counters[0].cfg_string, "ok mon:@127.0.0.1:6379\n");
  std::string f = dir.file("main.conf");
  const char *form = "; the form is: redis_<id> <user>:<password>@<host>:<port>\n";
  for (std::string want : {f + ":2: redis line left out: 'db.local' is not an IPv4 address",
                           f + ":3: redis line left out: no <user>:<password>@ before the address",
                           f + ":4: redis line left out: port '0' is not from 1 to 65535",
                           f + ":5: redis line left out: 'http://127.0.0.1' is a URL, not an address"})
    EXPECT_NE(r.out.find("ERROR: " + want), std::string::npos) << want << "\n" << r.out;
  EXPECT_NE(r.out.find(form), std::string::npos);
  ASSERT_EQ(vorn_config_left_out().size(), 4u);
  EXPECT_EQ(vorn_config_left_out()[0].line, 2);
  EXPECT_EQ(vorn_config_left_out()[0].key, "redis_a");
}

// An unknown option is reported and parsing goes on, so --showconfig after --bogus still takes
// effect. The new config file and glob pattern are echoed as they are set.
TEST_F(ConfigTest, CommandLineOptions) {
  std::string cfg = dir.file("x.conf");
  std::string pattern = dir.file("*.conf");
  const char *argv[] = {"vorn", "--debug", "--config", cfg.c_str(), "--conf-glob", pattern.c_str(),
                        "--bogus", "--showconfig"};
  testing::internal::CaptureStdout();
  parse_options(8, const_cast<char **>(argv));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(config.debug, 1);
  EXPECT_EQ(config.showconfigonly, 1);
  EXPECT_EQ(std::string(config.configFile), cfg);
  EXPECT_EQ(std::string(config.extConfigPattern), pattern);
  EXPECT_EQ(out, "Config file: " + cfg + "\nExt config pattern: " + pattern + "\nUnknown option --bogus\n");
}

// An option that needs a value but comes last makes parse_options exit with code 1. EXPECT_EXIT
// runs this in a child process, so the test runner itself keeps going.
TEST_F(ConfigTest, OptionWithoutItsArgumentIsAnError) {
  for (const char *opt : {"--config", "--conf-glob"}) {
    const char *argv[] = {"vorn", opt};
    EXPECT_EXIT(parse_options(2, const_cast<char **>(argv)), testing::ExitedWithCode(1), "");
  }
}

// Each case gives the text, whether it is accepted, and the key written. The key starts as 12345
// to show it is always overwritten.
TEST(ConfigHelpers, ParseUuid) {
  struct Case {
    const char *text;
    int ok;
    key_t key;
  };
  // The key is the XOR of the hex groups: 0xa^0xb^0xc^0xd^0xe = 0xa. When only four groups are
  // present, the text is refused but the key still holds 1^2^3^4 = 4. Text that is no uuid at all
  // writes 0.
  const Case cases[] = {
      {"00000001-0002-0003-0004-000000000005", 1, 1},
      {"0000000a-000b-000c-000d-00000000000e", 1, 0xa ^ 0xb ^ 0xc ^ 0xd ^ 0xe},
      // A 12-digit group too large for 32 bits saturates to all bits set.
      {"00000001-0000-0000-0000-123456789abc", 1, (key_t)(1u ^ 0xFFFFFFFFu)},
      {"00000001-0002-0003-0004", 0, 1 ^ 2 ^ 3 ^ 4},
      {"not-a-uuid", 0, 0},
      {"", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    key_t key = 12345;
    EXPECT_EQ(parse_uuid(c.text, &key), c.ok);
    EXPECT_EQ(key, c.key);
  }
}

// Accepted forms are an optional '-' followed by at least one digit; leading zeros are allowed. A
// '+', any space, a lone '-', a second '-', letters and a dot are all refused.
TEST(ConfigHelpers, IsValidInt) {
  for (const char *yes : {"0", "12", "-12", "007"}) EXPECT_EQ(is_valid_int(yes), 1) << yes;
  for (const char *no : {"", "-", "+1", " 1", "1 ", "12a", "1.5", "--1"}) EXPECT_EQ(is_valid_int(no), 0) << no;
}

TEST(ConfigHelpers, ExclusionMasks) {
  reset_agent_globals();
  struct Case {
    const char *needle;
    int match;
  };
  // The built-in masks match /run and its subpaths, /run/user/1000 and /boot/efi. They do not
  // match /run/users (a neighbour that only shares a prefix), a device path, or the root "/".
  const Case defaults[] = {{"/run/user/1000", 1}, {"/run/users", 0}, {"/run", 1}, {"/run/lock", 1},
                           {"/dev/sda1", 0},      {"/", 0},          {"/boot/efi", 1}};
  for (const Case &c : defaults)
    EXPECT_EQ(in_excludelist(c.needle, config.path_exclude_masks, config.path_exclude_masks_count), c.match)
        << c.needle;

  // The rows are 256 characters wide, the same shape as the config mask arrays. "*" matches any
  // name, including a literal "*".
  char masks[2][256] = {"*", "veth*"};
  EXPECT_EQ(in_excludelist("*", masks, 2), 1);
  EXPECT_EQ(in_excludelist("eth0", masks, 2), 0);
  EXPECT_EQ(in_excludelist("veth0a1", masks, 2), 1);
  EXPECT_EQ(in_excludelist("veth0a1", masks, 1), 0);  // only the first size masks count
}

}  // namespace
