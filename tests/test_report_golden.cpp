// Every counter kind's report element and debug dump, byte for byte, against
// captures in tests/data/golden. Each kind is fed its real captured replies:
// first with every number halved (the earlier sample), then as captured, so
// every rate is non-zero and every figure is told apart from its neighbours;
// then a failed sample. A change to a report's keys, types, order or values,
// or to a dump's text, fails here.
//
// VORN_GOLDEN_WRITE=1 writes the captures instead of comparing (review the
// diff before committing it).

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "bson.h"
#include "mongo_collector.h"
#include "probe_counter.h"
#include "sql_fixture.h"
#include "test_util.h"
#include "vorn_apache.h"
#include "vorn_beanstalk.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_cpu.h"
#include "vorn_custom.h"
#include "vorn_customs_core.h"
#include "vorn_disk.h"
#include "vorn_elastic.h"
#include "vorn_fields.h"
#include "vorn_fpm.h"
#include "vorn_mem.h"
#include "vorn_memcache.h"
#include "vorn_mongo.h"
#include "vorn_mount.h"
#include "vorn_mysql.h"
#include "vorn_net.h"
#include "vorn_nginx.h"
#include "vorn_os.h"
#include "vorn_postgre.h"
#include "vorn_rabbit.h"
#include "vorn_redis.h"
#include "vorn_socket.h"
#include "vorn_sphinx.h"

namespace {

// Every run of digits that stands alone (not part of a name such as "sda1"
// or "db0") halved: an earlier sample of the same server.
std::string halved(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (!isdigit((unsigned char)text[i])) {
      out += text[i++];
      continue;
    }
    // The run is measured first so it can be judged as a whole: a number is halved as one value,
    // never digit by digit.
    size_t e = i;
    while (e < text.size() && isdigit((unsigned char)text[e])) e++;
    // A run that touches a letter on either side is part of a name and is kept as is. In "nvme0n1"
    // both the "0" and the "1" touch letters, so the device name survives while "1000" next to it
    // becomes "500".
    bool in_name = (i > 0 && isalpha((unsigned char)text[i - 1])) || (e < text.size() && isalpha((unsigned char)text[e]));
    std::string run = text.substr(i, e - i);
    // Runs longer than 18 digits are copied unchanged, because 18 nines is still below 2^64 and
    // std::stoull cannot overflow on them. A decimal such as "12.250" is split at the dot and each
    // side halved separately, giving "6.125". Odd values round down ("7" becomes "3", "1" becomes
    // "0"), and leading zeros are lost ("007" becomes "3").
    if (in_name || run.size() > 18) {
      out += run;
    } else {
      out += std::to_string(std::stoull(run) / 2);
    }
    i = e;
  }
  return out;
}

// Each byte becomes two lowercase hex digits, 32 bytes (64 characters) per line. A last partial
// line also gets its newline, and a size of 0 gives an empty string.
std::string hex_of(const char *data, int size) {
  std::string out;
  // Four bytes hold two hex digits plus snprintf's terminating NUL.
  char b[4];
  for (int i = 0; i < size; i++) {
    snprintf(b, sizeof b, "%02x", (unsigned char)data[i]);
    out += b;
    if (i % 32 == 31) out += '\n';
  }
  if (size % 32) out += '\n';
  return out;
}

// The element tobson writes (as hex and as JSON, for a reader of the
// capture) and what dump prints.
std::string capture(vorn_mycustom_counter &c, const char *step) {
  // The step name heads each section, so captures of several steps concatenated into one file stay
  // apart.
  std::string out = std::string("== ") + step + "\n-- tobson\n";
  vorn_bson_doc d;
  // A kind without tobson still produces a finished, empty document, so every capture has the same
  // three sections.
  if (c.tobson) c.tobson(&c, d.get());
  vorn_bson_finish(d.get());
  out += hex_of(vorn_bson_data(d.get()), vorn_bson_size(d.get()));
  bson_t doc;
  // The JSON section is written only when the bytes parse as a document. Canonical extended JSON
  // spells out $numberLong and $numberDouble, so a type change shows in the diff as well as in the
  // hex.
  if (bson_init_static(&doc, reinterpret_cast<const uint8_t *>(vorn_bson_data(d.get())), (size_t)vorn_bson_size(d.get()))) {
    char *json = bson_as_canonical_extended_json(&doc, nullptr);
    out += std::string("-- json\n") + (json ? json : "?") + "\n";
    bson_free(json);
  }
  out += "-- dump\n";
  // Stdout is flushed before capturing so that earlier buffered output does not land in the
  // capture. It is flushed again after dump so that everything dump printed is in the captured
  // text.
  fflush(stdout);
  testing::internal::CaptureStdout();
  if (c.dump) c.dump(&c);
  fflush(stdout);
  out += testing::internal::GetCapturedStdout();
  return out;
}

