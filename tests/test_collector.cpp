// The collector's pure parts: packet verdicts, the report decoder, the
// exposition and the agent table. Reports are a real one captured from the
// agent (tests/data) or built here with libbson, an independent writer.

#include <bson/bson.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "collector_core.h"
#include "collector_metrics.h"
#include "collector_net.h"
#include "collector_report.h"
#include "collector_store.h"
#include "test_util.h"
#include "vorn_sign.h"

using namespace vorn_collector;

namespace {

// Copies b->len bytes from the start of the document, so the string holds the whole BSON document,
// its length prefix and trailing zero included; the bson_t stays the caller's to destroy.
std::string bytes_of(const bson_t *b) { return std::string((const char *)bson_get_data(b), b->len); }

// The packet the agent itself sends for doc, signed with secret.
std::string agent_signed(const std::string &doc, const char *secret) {
  // sign() takes its secret from the global config, so it is set just for this call; zeroing first
  // means the secret, copied without its terminator, is followed by zeros whatever a longer
  // earlier secret left there.
  memset(config.secret, 0, sizeof config.secret);
  memcpy(config.secret, secret, strlen(secret));
  uint8_t *out = nullptr;
  uint32_t len = 0;
  // The signed packet comes back in a buffer that this function copies into a string and frees,
  // together with its length.
  EXPECT_EQ(sign((const uint8_t *)doc.data(), (int)doc.size(), &out, &len), 0);
  std::string packet((const char *)out, len);
  free(out);
  // Wiped again so no later test runs with this secret still in config.
  memset(config.secret, 0, sizeof config.secret);
  return packet;
}

// Lets cases hold packets as strings; the verdict depends only on the bytes and the secret book.
packet_check check(const std::string &packet, const secret_book &book) {
  return check_packet((const uint8_t *)packet.data(), packet.size(), book);
}

// The status is checked against want, but the snapshot is returned either way; refusal tests
// ignore it, the others go on to use it.
report_snapshot decoded(const std::string &doc, decode_status want = decode_status::ok) {
  report_snapshot s;
  EXPECT_EQ(decode_report((const uint8_t *)doc.data(), doc.size(), metric_catalog::builtin(), s), want);
  return s;
}

// Agents are taken by value so each can be moved into the shared pointer the renderer wants; the
// counters start fresh, and now is the time against which each agent's received time is judged.
std::string exposition(std::vector<report_snapshot> agents, double now) {
  std::vector<snapshot_ptr> ptrs;
  for (report_snapshot &a : agents) ptrs.push_back(std::make_shared<report_snapshot>(std::move(a)));
  collector_counters counters;
  std::string out;
  render_exposition(out, ptrs, metric_catalog::builtin(), counters, now);
  return out;
}

// The samples of an exposition by series ("name{labels}").
std::map<std::string, double> series(const std::string &text) {
  // Keeps sample lines only, keyed by everything before the last space, so label values with
  // spaces stay in the key; a series written twice keeps its last value.
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // For example, the line vorn_mem_free_bytes{id="42"} 1024 gives the key
    // vorn_mem_free_bytes{id="42"} and the value 1024.
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
  }
  return out;
}

// promtool (Prometheus's own linter) on an exposition: its complaints, or "".
std::string promtool_lint(const std::string &text) {
  // The text goes through a file and promtool's output into another; a nonzero status with nothing
  // said still returns a non-empty string, so the test fails either way.
  TempDir dir;
  std::string in = dir.write("metrics.txt", text);
  std::string cmd = "/usr/bin/promtool check metrics < " + in + " > " + dir.file("out.txt") + " 2>&1";
  int rc = system(cmd.c_str());
  std::ifstream f(dir.file("out.txt"));
  std::string said((std::istreambuf_iterator<char>(f)), {});
  return rc == 0 ? "" : said.empty() ? "promtool failed" : said;
}

