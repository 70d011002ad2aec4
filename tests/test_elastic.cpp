// The Elasticsearch probe's configuration, request and JSON parsers, on
// documents shaped like a real cluster's (from tests/fakes/fake_elastic).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bson_check.h"
#include "test_util.h"
#include "vorn_elastic.h"
#include "vorn_registry.h"

namespace {

TEST(ElasticConf, FormsOfTheServiceLine) {
  struct Case {
    const char *cfg;
    int ok;
    const char *host;
    uint32_t port;
    const char *node, *container;
  } cases[] = {
      {"main 127.0.0.1:9200 node-1\n", 1, "127.0.0.1", 9200, "node-1", ""},
      {"main [search]:9200 Xq3fJ8bFTm2mYk0aDk1v9w\n", 1, "[search]", 9200, "Xq3fJ8bFTm2mYk0aDk1v9w", "search"},
      {"main 127.0.0.1:9200\n", 0, "127.0.0.1", 9200, "", ""},
      {"main 127.0.0.1 9200 node-1\n", 0, "", 0, "", ""},
      {"main 127.0.0.1:99999 node-1\n", 0, "127.0.0.1", 0, "node-1", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cfg);
    // Zero-initialised, so any field the parser does not write compares as an empty string or 0.
    vorn_mycustom_data_elastic d{};
    char id[256] = "";
    EXPECT_EQ(elastic_parse_conf(c.cfg, id, d), c.ok);
    // The id is expected to be "main" for refused lines too, so the first word is taken before any
    // check can fail.
    EXPECT_STREQ(id, "main");
    EXPECT_STREQ(d.host, c.host);
    EXPECT_EQ(d.port, c.port);
    EXPECT_STREQ(d.node_name, c.node);
    // in_docker is expected to be 1 exactly when a container name is expected.
    EXPECT_EQ(d.in_docker, c.container[0] ? 1 : 0);
    EXPECT_STREQ(d.docker_container_name, c.container);
  }
}

// The kind's configuration check: every documented form passes, and what
// the probe cannot use is refused with the reason.
TEST(ElasticConf, CheckOfTheLine) {
  // Looking the kind up by name also shows that "elastic" is registered and has a check hook.
  const vorn_kind *k = vorn_kind_named("elastic");
  ASSERT_TRUE(k && k->check);
  struct Case {
    std::string text;
    const char *why;  // null: accepted
  } cases[] = {
      {"main 127.0.0.1:9200 node-1\n", nullptr},
      {"main [search]:9200 Xq3fJ8bFTm2mYk0aDk1v9w\n", nullptr},
      {"main 127.0.0.1:9200\n", "no node after the address"},
      {"main 127.0.0.1 9200 node-1\n", "no ':<port>' after the address"},
      {"main\n", "no address"},
      {"main localhost:9200 node-1\n", "'localhost' is not an IPv4 address (nor a [container] name)"},
      {"main http://127.0.0.1:9200 node-1\n", "a URL; write the address as <host>:<port>"},
      {"main 127.0.0.1:99999 node-1\n", "port '99999' is not from 1 to 65535"},
      {"main 127.0.0.1: node-1\n", "no port"},
      {"main 127.0.0.1:9200 a/b\n", "the node 'a/b' has a character a request path cannot carry"},
      {"main 127.0.0.1:9200 " + std::string(240, 'n') + "\n", "the node's name is too long"},
      {"main 127.0.0.1:9200 node-1 node-2\n", "more words after the node"},
  };
  // Each refused line has exactly one expected reason, so a line with several faults must report
  // the one its case names.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    // check returns true only for an accepted line, and an accepted line must leave why empty.
    EXPECT_EQ(k->check(c.text.c_str(), why), c.why == nullptr);
    EXPECT_EQ(why, c.why ? c.why : "");
  }
}

// The expected bytes: request line, a Host header of host and port, and the blank line that ends
// the headers.
TEST(ElasticRequest, CarriesAHostHeader) {
  EXPECT_EQ(vorn_elastic_construct_api_request("/_cluster/health", "10.0.0.9", 9200),
            "GET /_cluster/health HTTP/1.1\r\nHost: 10.0.0.9:9200\r\n\r\n");
}

// Parses the node statistics for node; what was missing in r.missing. The
// parser prints nothing.
struct NodeRun {
  // The parser's return value: 1 on success, 0 for a document of the wrong shape.
  int rc;
  vorn_mycustom_data_elastic d;
  // The parser's messages about missing keys, joined with "; ".
  std::string missing;
};
NodeRun parse_node(const std::string &body, const char *node) {
  // missing starts as "?" so an empty result proves the parser cleared it.
  NodeRun r{0, {}, "?"};
  vorn_copy(r.d.node_name, node);
  // Preset to 77 so zeros after a missing node or a failed parse prove the parser wrote the fields
  // rather than left them.
  r.d.node_queue_size = r.d.threads_search_queue = 77;
  testing::internal::CaptureStdout();
  r.rc = elastic_parse_node_items(body, r.d, &r.missing);
  // The parser is expected to print nothing; what it cannot find goes to missing instead.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  return r;
}