// Any set VORN_GOLDEN_WRITE, even an empty one, switches to writing, because only getenv's
// non-null result is tested.
void compare_or_write(const std::string &name, const std::string &got) {
  std::string path = std::string(VORN_TEST_DATA) + "/golden/" + name + ".txt";
  if (getenv("VORN_GOLDEN_WRITE")) {
    // In write mode the capture replaces the file and the test passes without comparing. Binary
    // mode keeps \r\n and other bytes exactly as produced.
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT_TRUE returns from this helper only. A missing capture fails the test, and the caller
  // goes on to its next kind.
  ASSERT_TRUE(in) << "no capture " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(want.str(), got) << name;
}

using Counter = ProbeCounter;

// A kind with a delta: the earlier sample primes, the later one is reported,
// then a failed sample follows.
template <typename R>
std::string run_sampled(const vorn_counter_ops &ops, const std::string &cfg,
                        const std::function<void(R &, bool earlier)> &fill) {
  // The counter is built from the kind's ops and its configuration line, and cur is the record the
  // kind's delta reads its sample from.
  Counter k(ops, cfg);
  vorn_mycustom_counter &c = k.c;
  R &cur = *static_cast<R *>(c.data);
  // The earlier, halved sample goes in with ok set, and delta's first call (third argument 0) only
  // primes, so every later figure is the capture minus its half.
  fill(cur, true);
  cur.ok = 1;
  c.delta(&c, 15, 0);
  fill(cur, false);
  cur.ok = 1;
  // The second call sees the full capture. Over 15 s every counter grew by about half its value,
  // which makes each rate non-zero.
  c.delta(&c, 15, 1);
  std::string out = capture(c, "sample");
  // With ok cleared, the third delta gives the report and dump of a failed sample.
  cur.ok = 0;
  c.delta(&c, 15, 2);
  out += capture(c, "failed");
  return out;
}

// A kind without a delta reports its sample.
template <typename R>
std::string run_level(const vorn_counter_ops &ops, const std::string &cfg, const std::function<void(R &)> &fill) {
  Counter k(ops, cfg);
  vorn_mycustom_counter &c = k.c;
  R &cur = *static_cast<R *>(c.data);
  fill(cur);
  cur.ok = 1;
  std::string out = capture(c, "sample");
  // No delta runs here, so the second capture shows tobson and dump reading a record whose ok was
  // cleared in place.
  cur.ok = 0;
  out += capture(c, "failed");
  return out;
}

std::string maybe_halved(const std::string &text, bool earlier) { return earlier ? halved(text) : text; }

template <typename R>
void each_row(const std::string &tsv, bool earlier, R &d, void (*parse)(const vorn_sql_row &, R &)) {
  // fixture() loads the file's text, which is halved for the earlier sample and handed to
  // SqlFixture as text (second argument true). Every row goes to the kind's parser, accumulating
  // into the same record.
  SqlFixture(maybe_halved(fixture(tsv), earlier), true).each([&](const vorn_sql_row &r) { parse(r, d); });
}

// The result is null when the text is not valid JSON, and the error detail is dropped. Callers
// assert on it and destroy the document themselves.
bson_t *json_doc(const std::string &text) {
  bson_error_t err;
  return bson_new_from_json(reinterpret_cast<const uint8_t *>(text.data()), (ssize_t)text.size(), &err);
}

class ReportGolden : public AgentTest {};

using redis_data = vorn_mycustom_data_redis;
using mysql_data = vorn_mycustom_data_mysql;
using mongo_data = vorn_mycustom_data_mongo;

}  // namespace