// A figure of a report, read with libbson; the keys of the path are
// separated by '|' (mount points and addresses have dots and slashes).
double figure(const std::string &doc, std::string path) {
  // Wraps the bytes without copying, then walks one level per key: "mounts|/|free" finds mounts,
  // recurses into it, finds "/", recurses, and reads free.
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, (const uint8_t *)doc.data(), doc.size()) || !bson_iter_init(&it, &b)) return NAN;
  for (size_t from = 0;;) {
    size_t bar = path.find('|', from);
    // On the last key bar is npos, and the count bar - from is larger than what is left, so substr
    // takes the rest of the path.
    std::string key = path.substr(from, bar - from);
    // A missing key records a failure and returns NAN, which also makes the caller's comparison
    // fail.
    if (!bson_iter_find(&it, key.c_str())) {
      ADD_FAILURE() << "no " << path;
      return NAN;
    }
    // bson_iter_as_double converts integer elements as well, so int32 and int64 figures read as
    // doubles.
    if (bar == std::string::npos) return bson_iter_as_double(&it);
    bson_iter_t child;
    bson_iter_recurse(&it, &child);
    it = child;
    from = bar + 1;
  }
}

// A report of an agent with a numeric id and a few figures, built with
// libbson; `extra` adds what a case needs.
template <typename F>
std::string small_report(int id, int interval, F extra) {
  // Every such report has the same name and a mem section with ok and used, which later tests see
  // as the server="db-1" label beside id.
  bson_t *b = bson_new();
  BSON_APPEND_INT32(b, "id", id);
  BSON_APPEND_UTF8(b, "name", "db-1");
  BSON_APPEND_INT32(b, "interval", interval);
  bson_t mem;
  BSON_APPEND_DOCUMENT_BEGIN(b, "mem", &mem);
  BSON_APPEND_INT64(&mem, "ok", 1);
  BSON_APPEND_INT64(&mem, "used", 1000);
  bson_append_document_end(b, &mem);
  // extra appends after mem and before the bytes are taken, so what it adds is inside the copied
  // document.
  extra(b);
  std::string out = bytes_of(b);
  bson_destroy(b);
  return out;
}
std::string small_report(int id, int interval = 15) {
  return small_report(id, interval, [](bson_t *) {});
}

// ---------------------------------------------------------------------------

