#include <gtest/gtest.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ASAN 1
#endif
#endif
#if VORN_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <string>
#include <vector>

#include "nxjson.h"
#include "test_util.h"
#include "vorn_config.h"
#include "vorn_json.h"

namespace {

// A parsed text and its tree, released together.
struct Parsed {
  std::vector<char> text;
  const nx_json *root;
  std::string err;
  explicit Parsed(const std::string &t) : text(t.begin(), t.end()) {
    text.push_back('\0');
    testing::internal::CaptureStderr();
    root = nx_json_parse(text.data(), nullptr);
    err = testing::internal::GetCapturedStderr();
  }
  ~Parsed() { nx_json_free(root); }
};

TEST(Json, NestingPathsAndLengths) {
  Parsed p(R"({"a":{"b":[1,2]}, "s":"x", "t":true, "f":false, "n":null} {"ignored":1})");
  ASSERT_NE(p.root, nullptr) << p.err;
  EXPECT_EQ(p.root->type, NX_JSON_OBJECT);
  EXPECT_EQ(p.root->length, 5);
  const nx_json *b = json_get_item_by_path(p.root, "a.b");
  EXPECT_EQ(b->type, NX_JSON_ARRAY);
  EXPECT_EQ(b->length, 2);
  EXPECT_EQ(nx_json_item(b, 1)->int_value, 2);
  EXPECT_EQ(nx_json_item(b, 2)->type, NX_JSON_NULL);  // past the end
  EXPECT_EQ(json_get_item_by_path(p.root, ".a..b."), b);
  EXPECT_EQ(json_get_item_by_path(p.root, ""), p.root);
  EXPECT_EQ(json_get_bool_by_path(p.root, "t"), 1);
  EXPECT_EQ(json_get_bool_by_path(p.root, "f"), 0);
  EXPECT_EQ(nx_json_get(p.root, "ignored")->type, NX_JSON_NULL);
}

TEST(Json, MissingPathsUseTheNotFoundNode) {
  Parsed p(R"({"a":{"b":"text"}})");
  char buf[8] = "junk";
  EXPECT_EQ(json_get_str_by_path(p.root, "a.x.y", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(json_get_bool_by_path(p.root, "nope"), -1);
  EXPECT_EQ(json_get_long_by_path(p.root, "a.b.c"), 0);
  EXPECT_EQ(json_get_str_by_path(p.root, "a.b", buf, 3), 1);
  EXPECT_STREQ(buf, "te");  // cut to the buffer
  EXPECT_EQ(nx_json_get(nullptr, "a")->type, NX_JSON_NULL);
  EXPECT_EQ(json_get_item_by_path(nullptr, "a")->type, NX_JSON_NULL);
}

TEST(Json, Numbers) {
  Parsed p(R"([10, 2.5, 1e3, -7, 9007199254740993, 99999999999999999999, 0x1f])");
  ASSERT_NE(p.root, nullptr) << p.err;
  struct Case {
    nx_json_type type;
    int64_t i;
    double d;
  };
  const Case cases[] = {{NX_JSON_INTEGER, 10, 10.0},
                        {NX_JSON_DOUBLE, 2, 2.5},
                        {NX_JSON_DOUBLE, 1, 1000.0},
                        {NX_JSON_INTEGER, -7, -7.0},
                        {NX_JSON_INTEGER, 9007199254740993LL, 9007199254740992.0},
                        {NX_JSON_INTEGER, INT64_MAX, (double)INT64_MAX},
                        {NX_JSON_INTEGER, 31, 31.0}};
  for (int i = 0; i < 7; i++) {
    const nx_json *n = nx_json_item(p.root, i);
    EXPECT_EQ(n->type, cases[i].type) << i;
    EXPECT_EQ(n->int_value, cases[i].i) << i;
    EXPECT_DOUBLE_EQ(n->dbl_value, cases[i].d) << i;
  }
}

TEST(Json, StringsCommentsAndEscapes) {
  Parsed p("{ // a line comment\n \"a\" : \"x\\\"y\\\\z\\n\\u00e9\\q\", /* block */ \"b\":[]}");
  ASSERT_NE(p.root, nullptr) << p.err;
  EXPECT_STREQ(nx_json_get(p.root, "a")->text_value, "x\"y\\z\n\\u00e9\\q");
  EXPECT_EQ(nx_json_get(p.root, "b")->length, 0);
}

TEST(Json, ErrorsAreReportedAndReturnNull) {
  struct Case {
    const char *text;
    const char *message;
  };
  const Case cases[] = {
      {"{\"a\":\"open", "NXJSON PARSE ERROR (line 174): no closing quote for string at \"open\n"},
      {"", "NXJSON PARSE ERROR (line 246): unexpected end of text at \n"},
      {"{\"a\" 1}", "NXJSON PARSE ERROR (line 204): unexpected chars at 1}\n"},
      {"tru", "NXJSON PARSE ERROR (line 308): unexpected chars at tru\n"},
      {"{\"a\":1", "NXJSON PARSE ERROR (line 237): unexpected chars at \n"},
      {"// no end", "NXJSON PARSE ERROR (line 330): endless comment at // no end\n"},
      {"/* no end", "NXJSON PARSE ERROR (line 188): endless comment at /* no end\n"},
      {"-x", "NXJSON PARSE ERROR (line 286): invalid number at -x\n"},
      {"@", "NXJSON PARSE ERROR (line 345): unexpected chars at @\n"},
  };
  for (const Case &c : cases) {
    Parsed p(c.text);
    EXPECT_EQ(p.root, nullptr) << c.text;
    EXPECT_EQ(p.err, c.message) << c.text;
  }
  Parsed deep(std::string(100000, '['));
  EXPECT_EQ(deep.root, nullptr);  // refused, not a stack overflow
}

// Totals over an object of objects: a child lacking the member, or holding
// no count there (negative, fractional, a text), is left out and flagged; a
// total past 2^63 - 1 stays there, with a debug line.
TEST(Json, ColumnSum) {
  struct Case {
    const char *text;
    int64_t total;
    int error;
  };
  const Case cases[] = {
      {R"({"a":{"count":2},"b":{"count":40},"c":{"other":1}})", 42, 1},
      {R"({"a":{"count":2},"b":{"count":40}})", 42, 0},
      {R"({"a":{"count":2},"b":{"count":100},"c":{"count":-90}})", 102, 1},
      {R"({"a":{"count":2},"b":{"count":1.5},"c":{"count":"7"},"d":{"count":null}})", 2, 1},
      {R"({"a":{"count":1e3},"b":{"count":0}})", 1000, 0},
      {R"({"a":{"count":2},"b":{"count":9223372036854775807}})", INT64_MAX, 0},
      {R"({"a":{"count":9223372036854775000},"b":{"count":9223372036854775000}})", INT64_MAX, 0},
      {R"({"a":{"count":18446744073709551615},"b":{"count":1}})", INT64_MAX, 0},
      {R"({"a":{"count":1e19}})", INT64_MAX, 0},
      {R"({})", 0, 0},
  };
  for (const Case &c : cases) {
    Parsed p(c.text);
    ASSERT_NE(p.root, nullptr) << c.text;
    int err = -1;
    EXPECT_EQ(json_column_sum(p.root, "count", &err), c.total) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }

  Parsed q(R"({"a":{"count":2},"b":{"count":40}})");
  int err = -1;
  EXPECT_EQ(json_column_sum(nx_json_get(q.root, "a"), "count", &err), 0);  // children are no objects
  EXPECT_EQ(err, 1);
  EXPECT_EQ(json_column_sum(nullptr, "count", &err), 0);
  EXPECT_EQ(err, 1);

  // The cap is told in debug mode only.
  Parsed big(R"({"a":{"queue":9223372036854775807},"b":{"queue":5}})");
  for (int debug : {0, 1}) {
    config.debug = debug;
    testing::internal::CaptureStdout();
    EXPECT_EQ(json_column_sum(big.root, "queue", &err), INT64_MAX);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("'queue'") != std::string::npos, debug == 1) << out;
  }
  config.debug = 0;
}

TEST(Json, CountsAreWholeNumbersFromZero) {
  Parsed p(R"({"n":7,"big":1e3,"neg":-1,"half":2.5,"s":"3","o":{},"z":null,"huge":2e19})");
  ASSERT_NE(p.root, nullptr) << p.err;
  struct Case {
    const char *key;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {{"n", true, 7},      {"big", true, 1000}, {"neg", false, 0}, {"half", false, 0},
                        {"s", false, 0},     {"o", false, 0},     {"z", true, 0},    {"missing", true, 0},
                        {"huge", false, 0}};
  for (const Case &c : cases) {
    uint64_t v = 99;
    EXPECT_EQ(json_get_count(p.root, c.key, &v), c.ok) << c.key;
    EXPECT_EQ(v, c.value) << c.key;
  }
}

// Heap the allocator has handed out and not taken back (AddressSanitizer
// has an allocator of its own).
size_t heap_in_use() {
#if VORN_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// The largest answer an HTTP probe takes (4 MiB): a text of small values
// two bytes each would make 36 times its size in nodes. It fails to parse,
// said plainly; a text as dense as real answers parses within the budget,
// and the parse's heap stays under 32 MiB with the text counted.
TEST(Json, NodeBudgetBoundsTheTreeOfALargeAnswer) {
  constexpr size_t cap = 4u << 20;
  std::string zeros = "[0";
  while (zeros.size() < cap - 2) zeros += ",0";
  zeros += "]";
  size_t before = heap_in_use();
  {
    Parsed p(zeros);
    EXPECT_EQ(p.root, nullptr);
    EXPECT_NE(p.err.find("too many values for the size of the text"), std::string::npos) << p.err.substr(0, 200);
    EXPECT_NE(std::string(nx_json_error()).find("too many values"), std::string::npos);
  }
  EXPECT_LE(heap_in_use(), before + (64u << 10)) << "a refused parse frees what it made";

  // The densest capture (Elasticsearch's node statistics, a value per 14
  // bytes) over and over, up to the cap.
  std::string capture = fixture("elastic_node_stats.json");
  while (!capture.empty() && capture.back() != '}') capture.pop_back();
  std::string dense = "[";
  while (dense.size() + capture.size() + 2 < cap) dense += capture + ",";
  dense += "{}]";
  before = heap_in_use();
  Parsed d(dense);
  ASSERT_NE(d.root, nullptr) << d.err.substr(0, 200);
  EXPECT_STREQ(nx_json_error(), "");
  // The text's copy and its nodes; nodes only grow while parsing, so the
  // end is the peak.
  size_t peak = heap_in_use() - before;
  EXPECT_LE(peak, 32u << 20);
  EXPECT_EQ(d.root->length, (int)((cap - 3) / (capture.size() + 1)) + 1);

  // Small texts are held to a floor, not to their size.
  Parsed small("[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]");
  ASSERT_NE(small.root, nullptr) << small.err;
  EXPECT_EQ(small.root->length, 41);
}

}  // namespace

// ---------------------------------------------------------------------------
// The walk without a tree

TEST(JsonWalk, TakesWhatItAsksForAndPassesOverTheRest) {
  std::string text = R"({"skip":{"x":[1,{"y":"}]"}],"q":"say \"hi\\"},)"
                     R"("a\"b":{"n":3,"list":[true,false,null,"s"]},"last":7})";
  vorn_json_walk w(text);
  ASSERT_TRUE(w.enter_object());
  std::vector<std::string> names;
  uint64_t n = 0, last = 0;
  std::vector<int> bools;
  for (std::string_view key; w.next_member(key);) {
    names.emplace_back(key);
    if (key == "a\"b") {
      ASSERT_TRUE(w.enter_object());
      for (std::string_view inner; w.next_member(inner);) {
        if (inner == "n") {
          EXPECT_TRUE(w.read_count(n));
        }
        if (inner == "list" && w.enter_array())
          while (w.next_item()) bools.push_back(w.read_bool());
      }
    } else if (key == "last") {
      EXPECT_TRUE(w.read_count(last));
    }
  }
  EXPECT_TRUE(w.finish());
  EXPECT_EQ(names, (std::vector<std::string>{"skip", "a\"b", "last"}));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(bools, (std::vector<int>{1, 0, -1, -1}));
  EXPECT_EQ(last, 7u);
}

