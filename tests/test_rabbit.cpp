// The RabbitMQ probe's configuration, request and JSON parsers, on documents
// captured from a real node's management API.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "bson_check.h"
#include "test_util.h"
#include "vorn_http.h"
#include "vorn_rabbit.h"
#include "vorn_registry.h"

namespace {

TEST(RabbitConf, FormsOfTheServiceLine) {
  struct Case {
    const char *cfg;
    int ok;
    const char *user, *pass, *host;
    uint32_t port;
    const char *container;
  } cases[] = {
      {"main guest:guest@127.0.0.1:15672\n", 1, "guest", "guest", "127.0.0.1", 15672, ""},
      {"main guest:guest@127.0.0.1 15672\n", 1, "guest", "guest", "127.0.0.1", 15672, ""},
      {"main monitor:@127.0.0.1:15672\n", 1, "monitor", "", "127.0.0.1", 15672, ""},
      {"main vorn:s3cr:et@x@127.0.0.1:15672", 1, "vorn", "s3cr:et@x", "127.0.0.1", 15672, ""},
      {"main guest:guest@[mq]:15672\n", 1, "guest", "guest", "[mq]", 15672, "mq"},
      {"main guest:guest@127.0.0.1\n", 0, "guest", "guest", "127.0.0.1", 0, ""},
      {"main guest:guest@127.0.0.1:70000\n", 0, "guest", "guest", "127.0.0.1", 0, ""},
      {"main 127.0.0.1:15672\n", 0, "", "", "", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cfg);
    vorn_mycustom_data_rabbit d{};
    char id[256] = "";
    EXPECT_EQ(rabbit_parse_conf(c.cfg, id, d), c.ok);
    EXPECT_STREQ(id, "main");
    EXPECT_STREQ(d.user, c.user);
    EXPECT_STREQ(d.pass, c.pass);
    EXPECT_STREQ(d.host, c.host);
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.in_docker, c.container[0] ? 1 : 0);
    EXPECT_STREQ(d.docker_container_name, c.container);
  }
}

TEST(RabbitConf, InitEncodesCredentialsEvenWithAnEmptyPassword) {
  for (auto [cfg, joined] : {std::pair{"mq monitor:@127.0.0.1:15672\n", "monitor:"},
                             std::pair{"mq vorn:pa:ss@127.0.0.1:15672\n", "vorn:pa:ss"}}) {
    vorn_mycustom_counter c{};
    vorn_copy(c.cfg_string, cfg);
    ASSERT_EQ(rabbit_ops.init(&c), 1);
    auto *d = static_cast<vorn_mycustom_data_rabbit *>(c.data);
    EXPECT_STREQ(c.report, "Rabbit");
    EXPECT_STREQ(c.id, "mq");
    EXPECT_EQ(std::string(d->auth64), vorn_base64(joined));
    rabbit_ops.free(&c);
  }
  EXPECT_EQ(vorn_base64("monitor:"), "bW9uaXRvcjo=");
}