TEST(CollectorDecode, CapturedReportBecomesConventionalFamiliesInBaseUnits) {
  // The captured report has interval 1; received 1000 and now 1000.5 keep the agent inside its
  // interval, so it is not left out as silent.
  std::string doc = fixture("report_id42_redis_memcache_custom.bson");
  report_snapshot s = decoded(doc);
  EXPECT_EQ(s.key, "id:42");
  EXPECT_EQ(s.interval, 1u);
  s.received = 1000;
  std::string text = exposition({s}, 1000.5);
  std::map<std::string, double> got = series(text);

  // Each series against the figure libbson reads from the same report,
  // converted to the family's unit.
  struct Case {
    const char *series;
    const char *path;
    // What one unit of the report's figure is worth in the family's base unit.
    double factor;
  };
  const Case cases[] = {
      {"vorn_mem_free_bytes{id=\"42\"}", "mem|free", 1024},                           // KiB
      {"vorn_cpu_user_ratio{id=\"42\"}", "cpu|user", 0.01},                           // percent
      {"vorn_mount_free_bytes{id=\"42\",mountpoint=\"/\"}", "mounts|/|free", 1 << 20},  // MiB
      {"vorn_mount_free_space_ratio{id=\"42\",mountpoint=\"/\"}", "mounts|/|space_perc", 1},
      {"vorn_net_received_bytes_per_second{id=\"42\",interface=\"lo\"}", "net|lo|rbytes", 1.0 / 8},  // bits
      {"vorn_disk_reads_per_second{id=\"42\",device=\"vda\"}", "disks|vda|rbytes", 1},  // operations
      {"vorn_disk_written_bytes_per_second{id=\"42\",device=\"vda\"}", "disks|vda|swrite", 512},  // sectors
      {"vorn_disk_io_time_ratio{id=\"42\",device=\"vda\"}", "disks|vda|tticks", 0.001},  // ms per s
      {"vorn_os_agent_resident_memory_bytes{id=\"42\"}", "vorn_memory_used", 1024},
      {"vorn_redis_commands_processed_per_second{id=\"42\",service=\"redis\",service_id=\"cache\"}",
       "redises|cache|total_commands_processed", 1.0 / 60},  // per minute
      {"vorn_redis_memory_used_bytes{id=\"42\",service=\"redis\",service_id=\"cache\"}", "redises|cache|memused", 1},
      {"vorn_memcache_written_bytes_per_second{id=\"42\",service=\"memcached\",service_id=\"127.0.0.1:11299\"}",
       "memcaches|127.0.0.1:11299|write", 1.0 / 60},
      {"vorn_custom_value{id=\"42\",report=\"general\",name=\"queue_depth\"}", "custom|general_queue_depth|value", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.series);
    // ASSERT ends the case at the first missing series, printing the whole exposition.
    ASSERT_EQ(got.count(c.series), 1u) << text;
    // The tolerance is relative to the rendered value, so a value of 0 must match exactly.
    EXPECT_NEAR(got[c.series], figure(doc, c.path) * c.factor, 1e-9 * std::fabs(got[c.series]));
  }
  // Texts become labels of info families; the agent's header is not a figure.
  EXPECT_EQ(got.count("vorn_os_info{id=\"42\",os_bit=\"x86_64\",os_name=\"Debian\",os_version=\"12\"}"), 1u) << text;
  EXPECT_EQ(got.count("vorn_agent_info{id=\"42\",version=\"0.6.17\"}"), 1u);
  // The timestamp family is the snapshot's received time, 1000 here, not a figure of the report.
  EXPECT_EQ(got["vorn_agent_last_report_timestamp_seconds{id=\"42\"}"], 1000);
  EXPECT_EQ(promtool_lint(text), "");
}

TEST(CollectorNames, FromTheAgentsFieldTablesInBaseUnits) {
  const metric_catalog &c = metric_catalog::builtin();
  struct Case {
    const char *section, *key, *family;
    // For example net rbytes: 1 becomes 0.125, one bit as bytes.
    double one;  // what a figure of 1 becomes
    const char *label;
  };
  const Case cases[] = {
      {"mem", "free", "vorn_mem_free_bytes", 1024, ""},                       // KiB
      {"mounts", "free", "vorn_mount_free_bytes", 1 << 20, ""},               // MiB
      {"cpu", "user", "vorn_cpu_user_ratio", 0.01, ""},                       // percent
      {"net", "rbytes", "vorn_net_received_bytes_per_second", 0.125, ""},     // bits per second
      {"disks", "sread", "vorn_disk_read_bytes_per_second", 512, ""},         // sectors per second
      {"disks", "rticks", "vorn_disk_read_time_ratio", 0.001, ""},            // ms per second
      {"disks", "avio", "vorn_disk_operation_time_seconds", 0.001, ""},       // ms
      {"mem", "swapin", "vorn_mem_swapped_in_pages_per_second", 1, ""},
      {"redises", "total_commands_processed", "vorn_redis_commands_processed_per_second", 1.0 / 60, ""},  // per minute
      {"", "os_name", "vorn_os_info", 1, "os_name"},
      {"", "interval", "vorn_agent_interval_seconds", 1, ""},  // the report's own header
      {"memcaches", "get", "vorn_memcache_gets_per_second", 1.0 / 60, ""},
      {"Postgre", "buf_alloc", "vorn_postgresql_buffers_alloc_total", 1, ""},  // a running total: a counter
      {"Rabbit", "disk_free", "vorn_rabbit_disk_free_bytes", 1e9, ""},        // GB
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.family);
    const metric_def *m = c.metric_for(k.section, k.key);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(c.families()[m->family].name, k.family);
    // A figure is scaled as value * multiply / divide, so with 1 the product is the unit factor
    // itself.
    EXPECT_DOUBLE_EQ(1 * m->multiply / m->divide, k.one);
    EXPECT_EQ(m->label, k.label);
  }
  EXPECT_EQ(c.metric_for("mem", "ok"), nullptr);  // an element's own flag is no figure
  EXPECT_EQ(c.section_for("disks")->label, "device");
  // Every family name must use only lowercase letters, digits and underscores, begin with vorn_
  // and carry help text.
  for (const family &f : c.families()) {
    EXPECT_TRUE(std::all_of(f.name.begin(), f.name.end(), [](char ch) { return islower(ch) || isdigit(ch) || ch == '_'; }))
        << f.name;
    EXPECT_TRUE(f.name.starts_with("vorn_")) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
  }
}

