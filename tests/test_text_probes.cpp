// The Redis, Memcached and Beanstalkd probes without a server: configuration
// forms, replies captured from the real servers, rates.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "probe_counter.h"
#include "test_util.h"
#include "vorn_beanstalk.h"
#include "vorn_memcache.h"
#include "vorn_redis.h"
#include "vorn_registry.h"

namespace {

struct TextProbes : AgentTest {};

TEST_F(TextProbes, RedisConfigurationForms) {
  struct Case {
    const char *conf, *id, *user, *pass, *host;
    uint32_t port;
    int in_docker;
    const char *container;
  } cases[] = {
      {"cache x:@127.0.0.1:6379\n", "cache", "x", "", "127.0.0.1", 6379, 0, ""},
      {"main mon:s3cret@10.0.0.5:6380\n", "main", "mon", "s3cret", "10.0.0.5", 6380, 0, ""},
      {"box u:pw@[redis-1]:6379", "box", "u", "pw", "[redis-1]", 6379, 1, "redis-1"},
      {"empty u:pw@[]:6379", "empty", "u", "pw", "[]", 6379, 0, ""},
      {"named u:@localhost:6379", "named", "u", "", "localhost", 6379, 0, ""},
      {"short u:@127.0.0.1", "short", "u", "", "127.0.0.1", 0, 0, ""},
  };
  for (const Case &k : cases) {
    char conf[256], id[256], user[256], pass[256], host[256], container[128];
    // The outputs start at 99 and 7 so each case proves the parser writes them. In the "short"
    // case, port 0 shows that a missing port resets the value rather than leaving 99.
    uint32_t port = 99;
    int in_docker = 7;
    vorn_copy(conf, k.conf);
    // A host in brackets sets in_docker and copies the name without brackets into container. Empty
    // brackets "[]" leave in_docker 0 and container empty.
    redis_parse_conf(conf, id, user, pass, host, &port, &in_docker, container);
    EXPECT_STREQ(id, k.id) << k.conf;
    EXPECT_STREQ(user, k.user) << k.conf;
    EXPECT_STREQ(pass, k.pass) << k.conf;
    EXPECT_STREQ(host, k.host) << k.conf;
    EXPECT_EQ(port, k.port) << k.conf;
    EXPECT_EQ(in_docker, k.in_docker) << k.conf;
    EXPECT_STREQ(container, k.container) << k.conf;
  }
}

TEST_F(TextProbes, RedisInfoAboveFourKilobytesIsReadToTheKeyspace) {
  std::string reply = fixture("redis7_info_reply.txt");
  ASSERT_GT(reply.size(), 4096u);
  vorn_frame_redis frame;
  // The framer returns the number of bytes consumed. The full length means the capture is exactly
  // one complete bulk reply, headed by its length line.
  ASSERT_EQ(frame(reply, false), (long)reply.size()) << "one whole bulk reply";
  vorn_mycustom_data_redis d{};
  // num_of_keys starts at 12345 so the check below shows the keyspace line at the end of the long
  // reply was reached and replaced it.
  d.num_of_keys = 12345;
  // Parsing starts after the first newline, skipping the bulk length line.
  redis_parse_info(std::string_view(reply).substr(reply.find('\n') + 1), d);
  EXPECT_EQ(d.num_of_keys, 50u) << "db0 is at the end of the reply";
  EXPECT_EQ(d.connected_clients, 1u);
  EXPECT_EQ(d.total_connections_received, 2u);
  EXPECT_EQ(d.total_commands_processed, 51u);
  EXPECT_GT(d.used_memory, 0u);
  EXPECT_STREQ(d.replica_role, "master");
  EXPECT_EQ(d.rdb_last_bgsave_status, 1u);

  // Prefixes match whole keys; 64-bit values; a value without digits keeps
  // the figure.
  redis_parse_info("used_memory_rss:999\r\ntotal_commands_processed:5000000000\r\nuptime_in_seconds:x\r\n"
                   "role:slave\r\nmaster_link_status:up\r\nrdb_last_bgsave_status:err\r\n",
                   d);
  // used_memory_rss must not be taken for used_memory: a key matches only as a whole.
  EXPECT_NE(d.used_memory, 999u);
  // 5000000000 is above 2^32 and must be kept exactly.
  EXPECT_EQ(d.total_commands_processed, 5000000000u);
  // "x" has no digits, so uptime keeps the value from the captured reply.
  EXPECT_GT(d.uptime, 0u);
  EXPECT_STREQ(d.replica_role, "slave");
  EXPECT_EQ(d.master_link_status, 1u);
  // Any bgsave status other than ok reads 0.
  EXPECT_EQ(d.rdb_last_bgsave_status, 0u);
}

TEST_F(TextProbes, RedisElementKeysAndReplicationKey) {
  ProbeCounter p(redis_ops, "r x:@127.0.0.1:1");
  auto &s = p.cur<vorn_mycustom_data_redis>();
  s.ok = 1;
  // Delta call 0 only primes; the figures come from call 1.
  p.c.delta(&p.c, 15, 0);
  EXPECT_FALSE(p.reports()) << "nothing on the first cycle";
  p.c.delta(&p.c, 15, 1);
  std::string keys;
  // Every key of the element is an int64, and the expected string fixes both their names and their
  // order.
  for (auto &[k, t] : p.fields()) {
    keys += k + ",";
    EXPECT_EQ(t, BSON_TYPE_INT64) << k;
  }
  EXPECT_EQ(keys,
            "ok,status,uptime,connected_clients,total_connections_received,total_commands_processed,keyspace_hits,"
            "keyspace_misses,expired_keys,evicted_keys,connected_slaves,master_sync_left_bytes,"
            "rdb_last_bgsave_status,memused,keys,");
  // With the role set to slave, the next delta adds master_link_status to the element, taken from
  // the sample.
  vorn_copy(s.replica_role, "slave");
  s.master_link_status = 1;
  p.c.delta(&p.c, 15, 2);
  EXPECT_EQ(p.value("master_link_status"), 1);
}

TEST_F(TextProbes, MemcacheConfigurationForms) {
  struct Case {
    const char *conf, *ip, *socket;
    int port, in_docker;
    const char *container;
  } cases[] = {
      {"127.0.0.1:11211", "127.0.0.1", "", 11211, 0, ""},
      {"localhost:/var/run/memcached/memcached.sock", "localhost", "/var/run/memcached/memcached.sock", 0, 0, ""},
      {"[cache]:11211", "[cache]", "", 11211, 1, "cache"},
  };
  for (const Case &k : cases) {
    char conf[256], id[256], ip[256], socket[256], container[128];
    // Sentinels again. In the socket form the port must come back 0, the socket path filled and ip
    // the host part.
    int port = 99, in_docker = 7;
    vorn_copy(conf, k.conf);
    EXPECT_EQ(memcache_parse_conf(conf, id, ip, &port, socket, &in_docker, container), 1);
    // The id is the whole configuration text, as given.
    EXPECT_STREQ(id, k.conf);
    EXPECT_STREQ(ip, k.ip) << k.conf;
    EXPECT_STREQ(socket, k.socket) << k.conf;
    EXPECT_EQ(port, k.port) << k.conf;
    EXPECT_EQ(in_docker, k.in_docker) << k.conf;
    EXPECT_STREQ(container, k.container) << k.conf;
  }
}

// A line the probe cannot use is left out with its file, line, reason and
// form; every documented form is taken. why empty: the line is taken.
TEST_F(TextProbes, MemcacheAndBeanstalkLinesTheProbeCannotUseAreLeftOut) {
  struct Case {
    const char *line, *why;
  } cases[] = {
      {"memcache 127.0.0.1:11211", ""},
      {"memcache localhost:/run/memcached/memcached.sock", ""},
      {"memcache [cache]:11211", ""},
      {"memcache localhost:11211", "'localhost' is not an IPv4 address (nor a [container] name)"},
      {"memcache [cache:11211", "'[cache' is not an IPv4 address (nor a [container] name)"},
      {"memcache 127.0.0.1:70000", "port '70000' is not from 1 to 65535"},
      {"memcache 127.0.0.1:0", "port '0' is not from 1 to 65535"},
      {"memcache 127.0.0.1:run/memcached.sock", "'run/memcached.sock' is not an absolute socket path"},
      {"memcache 127.0.0.1", "no port nor socket path after the address"},
      {"memcache tcp://127.0.0.1:11211", "'tcp://127.0.0.1:11211' is a URL, not an address"},
      {"beanstalk 127.0.0.1:11300", ""},
      {"beanstalk localhost:11300", "'localhost' is not an IPv4 address (nor a [container] name)"},
      {"beanstalk [queue]:11300", "a beanstalk line has no [container] form"},
      {"beanstalk 127.0.0.1:99999", "port '99999' is not from 1 to 65535"},
      {"beanstalk 127.0.0.1", "no port"},
      {"beanstalk tcp://127.0.0.1:11300", "'tcp://127.0.0.1:11300' is a URL, not an address"},
  };
  TempDir dir;
  for (const Case &k : cases) {
    // Globals are reset before each case, so the counts below start from zero.
    reset_agent_globals();
    std::string line = k.line, kind = line.substr(0, line.find(' '));
    ConfigRun r = run_parse_config(dir, "id 1\n" + line + "\n");
    ASSERT_EQ(r.rc, 0) << line;
    // Only one of the two counts can move per case, so their sum tells whether the line was taken.
    unsigned taken = stats.nmemcache_counters + stats.nbeanstalk_counters;
    if (!*k.why) {
      EXPECT_EQ(taken, 1u) << line << "\n" << r.out;
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(taken, 0u) << line;
    // The message gives the file path, the line, the kind, the reason and the kind's form as
    // registered.
    EXPECT_EQ(r.out, "ERROR: " + dir.file("main.conf") + ":2: " + kind + " line left out: " + k.why +
                         "; the form is: " + vorn_kind_named(kind)->form + "\n");
  }
}

TEST_F(TextProbes, MemcacheStats) {
  vorn_mycustom_data_memcache d{};
  memcache_parse_stats(fixture("memcached_stats_reply.txt"), d);
  EXPECT_EQ(d.get, 2u);
  EXPECT_EQ(d.hits, 1u);
  EXPECT_EQ(d.misses, 1u);
  EXPECT_EQ(d.set, 1u);
  EXPECT_EQ(d.connections, 1u);
  EXPECT_EQ(d.max_bytes, 67108864u);
  EXPECT_GT(d.read, 0u);
}

TEST_F(TextProbes, BeanstalkStatsAndAFailedPoll) {
  char conf[256] = "127.0.0.1:11300", id[256], ip[256];
  int port = 0;
  beanstalk_parse_conf(conf, id, ip, &port);
  EXPECT_STREQ(id, "127.0.0.1:11300");
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(port, 11300);

  std::string reply = fixture("beanstalkd_stats_reply.txt");
  vorn_frame_counted frame;
  EXPECT_EQ(frame(reply, false), (long)reply.size());
  // One byte short of the full reply, the framer reports 0: not yet complete.
  EXPECT_EQ(frame(reply.substr(0, reply.size() - 1), false), 0);
  vorn_mycustom_data_beanstalk d{};
  // The appended "cmd-put 999" has no colon and is not matched, so put keeps the captured 1.
  beanstalk_parse_stats(reply + "cmd-put 999\n", d);
  EXPECT_EQ(d.put, 1u) << "keys are compared with their colon";
  EXPECT_EQ(d.jobs, 1u);
  EXPECT_EQ(d.connections, 1u);

  ProbeCounter p(beanstalk_ops, "127.0.0.1:1");
  auto &s = p.cur<vorn_mycustom_data_beanstalk>();
  s.ok = 1;
  s.uptime = 77;
  p.c.delta(&p.c, 15, 0);
  // Uptime is a level, reported as sampled and not as a rate.
  p.c.delta(&p.c, 15, 1);
  EXPECT_EQ(p.value("uptime"), 77) << "a level as sampled";
  // After a failed poll, the next good sample only primes again, so two cycles pass without a
  // report.
  s.ok = 0;  // a failed poll: nothing this cycle nor the next
  p.c.delta(&p.c, 15, 2);
  EXPECT_FALSE(p.reports());
  s.ok = 1;
  p.c.delta(&p.c, 15, 3);
  EXPECT_FALSE(p.reports());
}

}  // namespace