// The kind's configuration check: every documented form passes, and what
// the probe cannot use is refused with the reason.
TEST(RabbitConf, CheckOfTheLine) {
  const vorn_kind *k = vorn_kind_named("rabbit");
  ASSERT_TRUE(k && k->check);
  const char *no_credentials = "no <user>:<password>@ before the address (an empty password is \"<user>:@\")";
  struct Case {
    const char *text;
    const char *why;  // null: accepted
  } cases[] = {
      {"main guest:guest@127.0.0.1:15672\n", nullptr},
      {"main guest:guest@127.0.0.1 15672\n", nullptr},
      {"main monitor:@127.0.0.1:15672\n", nullptr},
      {"main vorn:s3cr:et@x@127.0.0.1:15672", nullptr},
      {"main guest:guest@[mq]:15672\n", nullptr},
      {"main 127.0.0.1:15672\n", no_credentials},
      {"main :secret@127.0.0.1:15672\n", no_credentials},
      {"main guest:guest@127.0.0.1\n", "no port"},
      {"main guest:guest@127.0.0.1:70000\n", "port '70000' is not from 1 to 65535"},
      {"main guest:guest@localhost:15672\n", "'localhost' is not an IPv4 address (nor a [container] name)"},
      {"main http://guest:guest@127.0.0.1:15672/\n", "a URL; write <user>:<password>@<host>:<port>"},
      {"main guest:guest@127.0.0.1:15672 vhost\n", "more words after the port"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_EQ(k->check(c.text, why), c.why == nullptr);
    EXPECT_EQ(why, c.why ? c.why : "");
  }
}

// Only the columns the parsers read: a broker with thousands of queues
// answers in kilobytes, not megabytes.
TEST(RabbitRequest, AsksForTheColumnsItReadsOnly) {
  EXPECT_EQ(rabbit_nodes_path(),
            "/api/nodes?columns=fd_used,fd_total,proc_used,proc_total,disk_free,disk_free_limit,mem_used,mem_limit,"
            "processors,running");
  EXPECT_EQ(rabbit_queues_path(), "/api/queues?columns=messages");
}

TEST(RabbitRequest, KeepAliveGetWithBasicCredentialsAndHost) {
  EXPECT_EQ(vorn_rabbit_construct_api_request("/api/nodes", "10.0.0.7", 15672, "Z3Vlc3Q6Z3Vlc3Q="),
            "GET /api/nodes HTTP/1.1\r\nAuthorization: Basic Z3Vlc3Q6Z3Vlc3Q=\r\nHost: 10.0.0.7:15672\r\n"
            "Connection: keep-alive\r\n\r\n");
}

TEST(RabbitParse, NodeFromARealNode) {
  std::string body = fixture("rabbit_nodes.json");
  vorn_mycustom_data_rabbit d{};
  ASSERT_EQ(rabbit_parse_node_items(body, d), 1);
  EXPECT_EQ(d.fd_used, 39u);
  EXPECT_EQ(d.fd_total, 20000u);
  EXPECT_DOUBLE_EQ(d.fd_used_perc, 39.0 / 20000 * 100);
  EXPECT_EQ(d.proc_used, 359u);
  EXPECT_EQ(d.proc_total, 1048576u);
  EXPECT_DOUBLE_EQ(d.proc_used_perc, 359.0 * 100 / 1048576);
  EXPECT_DOUBLE_EQ(d.disk_free, 85138685952 / 1e9);
  EXPECT_DOUBLE_EQ(d.disk_free_limit, 0.05);
  EXPECT_DOUBLE_EQ(d.disk_left, 85138685952 / 1e9 - 0.05);
  EXPECT_DOUBLE_EQ(d.mem_used, 135.573504);
  EXPECT_DOUBLE_EQ(d.mem_limit, 10110.405836);
  EXPECT_DOUBLE_EQ(d.mem_left, 10110.405836 - 135.573504);
  EXPECT_DOUBLE_EQ(d.mem_used_perc, 135.573504 / 10110.405836 * 100);
  EXPECT_EQ(d.processors, 2u);
  EXPECT_EQ(d.running, 1);
}

TEST(RabbitParse, NodeEdges) {
  struct Case {
    const char *what, *json;
    double mem_left, mem_used_perc, proc_used_perc;
    int running;
    uint64_t fd_used;
  } cases[] = {
      {"memory over the limit shows how far over",
       R"([{"mem_used":3000000,"mem_limit":2000000,"running":true,"fd_used":1}])", 0, 150, 0, 1, 1},
      {"memory at the limit", R"([{"mem_used":2000000,"mem_limit":2000000,"running":false}])", 0, 100, 0, 0, 0},
      {"no process limit: no division by zero", R"([{"proc_used":10,"proc_total":0,"fd_total":0,"fd_used":3}])",
       0, 0, 0, -1, 3},
      {"only the first of several nodes", R"([{"fd_used":7,"proc_used":1,"proc_total":4},{"fd_used":99}])", 0, 0,
       25, -1, 7},
      {"running that is not a boolean", R"([{"running":"yes","fd_used":1e2}])", 0, 0, 0, -1, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string body = c.json;
    vorn_mycustom_data_rabbit d{};
    ASSERT_EQ(rabbit_parse_node_items(body, d), 1);
    EXPECT_DOUBLE_EQ(d.mem_left, c.mem_left);
    EXPECT_DOUBLE_EQ(d.mem_used_perc, c.mem_used_perc);
    EXPECT_DOUBLE_EQ(d.proc_used_perc, c.proc_used_perc);
    EXPECT_FALSE(std::isnan(d.fd_used_perc));
    EXPECT_EQ(d.running, c.running);
    EXPECT_EQ(d.fd_used, c.fd_used);
  }
}

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(RabbitParse, DocumentsThatAreNotNodeListsFailAndClearTheFigures) {
  const std::string cases[] = {
      "",
      "<html>502 Bad Gateway</html>",
      "[]",
      "[\"node\"]",
      R"({"node":{"fd_used":5}})",  // an object where the list belongs
      R"({"error":"not_authorized","reason":"Login failed"})",
      R"([{"fd_used":"39"}])",
      R"([{"fd_used":-1}])",
      R"([{"mem_used":{"value":1}}])",
      R"([{"proc_used":[1,2]}])",
      nested(10000),
      "[{\"fd_used\":1" + std::string(100, ' '),  // cut short
  };
  for (const std::string &json : cases) {
    SCOPED_TRACE(json.substr(0, 60));
    std::string body = json;
    vorn_mycustom_data_rabbit d{};
    d.fd_used = d.processors = 9;
    d.mem_used = 9;
    d.running = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rabbit_parse_node_items(body, d), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.fd_used, 0u);
    EXPECT_EQ(d.processors, 0u);
    EXPECT_EQ(d.mem_used, 0);
    EXPECT_EQ(d.running, 0);
  }
}

TEST(RabbitParse, Queues) {
  std::string body = fixture("rabbit_queues.json");
  vorn_mycustom_data_rabbit d{};
  ASSERT_EQ(rabbit_parse_queues_items(body, d), 1);
  EXPECT_EQ(d.queues_count, 2u);
  EXPECT_EQ(d.queues_sum_len, 3u);

  std::string empty = "[]";
  ASSERT_EQ(rabbit_parse_queues_items(empty, d), 1);
  EXPECT_EQ(d.queues_count, 0u);
  EXPECT_EQ(d.queues_sum_len, 0u);

  std::string big = R"([{"messages":5000000000},{"messages":1},{"name":"fresh"}])";
  ASSERT_EQ(rabbit_parse_queues_items(big, d), 1);
  EXPECT_EQ(d.queues_count, 3u);
  EXPECT_EQ(d.queues_sum_len, 5000000001u);
  EXPECT_EQ(d.queues_ok, 1);

  // What the columns asked for leave: objects with "messages" alone, or
  // empty ones for queues that have no figures yet.
  std::string columns = R"([{"messages":2},{},{"messages":null},{"messages":7}])";
  ASSERT_EQ(rabbit_parse_queues_items(columns, d), 1);
  EXPECT_EQ(d.queues_count, 4u);
  EXPECT_EQ(d.queues_sum_len, 9u);

  for (std::string bad : {std::string(R"({"messages":3})"), std::string(R"([{"messages":"3"}])"),
                          std::string("not json"), nested(10000), std::string(R"([{"messages":3},{"messages":)")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_EQ(rabbit_parse_queues_items(bad, d), 0);
    EXPECT_EQ(d.queues_ok, 0);
    EXPECT_EQ(d.queues_count + d.queues_sum_len, 0u);
  }
}

std::string tobson_json(vorn_mycustom_counter &c) {
  vorn_bson_doc doc;
  rabbit_ops.tobson(&c, doc.get());
  vorn_bson_finish(doc.get());
  return bson_json(doc.get());
}

TEST(RabbitReport, KeysTypesAndTheFirstCycle) {
  reset_agent_globals();
  vorn_mycustom_counter c{};
  vorn_copy(c.cfg_string, "main guest:guest@127.0.0.1:15672");
  rabbit_ops.init(&c);
  auto *d = static_cast<vorn_mycustom_data_rabbit *>(c.data);
  std::string nodes = fixture("rabbit_nodes.json"), queues = fixture("rabbit_queues.json");
  ASSERT_EQ(rabbit_parse_node_items(nodes, *d), 1);
  ASSERT_EQ(rabbit_parse_queues_items(queues, *d), 1);
  d->ok = 1;
  rabbit_ops.delta(&c, 15, 0);
  EXPECT_EQ(tobson_json(c), "{ }") << "the first cycle reports nothing";
  rabbit_ops.delta(&c, 15, 1);
  std::string json = tobson_json(c);
  EXPECT_EQ(json.rfind("{ \"Rabbit_main\" : { \"report\" : \"Rabbit\", \"id\" : \"main\", "
                       "\"ok\" : { \"$numberLong\" : \"1\" }, \"running\" : { \"$numberLong\" : \"1\" }, "
                       "\"processors\" : { \"$numberLong\" : \"2\" }, \"fd_used\" : { \"$numberLong\" : \"39\" }, "
                       "\"fd_total\" : { \"$numberLong\" : \"20000\" }, \"disk_free\" : { \"$numberDouble\"",
                       0),
            0u)
      << json;
  for (const char *tail : {"\"mem_used_perc\" : { \"$numberDouble\"", "\"proc_used\" : { \"$numberDouble\" : \"359.0\" }",
                           "\"proc_total\" : { \"$numberDouble\" : \"1048576.0\" }",
                           "\"queues_sum_len\" : { \"$numberLong\" : \"3\" }, "
                           "\"queues_count\" : { \"$numberLong\" : \"2\" } } }"})
    EXPECT_NE(json.find(tail), std::string::npos) << tail << "\n" << json;
  testing::internal::CaptureStdout();
  rabbit_ops.dump(&c);
  std::string dump = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dump.rfind("MyCustom Rabbit report main(1) :\n\tRunning = true\n\tProcessors = 2\n", 0), 0u) << dump;
  EXPECT_NE(dump.find("\tErlang processes used = 359 of 1048576\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\tQueues sum length = 3\n\tQueues count = 2\n"), std::string::npos) << dump;
  // The node's figures without the queue list's: no queue figures at all.
  d->queues_ok = 0;
  rabbit_ops.delta(&c, 15, 2);
  json = tobson_json(c);
  EXPECT_NE(json.find("\"proc_total\" : { \"$numberDouble\" : \"1048576.0\" } } }"), std::string::npos) << json;
  EXPECT_EQ(json.find("queues"), std::string::npos) << json;
  testing::internal::CaptureStdout();
  rabbit_ops.dump(&c);
  dump = testing::internal::GetCapturedStdout();
  EXPECT_NE(dump.find("\tMem used, % = "), std::string::npos) << dump;
  EXPECT_EQ(dump.find("Queues"), std::string::npos) << dump;
  // A failed poll: nothing for this cycle.
  d->ok = 0;
  rabbit_ops.delta(&c, 15, 3);
  EXPECT_EQ(tobson_json(c), "{ }");
  rabbit_ops.free(&c);
}

}  // namespace