TEST(CollectorDecode, UuidAgentsAreLabelledByServerAndProjectAndTheirSecretNeverShows) {
  bson_t *b = bson_new();
  BSON_APPEND_UTF8(b, "uuid", "00000001-0002-0003-0004-000000000005");
  BSON_APPEND_UTF8(b, "server_name", "web \"one\"");
  BSON_APPEND_UTF8(b, "project_name", "shop");
  BSON_APPEND_UTF8(b, "project_secret", "Pr0jSecr3t");
  BSON_APPEND_INT32(b, "interval", 15);
  BSON_APPEND_INT64(b, "open_files", 12);
  std::string doc = bytes_of(b);
  bson_destroy(b);
  report_snapshot s = decoded(doc);
  // An agent without a numeric id is keyed by its uuid, prefixed "uuid:".
  EXPECT_EQ(s.key, "uuid:00000001-0002-0003-0004-000000000005");
  // The quotes in the server name are escaped with backslashes as exposition label values require.
  EXPECT_EQ(s.agent_labels, "uuid=\"00000001-0002-0003-0004-000000000005\",server=\"web \\\"one\\\"\",project=\"shop\"");
  s.received = 10;
  std::string text = exposition({s}, 11);
  // The sample must appear with exactly these labels and the integer text 12 at the end of the
  // line.
  EXPECT_NE(text.find("vorn_os_open_files{" + s.agent_labels + "} 12\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Pr0jSecr3t"), std::string::npos);
}