// The totals count the search pool too: for node-1, queue 3 + 12 × 1 = 15 and active 2 + 12 × 1 =
// 14.
TEST(ElasticParse, NodeThreadPools) {
  // The fixture's node-1 (keyed by that name; a real reply keys each node
  // by its id): search queue 3 and active 2; each of the twelve other pools
  // queue 1 and active 1. Its other nodes are es-1 and es-3.
  struct Case {
    const char *node;
    uint64_t search_queue, search_active, queue, active;
  } cases[] = {
      {"node-1", 3, 2, 15, 14},
      {"pL0s7dQhRkWc5nZ2uEa4Yg", 18, 27, 195, 312},  // by its id
      {"es-3", 18, 27, 195, 312},                    // by its name
      {"es-2", 3, 2, 15, 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.node);
    // The fixture is read again for each case, so no case sees another's changes.
    NodeRun r = parse_node(fixture("elastic_node_stats.json"), c.node);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.d.threads_search_queue, c.search_queue);
    EXPECT_EQ(r.d.threads_search_active, c.search_active);
    EXPECT_EQ(r.d.node_queue_size, c.queue);
    EXPECT_EQ(r.d.node_active_size, c.active);
    EXPECT_EQ(r.missing, "");
  }

  // A node that is not under "nodes": zeros, both said, still a success.
  NodeRun r = parse_node(fixture("elastic_node_stats.json"), "node-9");
  // An absent node still returns 1: the four figures are 0, and both missing keys are named.
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.d.threads_search_queue + r.d.threads_search_active + r.d.node_queue_size + r.d.node_active_size, 0u);
  EXPECT_EQ(r.missing, "'queue' not found in thread_pool object; 'active' not found in thread_pool object");

  // A node keyed by the name wins over another node of that name.
  r = parse_node(R"({"nodes":{"a":{"name":"b","thread_pool":{"search":{"queue":1,"active":1}}},)"
                 R"("b":{"name":"c","thread_pool":{"search":{"queue":2,"active":2}}}}})",
                 "b");
  // Key "b" holds queue 2 and node "a" has the name "b" with queue 1, so the expected 2 shows the
  // key is looked up first.
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.d.threads_search_queue, 2u);

  // A node name with a dot in it is one key; counts beyond 16 bits stay whole.
  r = parse_node(R"({"nodes":{"es.example":{"thread_pool":{"search":{"queue":70000,"active":5},)"
                 R"("write":{"queue":1,"active":0}}}}})",
                 "es.example");
  // 70000 needs more than 16 bits, and the queue total is 70000 + 1 = 70001. The dotted name is
  // matched as a single key.
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.d.threads_search_queue, 70000u);
  EXPECT_EQ(r.d.node_queue_size, 70001u);
  EXPECT_EQ(r.d.node_active_size, 5u);

  // A pool without "queue": that total is 0 with its message, the other stays.
  r = parse_node(R"({"nodes":{"n":{"thread_pool":{"search":{"queue":2,"active":1},"write":{"active":4}}}}})", "n");
  // The write pool lacks "queue", so the queue total is 0 even though search has 2; the active
  // total is still 1 + 4 = 5, and only the queue message is given.
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.d.node_queue_size, 0u);
  EXPECT_EQ(r.d.node_active_size, 5u);
  EXPECT_EQ(r.missing, "'queue' not found in thread_pool object");
}

TEST(ElasticParse, NodeDocumentsOfTheWrongShapeFail) {
  // Each document has the wrong shape: no object, "nodes" not an object, a string or negative or
  // object count, cut-short or mismatched brackets, and nesting 10000 deep.
  const std::string cases[] = {
      "",
      "[]",
      R"(["nodes"])",
      R"({"nodes":[{"thread_pool":{}}]})",
      R"({"nodes":{"n":"down"}})",
      R"({"nodes":{"n":{"thread_pool":{"search":{"queue":"3","active":1}}}}})",
      R"({"nodes":{"n":{"thread_pool":{"search":{"queue":-3,"active":1}}}}})",
      R"({"nodes":{"n":{"thread_pool":{"write":{"queue":{},"active":1}}}}})",
      R"({"nodes":{"n":{"thread_pool":{"search":{"queue":3,"active":1}}}})",  // cut short
      R"({"nodes":{"n":{"thread_pool":{"search":{"queue":3,"active":1]}}}})",
      std::string(10000, '[') + std::string(10000, ']'),
      std::string(10000, '{') + "}",
  };
  for (const std::string &json : cases) {
    SCOPED_TRACE(json.substr(0, 60));
    NodeRun r = parse_node(json, "n");
    // Each is refused with 0, and the preset 77s must be gone from the search queue and the queue
    // total.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.d.threads_search_queue + r.d.node_queue_size, 0u);
  }
}