TEST_F(ReportGolden, TextProbes) {
  std::string info = fixture("redis7_info_reply.txt");
  auto redis = [&](const std::string &text) {
    return [text](redis_data &d, bool earlier) {
      redis_parse_info(maybe_halved(text, earlier), d);
      // Status is set by hand on both samples, after parsing, because the connection flag does not
      // come from the INFO text.
      d.status = 1;  // connected
    };
  };
  compare_or_write("redis", run_sampled<redis_data>(redis_ops, "cache mon:pw@127.0.0.1:6379\n", redis(info)));
  std::string replica = info;
  // The replica variant turns the master's role line into a slave with a live link and 77 bytes
  // left to sync. The 11 replaced characters are exactly "role:master", which the capture must
  // contain.
  replica.replace(replica.find("role:master"), 11, "role:slave\r\nmaster_link_status:up\r\nmaster_sync_left_bytes:77");
  // The "[cache]" host takes the container form of the configuration line.
  compare_or_write("redis_replica", run_sampled<redis_data>(redis_ops, "r2 mon:@[cache]:6380\n", redis(replica)));

  compare_or_write("memcache", run_sampled<vorn_mycustom_data_memcache>(
                                   memcache_ops, "127.0.0.1:11211",
                                   [](vorn_mycustom_data_memcache &d, bool earlier) {
                                     memcache_parse_stats(maybe_halved(fixture("memcached_stats_reply.txt"), earlier), d);
                                   }));
  compare_or_write("beanstalk", run_sampled<vorn_mycustom_data_beanstalk>(
                                    beanstalk_ops, "127.0.0.1:11300",
                                    [](vorn_mycustom_data_beanstalk &d, bool earlier) {
                                      beanstalk_parse_stats(maybe_halved(fixture("beanstalkd_stats_reply.txt"), earlier), d);
                                    }));
}

TEST_F(ReportGolden, WebProbes) {
  compare_or_write("apache", run_sampled<vorn_mycustom_data_apache>(
                                 apache_ops, " main mon:secret@127.0.0.1:80\n",
                                 [](vorn_mycustom_data_apache &d, bool earlier) {
                                   apache_parse_res(maybe_halved(fixture("apache_status_auto.txt"), earlier), d);
                                 }));
  compare_or_write("nginx", run_sampled<vorn_mycustom_data_nginx>(
                                nginx_ops, " main 127.0.0.1:80/basic_status localhost\n",
                                [](vorn_mycustom_data_nginx &d, bool earlier) {
                                  std::string page = fixture("nginx_stub_status.txt");
                                  // Skipping past the first blank line (4 bytes of "\r\n\r\n")
                                  // drops the HTTP headers, so only the status body is parsed and
                                  // halved.
                                  page = page.substr(page.find("\r\n\r\n") + 4);
                                  nginx_parse_res(maybe_halved(page, earlier), d);
                                }));
  compare_or_write("fpm", run_sampled<vorn_mycustom_data_fpm>(fpm_ops, "main 127.0.0.1:9000 /status\n",
                                                              [](vorn_mycustom_data_fpm &d, bool earlier) {
                                                                // The captured bytes are a FastCGI response; the
                                                                // reader reassembles its stdout stream, the status
                                                                // page that fpm_parse_res reads.
                                                                fcgi_response_reader r;
                                                                r.feed(fixture("fpm_status_tcp.bin"));
                                                                fpm_parse_res(maybe_halved(r.stdout_text(), earlier), d);
                                                              }));
}

TEST_F(ReportGolden, QueueProbes) {
  compare_or_write("rabbit", run_sampled<vorn_mycustom_data_rabbit>(
                                 rabbit_ops, " main monitor:secret@127.0.0.1:15672\n",
                                 [](vorn_mycustom_data_rabbit &d, bool earlier) {
                                   std::string nodes = maybe_halved(fixture("rabbit_nodes.json"), earlier);
                                   std::string queues = maybe_halved(fixture("rabbit_queues.json"), earlier);
                                   // Both replies are halved together, so the node and queue
                                   // figures of one sample come from the same moment.
                                   rabbit_parse_node_items(nodes, d);
                                   rabbit_parse_queues_items(queues, d);
                                 }));
  compare_or_write("elastic", run_sampled<vorn_mycustom_data_elastic>(
                                  elastic_ops, " main 127.0.0.1:9200 node-1\n",
                                  [](vorn_mycustom_data_elastic &d, bool earlier) {
                                    std::string node = maybe_halved(fixture("elastic_node_stats.json"), earlier);
                                    std::string health = maybe_halved(fixture("elastic_cluster_health.json"), earlier);
                                    elastic_parse_node_items(node, d);
                                    elastic_parse_cluster_health(health, d);
                                  }));
  compare_or_write("mongo", run_sampled<mongo_data>(mongo_ops, " main 127.0.0.1:27017\n", [](mongo_data &d, bool earlier) {
    bson_t *status = json_doc(maybe_halved(fixture("mongo_server_status_secondary.json"), earlier));
    bson_t *repl = json_doc(maybe_halved(fixture("mongo_repl_status_secondary.json"), earlier));
    // ASSERT_TRUE here returns from the lambda only, leaving the record as it was; the comparison
    // that follows then fails against the capture.
    ASSERT_TRUE(status && repl);
    mongo_read_repl_status(repl, d);
    mongo_read_server_status(status, d);
    bson_destroy(status);
    bson_destroy(repl);
  }));
}