TEST(CollectorDecode, PacketVerdictsBySecretAndFraming) {
  std::string doc = fixture("report_id42_redis_memcache_custom.bson");
  bson_t *u = bson_new();
  BSON_APPEND_UTF8(u, "uuid", "00000001-0002-0003-0004-000000000005");
  BSON_APPEND_UTF8(u, "project_name", "shop");
  // This report has a uuid and a project name, so a per-project secret applies to it; the captured
  // report with id 42 has no project.
  std::string shop = bytes_of(u);
  bson_destroy(u);

  secret_book none, one, per_project, other_project;
  one.set_default("s3cret");
  per_project.set_project("shop", "Sh0p");
  per_project.set_default("s3cret");
  other_project.set_project("bank", "B4nk");
  // One byte over the limit, so the verdict turns on size alone.
  std::string big(max_packet_bytes + 1, 'x');
  std::string lying = doc;
  // The check must compare the declared length with the packet's size rather than trust it.
  lying[0] = (char)0xff;  // a length beyond the packet

  struct Case {
    const char *name;
    std::string packet;
    const secret_book &book;
    verdict want;
  };
  // The cut-short signature case keeps the whole document and 39 bytes after it.
  const Case cases[] = {
      {"signed, right secret", agent_signed(doc, "s3cret"), one, verdict::ok},
      {"signed, wrong secret", agent_signed(doc, "another"), one, verdict::bad},
      {"unsigned, secret here", doc, one, verdict::missing},
      {"unsigned, no secret anywhere", doc, none, verdict::none},
      {"signed, no secret here", agent_signed(doc, "s3cret"), none, verdict::unchecked},
      {"project's own secret", agent_signed(shop, "Sh0p"), per_project, verdict::ok},
      {"project's secret wins over the default", agent_signed(shop, "s3cret"), per_project, verdict::bad},
      {"no id report falls back to the default", agent_signed(doc, "s3cret"), per_project, verdict::ok},
      {"unknown project", agent_signed(shop, "Sh0p"), other_project, verdict::unchecked},
      {"signature cut short", agent_signed(doc, "s3cret").substr(0, doc.size() + 39), one, verdict::malformed},
      {"document cut short", doc.substr(0, doc.size() - 1), none, verdict::malformed},
      {"four bytes", doc.substr(0, 4), none, verdict::malformed},
      {"empty", "", none, verdict::malformed},
      {"bytes after the document", doc + "0123456789", one, verdict::malformed},
      {"length beyond the packet", lying, none, verdict::malformed},
      {"over 64 KiB", big, one, verdict::too_large},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(verdict_name(check(c.packet, c.book).v), verdict_name(c.want));
  }
  // dropped_for maps a verdict to the counter it is dropped under; ok is never dropped.
  drop_reason r;
  EXPECT_FALSE(dropped_for(verdict::ok, r));
  EXPECT_TRUE(dropped_for(verdict::missing, r) && r == drop_reason::bad_signature);
  EXPECT_TRUE(dropped_for(verdict::unchecked, r) && r == drop_reason::unknown_project);
  EXPECT_TRUE(dropped_for(verdict::malformed, r) && r == drop_reason::not_decodable);
}

TEST(CollectorDecode, HostileDocumentsAreRefusedWhole) {
  auto nested = [](int depth) {
    // Holds one bson_t per level, so depth must not exceed 40, including max_report_depth + 3.
    bson_t *levels[40];
    levels[0] = bson_new();
    BSON_APPEND_INT32(levels[0], "id", 3);
    for (int i = 1; i < depth; i++) {
      levels[i] = bson_new();
      BSON_APPEND_INT32(levels[i], "x", i);
    }
    // Built from the innermost level out: each level is appended under "mem" of its parent as a
    // copy, so the child can be destroyed at once.
    for (int i = depth - 1; i > 0; i--) {
      BSON_APPEND_DOCUMENT(levels[i - 1], "mem", levels[i]);
      bson_destroy(levels[i]);
    }
    std::string out = bytes_of(levels[0]);
    bson_destroy(levels[0]);
    return out;
  };
  std::string plain = small_report(3);
  std::string bad_type = plain;
  // Byte 4 is the first after the int32 length prefix, so it is the type of the first element, id.
  bad_type[4] = 0x0B;  // the first element becomes a regular expression
  std::string bad_string = small_report(3);
  // A BSON string is preceded by its int32 length; the four bytes before the text are that length,
  // and only its low byte is overwritten.
  bad_string[bad_string.find("db-1") - 4] = 100;  // "name" says 100 bytes
  bson_t *b = bson_new();
  BSON_APPEND_UTF8(b, "uuid", "\xff\xfe-not-text");
  std::string bad_uuid = bytes_of(b);
  bson_destroy(b);
  b = bson_new();
  BSON_APPEND_INT32(b, "interval", 15);
  std::string nobody = bytes_of(b);
  bson_destroy(b);

  // Both must decode; the allowed depth lies between these nestings and the one refused below.
  decoded(plain);
  decoded(nested(max_report_depth + 1));
  const std::pair<const char *, std::string> refused[] = {
      {"nested too deep", nested(max_report_depth + 3)},
      {"unknown element type", bad_type},
      {"string longer than its document", bad_string},
      {"identity not UTF-8", bad_uuid},
      {"no identity", nobody},
  };
  for (const auto &[name, doc] : refused) {
    SCOPED_TRACE(name);
    // Each refused document yields not_decodable as a whole, never a partial snapshot.
    decoded(doc, decode_status::not_decodable);
  }
}