TEST(ElasticParse, ClusterHealth) {
  vorn_mycustom_data_elastic d{};
  std::string body = fixture("elastic_cluster_health.json");
  // In the fixture the status word is yellow, stored as 2; the steps below show green as 3 and red
  // as 1.
  ASSERT_EQ(elastic_parse_cluster_health(body, d), 1);
  EXPECT_EQ(d.status, 2);  // yellow
  EXPECT_EQ(d.unassigned_shards, 5u);

  // Status words in turn on one record: an unknown word keeps the last one.
  struct Step {
    const char *status;
    int want;
  } steps[] = {{"green", 3}, {"purple", 3}, {"red", 1}, {"", 1}, {"yellow", 2}};
  // The steps share one record: an unknown word ("purple", or an empty string) keeps the status
  // from the step before it.
  for (const Step &s : steps) {
    std::string json = std::string(R"({"status":")") + s.status +
                       R"(","relocating_shards":70000,"initializing_shards":65536,"unassigned_shards":4294967296})";
    ASSERT_EQ(elastic_parse_cluster_health(json, d), 1) << s.status;
    EXPECT_EQ(d.status, s.want) << s.status;
    EXPECT_EQ(d.relocating_shards, 70000u);
    EXPECT_EQ(d.initializing_shards, 65536u);
    // 4294967296 is 2^32, so the count must be held in more than 32 bits.
    EXPECT_EQ(d.unassigned_shards, 4294967296u);
  }
  // On a fresh record an unknown status word leaves 0, and the parse still returns 1.
  vorn_mycustom_data_elastic fresh{};
  std::string none = R"({"status":"unknown"})";
  ASSERT_EQ(elastic_parse_cluster_health(none, fresh), 1);
  EXPECT_EQ(fresh.status, 0);

  for (std::string bad : {std::string("[]"), std::string("oops"), std::string(R"({"unassigned_shards":"5"})"),
                          std::string(10000, '[')}) {
    // Stderr is captured only to keep the parser's messages out of the test output.
    testing::internal::CaptureStderr();
    EXPECT_EQ(elastic_parse_cluster_health(bad, d), 0) << bad.substr(0, 40);
    testing::internal::GetCapturedStderr();
  }
}

// init parses cfg_string, fills report and id, and allocates c.data; free releases it at the end.
TEST(ElasticReport, KeysTypesAndTheFirstCycle) {
  reset_agent_globals();
  vorn_mycustom_counter c{};
  vorn_copy(c.cfg_string, "main 127.0.0.1:9200 node-1\n");
  elastic_ops.init(&c);
  EXPECT_STREQ(c.report, "Elastic");
  EXPECT_STREQ(c.id, "main");
  auto *d = static_cast<vorn_mycustom_data_elastic *>(c.data);
  d->ok = 1;
  d->node_queue_size = 15;
  d->node_active_size = 14;
  d->threads_search_queue = 3;
  d->threads_search_active = 2;
  d->status = 3;
  d->initializing_shards = 1;
  d->relocating_shards = 2;
  d->unassigned_shards = 70000;
  auto json = [&] {
    vorn_bson_doc doc;
    elastic_ops.tobson(&c, doc.get());
    vorn_bson_finish(doc.get());
    return bson_json(doc.get());
  };
  elastic_ops.delta(&c, 15, 0);
  // After the first delta call, whose last argument is 0, tobson writes nothing.
  EXPECT_EQ(json(), "{ }");
  elastic_ops.delta(&c, 15, 1);
  // Every figure, ok and status included, is expected as an int64 ($numberLong).
  auto l = [](const char *k, const char *v) { return std::string("\"") + k + "\" : { \"$numberLong\" : \"" + v + "\" }"; };
  EXPECT_EQ(json(), "{ \"Elastic_main\" : { \"report\" : \"Elastic\", \"id\" : \"main\", " + l("ok", "1") + ", " +
                        l("node_queue_size", "15") + ", " + l("node_active_size", "14") + ", " +
                        l("threads_search_queue", "3") + ", " + l("threads_search_active", "2") + ", " +
                        l("status", "3") + ", " + l("initializing_shards", "1") + ", " +
                        l("relocating_shards", "2") + ", " + l("unassigned_shards", "70000") + " } }");
  testing::internal::CaptureStdout();
  elastic_ops.dump(&c);
  // The dump has its own labels and order, unlike the BSON: "Status", relocating before
  // unassigned, and initializing last.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MyCustom Elastic report main(1) :\n\tnode_queue_size = 15\n\tnode_active_size = 14\n"
            "\tthreads_search_queue = 3\n\tthreads_search_active = 2\n\tStatus = 3\n\tRelocating shards = 2\n"
            "\tunassigned_shards = 70000\n\tinitializing_shards = 1\n");
  elastic_ops.free(&c);
}

}  // namespace