TEST(JsonWalk, Counts) {
  struct Case {
    const char *value;
    bool ok;
    uint64_t want;
  } cases[] = {
      {"7", true, 7},
      {"0", true, 0},
      {"1e3", true, 1000},
      {"2.9", true, 2},
      {"null", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"99999999999999999999", true, UINT64_MAX},  // past 64 bits: the largest
      {"-1", false, 0},
      {"-0.5", false, 0},
      {"1e400", false, 0},
      {"1e-400", false, 0},
      {"2.5E+2", true, 250},
      {"1.000000000000000000000000000000000000000000000000000000000000000001", false, 0},  // no count's text
      {"\"7\"", false, 0},
      {"true", false, 0},
      {"{\"v\":1}", false, 0},
      {"[1]", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    // A value that is no count is passed over: the walk goes on.
    std::string text = std::string(R"({"v":)") + c.value + R"(,"after":5})";
    vorn_json_walk w(text);
    ASSERT_TRUE(w.enter_object());
    std::string_view key;
    ASSERT_TRUE(w.next_member(key));
    uint64_t v = 99;
    EXPECT_EQ(w.read_count(v), c.ok);
    EXPECT_EQ(v, c.want);
    ASSERT_TRUE(w.next_member(key));
    EXPECT_EQ(key, "after");
    EXPECT_TRUE(w.finish());
  }
}

TEST(JsonWalk, TextsThatAreNotWholeJsonFail) {
  const std::string broken[] = {
      R"({"a":1)",         R"({"a":[1,2}})",     R"({"a":"x})",  R"({"a" 1})", R"({1:2})",
      R"({"a":})",         R"({"a":"\"})",       R"({"a":]})",   "",
      "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",  // deeper than a text may be
  };
  for (const std::string &text : broken) {
    SCOPED_TRACE(text.substr(0, 40));
    vorn_json_walk w(text);
    bool entered = w.enter_object();
    for (std::string_view key; entered && w.next_member(key);) {
    }
    EXPECT_FALSE(entered && w.finish());
  }
  // The same shapes whole, for contrast; text after the value is not read.
  for (std::string text : {std::string(R"({"a":[1,2]})"), std::string(R"({"a":"\\"})"), std::string(R"({"a":"]}"} trailing)"),
                           "{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}"}) {
    vorn_json_walk w(text);
    ASSERT_TRUE(w.enter_object()) << text;
    EXPECT_TRUE(w.finish()) << text;
  }
}