TEST(CollectorDecode, ElementNamesStayReadableAndEachSeriesIsOne) {
  std::string doc = small_report(5, 15, [](bson_t *b) {
    bson_t mounts, m;
    BSON_APPEND_DOCUMENT_BEGIN(b, "mounts", &mounts);
    // A mount point that is not UTF-8, with a quote, a backslash and a newline.
    bson_append_document_begin(&mounts, "/mnt/\xff\"q\\\n", -1, &m);
    BSON_APPEND_INT64(&m, "free", 2);
    bson_append_document_end(&mounts, &m);
    for (int free : {3, 4}) {  // the same mount twice: the first wins
      BSON_APPEND_DOCUMENT_BEGIN(&mounts, "/srv", &m);
      BSON_APPEND_INT64(&m, "free", free);
      bson_append_document_end(&mounts, &m);
    }
    BSON_APPEND_DOCUMENT_BEGIN(&mounts, "/gone", &m);  // a failed query
    BSON_APPEND_INT64(&m, "ok", 0);
    BSON_APPEND_INT64(&m, "free", 0);
    bson_append_document_end(&mounts, &m);
    bson_append_document_end(b, &mounts);
    BSON_APPEND_DOUBLE(b, "lavg", NAN);  // not a measurement
  });
  report_snapshot s = decoded(doc);
  s.received = 100;
  std::string text = exposition({s}, 100);
  std::map<std::string, double> got = series(text);
  // The 0xff byte appears as the text \xff, the quote, backslash and newline as escapes, and 2 MiB
  // is 2 << 20 bytes.
  EXPECT_EQ(got["vorn_mount_free_bytes{id=\"5\",server=\"db-1\",mountpoint=\"/mnt/\\\\xff\\\"q\\\\\\n\"}"], 2 << 20)
      << text;
  // 3 << 20: the first /srv entry (free 3) is kept and the second ignored.
  EXPECT_EQ(got["vorn_mount_free_bytes{id=\"5\",server=\"db-1\",mountpoint=\"/srv\"}"], 3 << 20);
  // The entry whose ok is 0 leaves no series at all, not even its free figure of 0.
  EXPECT_EQ(text.find("/gone"), std::string::npos);
  EXPECT_EQ(text.find("vorn_cpu_lavg"), std::string::npos);
  EXPECT_EQ(promtool_lint(text), "");
}

// ---------------------------------------------------------------------------