TEST_F(ReportGolden, SqlProbes) {
  auto mysql = [](bool replica) {
    return [replica](mysql_data &d, bool earlier) {
      each_row("mariadb_global_status.tsv", earlier, d, mysql_parse_status_row);
      // The replica variant runs the same global status rows, then adds the slave status rows into
      // the same record.
      if (replica) each_row("mariadb_slave_status.tsv", earlier, d, mysql_parse_replica_row);
    };
  };
  compare_or_write("mysql", run_sampled<mysql_data>(mysql_ops, "db1 mon:pw@127.0.0.1:3306\n", mysql(false)));
  compare_or_write("mysql_replica", run_sampled<mysql_data>(mysql_ops, "db2 mon:pw@127.0.0.1:3307\n", mysql(true)));
  compare_or_write("postgre", run_sampled<vorn_mycustom_data_postgre>(
                                  postgre_ops, "main mon:pw@127.0.0.1:5432\n",
                                  [](vorn_mycustom_data_postgre &d, bool earlier) {
                                    each_row("pg15_bgwriter.tsv", earlier, d, postgre_parse_checkpoints_row);
                                    each_row("pg15_xact.tsv", earlier, d, postgre_parse_xact_row);
                                    each_row("pg15_states.tsv", earlier, d, postgre_parse_state_row);
                                    each_row("pg15_waiting.tsv", earlier, d, postgre_parse_waiting_row);
                                    each_row("pg15_slow.tsv", earlier, d, postgre_parse_slow_row);
                                  }));
  compare_or_write("sphinx", run_sampled<vorn_mycustom_data_sphinx>(
                                 sphinx_ops, "search x:@127.0.0.1:9306\n",
                                 [](vorn_mycustom_data_sphinx &d, bool earlier) {
                                   SqlFixture(maybe_halved(fixture("sphinx_status.tsv"), earlier), true)
                                       .each([&](const vorn_sql_row &r) { sphinx_parse_status_row(r, d); });
                                 }));
}

TEST_F(ReportGolden, BuiltInCounters) {
  // The disk counter divides by the CPU counter's delta of the same cycle.
  stats.ncore_counters = 7;
  // A separate CPU counter is copied into the core slot, so the disk counter finds a CPU delta
  // there.
  Counter cpu(cpu_ops, "");
  stats.core_counters[VORN_CORE_CPU] = cpu.c;
  auto cpu_fill = [](vorn_mycustom_data_cpu &d, bool earlier) {
    std::string stat = maybe_halved(fixture("proc_stat.txt"), earlier);
    d.ncpus = cpu_count_cpus(stat);
    cpu_parse_stat(stat, d);
    d.lavg = 0.25f;
  };
  // The CPU golden is taken from its own counter inside run_sampled, which leaves the installed
  // slot untouched.
  compare_or_write("cpu", run_sampled<vorn_mycustom_data_cpu>(cpu_ops, "", cpu_fill));
  {
    // The installed copy is driven through the same halved-then-captured pair, so by the time disk
    // computes, the slot holds a CPU delta over the same cycle.
    vorn_mycustom_counter &c = stats.core_counters[VORN_CORE_CPU];
    auto &cur = *static_cast<vorn_mycustom_data_cpu *>(c.data);
    cpu_fill(cur, true);
    cur.ok = 1;
    c.delta(&c, 15, 0);
    cpu_fill(cur, false);
    cur.ok = 1;
    c.delta(&c, 15, 1);
  }
  compare_or_write("mem", run_sampled<vorn_mycustom_data_mem>(mem_ops, "", [](vorn_mycustom_data_mem &d, bool earlier) {
    mem_parse_meminfo(maybe_halved(fixture("proc_meminfo.txt"), earlier), false, d);
    mem_parse_vmstat(maybe_halved(fixture("proc_vmstat.txt"), earlier), d);
  }));
  compare_or_write("disk", run_sampled<vorn_mycustom_data_disk>(disk_ops, "", [](vorn_mycustom_data_disk &d, bool earlier) {
    d.ndevs = 0;
    // The record's device list is rebuilt from zero with the three names before the diskstats text
    // is parsed.
    for (const char *dev : {"vda", "sda", "nvme0n1"}) disk_add_device(d, dev);
    disk_parse_diskstats(maybe_halved(fixture("proc_diskstats.txt"), earlier), d);
  }));
  compare_or_write("net", run_sampled<vorn_mycustom_data_net>(net_ops, "", [](vorn_mycustom_data_net &d, bool earlier) {
    d.ok = 1;  // an interface is ok once the counter has read the file before
    net_parse_dev(maybe_halved(fixture("proc_net_dev.txt"), earlier), d);
  }));
  // The slot is emptied again once the delta-based kinds are done.
  stats.core_counters[VORN_CORE_CPU] = {};

  compare_or_write("socket", run_level<vorn_mycustom_data_socket>(socket_ops, "", [](vorn_mycustom_data_socket &d) {
    socket_parse_sockstat(fixture("proc_net_sockstat.txt"), d);
  }));
  compare_or_write("os", run_level<vorn_mycustom_data_os>(os_ops, "", [](vorn_mycustom_data_os &d) {
    vorn_copy(d.os_bit.text, "64");
    vorn_copy(d.os_name.text, "Debian");
    vorn_copy(d.os_version.text, "12");
    d.open_files = 1312;
    d.vorn_memory_used = 2900;
    // Three days and 17 seconds, 259217 s, so days, hours and seconds all show in the report.
    d.uptime_sec = 86400 * 3 + 17;
    d.vorn_uptime_sec = 3600;
  }));
  compare_or_write("mount", run_level<vorn_mycustom_data_mount>(mount_ops, "", [](vorn_mycustom_data_mount &d) {
    struct entry {
      const char *path;
      int ok;
      uint64_t free, total;
      double inodes, space;
    } entries[] = {{"/", 1, 41234567, 98765432, 0.875, 0.4175},
                   {"/srv/data", 1, 1000, 4000, 0.5, 0.25},
                   {"/dev/shm", 1, 10, 20, 1, 1},  // excluded by default
                   {"/mnt/gone", 0, 0, 0, 0, 0}};
    d.nmnts = 0;
    for (const entry &e : entries) {
      mibmount &m = d.mibmount_list[d.nmnts];
      // Each slot is reset first, so nothing from an earlier fill stays behind.
      m = {};
      m.ok = e.ok;
      m.index = d.nmnts++;
      vorn_copy(m.name, e.path);
      m.free = e.free;
      m.total = e.total;
      m.inodes_usage = e.inodes;
      m.space_usage = e.space;
    }
  }));
}