TEST(CollectorExposition, SilentAgentsLeaveAndEachFamilyIsWrittenOnceWhole) {
  std::vector<report_snapshot> agents;
  // Inserted out of order (2, 1, 3) to show the exposition sorts agents.
  for (int id : {2, 1, 3}) {
    report_snapshot s = decoded(small_report(id, id == 3 ? 1 : 15, [](bson_t *b) {
      bson_t cpu;
      BSON_APPEND_DOCUMENT_BEGIN(b, "cpu", &cpu);
      BSON_APPEND_INT64(&cpu, "user", 7);
      bson_append_document_end(b, &cpu);
    }));
    s.received = 1000;
    agents.push_back(std::move(s));
  }
  // At 1004 agent 3 (interval 1) has been silent for four intervals.
  std::string text = exposition(agents, 1004);
  std::map<std::string, double> got = series(text);
  // 7 percent times 0.01 must come out as 0.07 exactly, not merely near it.
  EXPECT_EQ(got["vorn_cpu_user_ratio{id=\"1\",server=\"db-1\"}"], 0.07);  // 7 %, exactly
  EXPECT_EQ(got.count("vorn_cpu_user_ratio{id=\"2\",server=\"db-1\"}"), 1u);
  EXPECT_EQ(text.find("id=\"3\""), std::string::npos) << text;
  // Silent agents are still counted among the agents, while their own series are left out.
  EXPECT_EQ(got["vorn_collector_agents"], 3);
  EXPECT_EQ(got["vorn_collector_agents_silent"], 1);
  // Families are contiguous, each with one HELP and one TYPE before its
  // samples, agents in the order of their identity.
  std::istringstream in(text);
  std::vector<std::string> order;
  // Each sample line must begin with the family named by the latest HELP line; the set below
  // catches a family whose HELP appears twice, so a family is written in one piece.
  for (std::string line; std::getline(in, line);) {
    // The family name lies between "# HELP " and the next space.
    if (line.starts_with("# HELP ")) order.push_back(line.substr(7, line.find(' ', 7) - 7));
    if (line[0] != '#') {
      EXPECT_TRUE(line.starts_with(order.back())) << line;
    }
  }
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), order.size());
  // Agent 1 comes before agent 2 although 2 was inserted first.
  EXPECT_LT(text.find("{id=\"1\""), text.find("{id=\"2\""));
  EXPECT_EQ(promtool_lint(text), "");
}

TEST(CollectorExposition, GzipReadsBackWithZlib) {
  std::string body(200000, 'a');
  // Mostly one letter with every seventh byte varied, so the body compresses well but is not a
  // single run.
  for (size_t i = 0; i < body.size(); i += 7) body[i] = (char)('a' + i % 26);
  std::string packed;
  ASSERT_TRUE(gzip(body, packed));
  EXPECT_LT(packed.size(), body.size() / 4);
  // One byte larger than the body, so inflate has room to produce more than was packed, which the
  // comparison would then show.
  std::string back(body.size() + 1, '\0');
  z_stream z{};
  // A windowBits of 15 + 16 makes zlib expect a gzip header and trailer rather than a zlib stream.
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = (Bytef *)packed.data();
  z.avail_in = (uInt)packed.size();
  z.next_out = (Bytef *)back.data();
  z.avail_out = (uInt)back.size();
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  back.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(back, body);
}

// ---------------------------------------------------------------------------

TEST(CollectorStore, LatestReportPerAgentUpToTheCapThenForgottenWhenGone) {
  // Holds at most two agents.
  agent_store store(2);
  auto snap = [](int id, double at) {
    auto s = std::make_shared<report_snapshot>(decoded(small_report(id)));
    s->received = at;
    return s;
  };
  EXPECT_TRUE(store.put(snap(1, 100)));
  EXPECT_TRUE(store.put(snap(1, 115)));
  EXPECT_TRUE(store.put(snap(2, 100)));
  EXPECT_FALSE(store.put(snap(3, 100)));  // a third agent is over the cap
  EXPECT_TRUE(store.put(snap(2, 116)));   // known agents still update
  ASSERT_EQ(store.size(), 2u);
  // Each agent's entry is its latest report: received at 115 and 116.
  for (const snapshot_ptr &s : store.all()) EXPECT_GT(s->received, 110) << s->key;
  // Forgotten once silent for an hour and three intervals.
  EXPECT_EQ(store.forget_silent(115 + 3599, 3600), 0u);
  EXPECT_EQ(store.forget_silent(116 + 3601, 3600), 2u);
  EXPECT_EQ(store.size(), 0u);
  // Forgetting frees the cap, so a new agent is taken again.
  EXPECT_TRUE(store.put(snap(3, 5000)));
}