TEST_F(ReportGolden, CustomCounters) {
  std::string out;
  for (const char *cfg : {"_web load uid=0 gid=0 interval=2 alert=>10 uptime",
                          "general server_status uid=0 gid=0 interval=1 type=11001 check"}) {
    Counter k(custom_ops, cfg);
    vorn_mycustom_counter &c = k.c;
    // The figures go into the delta record, not the sample record: no delta runs here, so whatever
    // the test writes is what tobson and dump read.
    auto &d = *static_cast<vorn_mycustom_data_custom *>(c.data_delta);
    d.ok = 1;
    d.updated = 1;
    d.mustBeUpdated = 1;
    d.value = 12.5;
    d.errors = 2;
    d.agent_alerts_count = 2;
    vorn_copy(d.agent_alerts[0].text, "disk almost full");
    vorn_copy(d.agent_alerts[1].text, "load high");
    out += capture(c, cfg);
  }
  compare_or_write("custom", out);
}

// Every figure a kind's table names is emptied before a sample (settings,
// such as the address, stay): a figure the next reply lacks reads 0. A
// computed figure names the member it is made from (.clears); one made by
// the delta from two samples (MySQL's "restarted") has none.
TEST_F(ReportGolden, EveryFigureIsEmptiedBeforeASample) {
  // Every registered kind is walked through the registry's linked list.
  for (const vorn_kind_entry *e = vorn_kinds(); e; e = e->next) {
    const vorn_kind &k = *e->kind;
    const vorn_field_table *t = k.fields;
    // Kinds without a table, core kinds, list elements and tables with no record size are skipped.
    if (!t || k.group == vorn_group::core || t->element == vorn_element::list || !t->record_size) continue;
    SCOPED_TRACE(k.name);
    // The record starts filled with 0x5a, so any byte the clear leaves alone reads back as
    // non-zero.
    std::vector<unsigned char> record(t->record_size, 0x5a);
    vorn_fields_clear(*t, record.data());
    for (const vorn_field &f : t->fields) {
      // Only figures with both a getter and a clear member are checked. Settings and delta-made
      // figures have no clear member and keep the 0x5a pattern.
      if (!f.get || !f.clear) continue;
      vorn_value v = f.get(record.data());
      // All four views of the value must read 0. The failure names the key, or the dump label when
      // the figure has no key.
      EXPECT_TRUE(v.u == 0 && v.i == 0 && v.d == 0 && v.n == 0) << (f.key ? f.key : f.dump);
    }
  }
}