TEST(CollectorStore, PacketsAreCountedByWhatBecameOfThem) {
  secret_book book;
  book.set_default("s3cret");
  collector c(book, metric_catalog::builtin(), {.max_agents = 1});
  sockaddr_in from{};
  // Every packet comes from the same zero address over "udp".
  auto send = [&](const std::string &p) { c.handle_packet((const uint8_t *)p.data(), p.size(), from, "udp"); };
  send(agent_signed(small_report(1), "s3cret"));
  send(agent_signed(small_report(2), "s3cret"));  // over the cap of one agent
  send(agent_signed(small_report(1), "wrong"));
  send(small_report(1));
  send("garbage");
  c.handle_too_large(from, "tcp", 70000);
  const collector_counters &n = c.counters();
  // All six inputs are counted as received, the oversized one reported through handle_too_large
  // included.
  EXPECT_EQ(n.received.load(), 6u);
  EXPECT_EQ(n.accepted.load(), 1u);
  EXPECT_EQ(n.dropped[(int)drop_reason::too_many_agents].load(), 1u);
  // Both the wrongly signed and the unsigned report are dropped as bad signatures.
  EXPECT_EQ(n.dropped[(int)drop_reason::bad_signature].load(), 2u);
  EXPECT_EQ(n.dropped[(int)drop_reason::not_decodable].load(), 1u);
  EXPECT_EQ(n.dropped[(int)drop_reason::too_large].load(), 1u);
  std::string page = c.status_page(unix_now());
  // The status page lists the one accepted agent by key and name.
  EXPECT_NE(page.find("<td>id:1</td><td>db-1</td>"), std::string::npos) << page;
}

TEST(CollectorStore, FloodingSourcesAreMutedForAWhileAndOnlyThey) {
  flood_guard g;
  const uint32_t flood = 0x0200007f, agent = 0x0100007f;  // 127.0.0.2, 127.0.0.1
  // bad_per_second bad packets within one second, 1 ms apart, reach the threshold without passing
  // it.
  for (uint32_t i = 0; i < flood_guard::bad_per_second; i++) g.saw_bad(flood, 10.0 + i * 0.001);
  EXPECT_FALSE(g.muted(flood, 10.5));  // at the threshold
  g.saw_bad(flood, 10.5);
  EXPECT_TRUE(g.muted(flood, 10.5));
  // Muting is per source address; the other address is still heard.
  EXPECT_FALSE(g.muted(agent, 10.5));
  EXPECT_TRUE(g.muted(flood, 10.5 + flood_guard::mute_seconds - 0.01));
  // The mute ends exactly mute_seconds after the packet that set it.
  EXPECT_FALSE(g.muted(flood, 10.5 + flood_guard::mute_seconds));
  // Spread over seconds, as many bad packets never mute.
  flood_guard slow;
  for (int s = 0; s < 10; s++)
    for (uint32_t i = 0; i < flood_guard::bad_per_second; i++) slow.saw_bad(agent, 100.0 + s + i * 0.01);
  EXPECT_FALSE(slow.muted(agent, 109.9));
}

TEST(CollectorSecrets, FileFormat) {
  struct Case {
    const char *text;
    bool ok;
    const char *shop, *other;  // the secret for project "shop" and for any other; "" for none
  };
  // A bare line or "*" sets the default secret, "project secret" a project's own; with no default,
  // other projects get none; three fields, or a file with no secret, are refused.
  const Case cases[] = {
      {"s3cret\n", true, "s3cret", "s3cret"},
      {"# comment\n\n* s3cret\nshop Sh0p\n", true, "Sh0p", "s3cret"},
      {"shop Sh0p\r\n", true, "Sh0p", ""},
      {"shop Sh0p extra\n", false, "", ""},
      {"# only a comment\n", false, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    secret_book book;
    std::string error;
    EXPECT_EQ(parse_secret_file(c.text, book, error), c.ok) << error;
    if (!c.ok) continue;
    // for_project returns null when no secret applies, compared here as the empty string.
    const std::string *shop = book.for_project("shop"), *other = book.for_project("bank");
    EXPECT_EQ(shop ? *shop : std::string(), c.shop);
    EXPECT_EQ(other ? *other : std::string(), c.other);
  }
}

}  // namespace
