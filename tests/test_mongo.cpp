// The MongoDB probe's pure parts: the URL of its line, the connection string
// the driver reads back, the readers of the two replies (captured from
// fake-mongo through the driver), the delta, the report and the dump.

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bson_check.h"
#include "mongo_collector.h"
#include "probe_counter.h"
#include "test_util.h"
#include "vorn_mongo.h"
#include "vorn_parse_url.h"
#include "vorn_registry.h"

namespace {

// vorn_parse_url must return 1 for every form here, the empty and portless ones included.
TEST(MongoUrl, FormsAndEscapes) {
  // The expected user, password, host and port for one URL; port 0 stands for a port that is
  // missing or unusable.
  struct Case {
    const char *url, *user, *pass, *host;
    uint32_t port;
  } cases[] = {
      {"10.0.0.5:27017", "", "", "10.0.0.5", 27017},
      {"10.0.0.5", "", "", "10.0.0.5", 0},
      {"db.local:", "", "", "db.local", 0},
      {"admin:secret@10.0.0.5:27017", "admin", "secret", "10.0.0.5", 27017},
      {"admin@10.0.0.5:27017", "admin", "", "10.0.0.5", 27017},
      {"admin:@10.0.0.5", "admin", "", "10.0.0.5", 0},
      {"[mongo]:27018", "", "", "[mongo]", 27018},
      {"u:p@[mongo]", "u", "p", "[mongo]", 0},
      // Escaped '@' and ':' belong to the user name or password; the first
      // unescaped ones separate.
      {"us\\@er:pa\\:ss@h:1", "us@er", "pa:ss", "h", 1},
      {"u:p\\@w@x@h:2", "u", "p@w", "x@h", 2},
      {"us\\:er:pw@h", "us:er", "pw", "h", 0},
      {"u:a:b@h", "u", "a:b", "h", 0},
      // Two backslashes are one; any other backslash stays.
      {"u:p\\\\w@h", "u", "p\\w", "h", 0},
      {"u:p\\xw@h", "u", "p\\xw", "h", 0},
      // No port number: 0.
      {"h:abc", "", "", "h", 0},
      {"h:70000", "", "", "h", 0},
      {"", "", "", "", 0},
      {"@h:5", "", "", "h", 5},
  };
  for (const Case &k : cases) {
    vorn_url_parts p;
    // Filling every field with 'x' first means a field the parser never wrote fails the
    // comparison, instead of passing as a zero that happened to be there.
    memset(&p, 'x', sizeof p);
    EXPECT_EQ(vorn_parse_url(k.url, &p), 1);
    EXPECT_STREQ(p.user, k.user) << k.url;
    EXPECT_STREQ(p.pass, k.pass) << k.url;
    EXPECT_STREQ(p.host, k.host) << k.url;
    EXPECT_EQ(p.port, k.port) << k.url;
  }
}

// Each part gets at most its capacity minus one characters and a terminator: "abcdefgh" in 4 bytes
// gives "abc", and "123456789" in 6 gives "12345". A third field with no part to hold it is
// dropped, and a part with no field to fill is emptied.
TEST(MongoUrl, SplitIsCutToEachPartsCapacity) {
  char a[4], b[6];
  vorn_split_part parts[2] = {{a, sizeof a}, {b, sizeof b}};
  vorn_split_str("abcdefgh:123456789:x", ':', parts, 2);
  EXPECT_STREQ(a, "abc");
  EXPECT_STREQ(b, "12345");
  vorn_split_str("only", ':', parts, 2);
  EXPECT_STREQ(a, "onl");
  EXPECT_STREQ(b, "");
}

// Both "mongodb" and "mongodb2" lines make Mongo counters, with the first word after the kind as
// the id. A host in brackets sets in_docker and keeps the container name without brackets, and an
// escaped '@' in the password is unescaped. Globals are reset before and after so the two counters
// do not reach other tests.
TEST(MongoConfig, LineMakesACounterWithItsAddressAndCredentials) {
  reset_agent_globals();
  TempDir dir;
  ConfigRun r = run_parse_config(dir,
                                 "mongodb main 10.0.0.5:27017\n"
                                 "mongodb2 replica ops:s3cr\\@t@[mongo-1]:27018\n");
  ASSERT_EQ(stats.nmycustoms, 2) << r.out;
  vorn_mycustom_counter &a = stats.mycustom_counters[0], &b = stats.mycustom_counters[1];
  testing::internal::CaptureStdout();
  ASSERT_EQ(a.init(&a), 1);
  ASSERT_EQ(b.init(&b), 1);
  // init must write nothing to standard output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // init prints nothing
  auto *da = static_cast<vorn_mycustom_data_mongo *>(a.data);
  auto *db = static_cast<vorn_mycustom_data_mongo *>(b.data);
  EXPECT_STREQ(a.report, "Mongo");
  EXPECT_STREQ(a.id, "main");
  EXPECT_STREQ(da->host, "10.0.0.5");
  EXPECT_EQ(da->port, 27017u);
  EXPECT_STREQ(a.user, "");
  EXPECT_STREQ(a.password, "");
  EXPECT_EQ(da->in_docker, 0);
  EXPECT_STREQ(b.id, "replica");
  EXPECT_STREQ(b.user, "ops");
  EXPECT_STREQ(b.password, "s3cr@t");
  EXPECT_EQ(db->in_docker, 1);
  EXPECT_STREQ(db->docker_container_name, "mongo-1");
  EXPECT_EQ(db->port, 27018u);
  a.free(&a);
  b.free(&b);
  reset_agent_globals();
}

// The kind's configuration check: every documented form passes, and what
// the probe cannot use is refused with the reason.
TEST(MongoConfig, CheckOfTheLine) {
  const vorn_kind *k = vorn_kind_named("mongodb");
  ASSERT_TRUE(k && k->check);
  // A line after the kind word, and the exact reason check must give; a null reason means the line
  // is accepted.
  struct Case {
    std::string text;
    const char *why;  // null: accepted
  } cases[] = {
      {"main 10.0.0.5:27017\n", nullptr},
      {" replica ops:s3cr\\@t@[mongo-1]:27018\n", nullptr},
      {"main 127.0.0.1\n", nullptr},  // the driver's default port
      {"main db-1.example.org:27017\n", nullptr},
      {"main admin@10.0.0.5:27017\n", nullptr},
      {"main admin:@10.0.0.5\n", nullptr},
      {"main\n", "no address"},
      {"main 127.0.0.1 27017\n", "more words after the address (a port goes after a ':')"},
      {"main mongodb://10.0.0.5:27017\n", "a URL; write [<user>[:<password>]@]<host>[:<port>]"},
      {"main 10.0.0.5:70000\n", "port '70000' is not from 1 to 65535"},
      {"main 10.0.0.5:abc\n", "port 'abc' is not from 1 to 65535"},
      {"main :27017\n", "no host"},
      {"main u:p@\n", "port 'p' is not from 1 to 65535"},  // no address after '@': "u:p" is one
      {"main h/x:27017\n", "'h/x' is not a host name, an IPv4 address nor a [container] name"},
      {"main u:p@" + std::string(96, 'h') + "\n", "the address is longer than 99 characters"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    // check returns true only for accepted lines, and then why must stay empty; for a refused line
    // why must equal the case's message.
    EXPECT_EQ(k->check(c.text.c_str(), why), c.why == nullptr);
    EXPECT_EQ(why, c.why ? c.why : "");
  }
}

// The string the driver reads back gives the very user name, password, host
// and port, whatever characters the credentials hold.
TEST(MongoConnectionString, DriverReadsBackTheCredentialsAndTimeOuts) {
  // When want is null, only the driver's read-back is checked, so these credentials can be escaped
  // in any form the driver reads back.
  struct Case {
    const char *user, *pass;
    int port;
    const char *want;
  } cases[] = {
      {"", "", 27017, "mongodb://10.0.0.5:27017/?connectTimeoutMS=2000&serverSelectionTimeoutMS=2000&socketTimeoutMS=2000"},
      {"", "ignored", 27017, "mongodb://10.0.0.5:27017/?connectTimeoutMS=2000&serverSelectionTimeoutMS=2000&socketTimeoutMS=2000"},
      {"admin", "", 27017, "mongodb://admin@10.0.0.5:27017/?connectTimeoutMS=2000&serverSelectionTimeoutMS=2000&socketTimeoutMS=2000"},
      {"admin", "pw", 0, "mongodb://admin:pw@10.0.0.5/?connectTimeoutMS=2000&serverSelectionTimeoutMS=2000&socketTimeoutMS=2000"},
      {"a@b:c/d", "p@ss:w/rd%41?#[]", 27017, nullptr},
      {"ünï", "pässwörd €", 27017, nullptr},
  };
  // The driver is initialised once, before its URI parser is used below.
  mongoc_init();
  for (const Case &k : cases) {
    std::string s;
    // The 2000 ms argument must come back as all three timeouts checked below.
    ASSERT_TRUE(mongo_connection_string(s, "10.0.0.5", k.port, 2000, k.user, k.pass));
    if (k.want) {
      EXPECT_EQ(s, k.want);
    }
    bson_error_t err;
    mongoc_uri_t *uri = mongoc_uri_new_with_error(s.c_str(), &err);
    ASSERT_NE(uri, nullptr) << s << ": " << err.message;
    // A null user name from the driver counts as empty.
    EXPECT_STREQ(mongoc_uri_get_username(uri) ? mongoc_uri_get_username(uri) : "", k.user) << s;
    // The password is compared only when there is a user. The "ignored" case shows that a password
    // without a user is left out of the string.
    if (k.user[0]) {
      EXPECT_STREQ(mongoc_uri_get_password(uri) ? mongoc_uri_get_password(uri) : "", k.pass) << s;
    }
    const mongoc_host_list_t *h = mongoc_uri_get_hosts(uri);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->host, "10.0.0.5");
    // Port 0 leaves the port out of the string, and the driver then reports 27017.
    EXPECT_EQ(h->port, k.port ? k.port : 27017);  // no port: the driver's default
    // Exactly one host is expected in the parsed list.
    EXPECT_EQ(h->next, nullptr);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, 0), 2000);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 0), 2000);
    EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 0), 2000);
    mongoc_uri_destroy(uri);
  }
  // Hosts the string cannot carry as one plain host.
  std::string s;
  // Each of these hosts is refused: empty, a list, a path, a query, credentials, a bracketed
  // container name, and a host that carries its own port. Port 70000 is refused as well.
  for (const char *bad : {"", "a,b", "h/x", "h?x=1", "u@h", "[web]", "h:1"})
    EXPECT_FALSE(mongo_connection_string(s, bad, 27017, 2000, "", "")) << bad;
  EXPECT_FALSE(mongo_connection_string(s, "h", 70000, 2000, "", ""));
}

// Reads a file under VORN_TEST_DATA and turns its extended JSON into BSON. On a parse error it
// records a failed expectation with the driver's message and returns null. The caller destroys the
// result.
bson_t *fixture(const char *name) {
  std::ifstream f(std::string(VORN_TEST_DATA) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  bson_error_t err;
  bson_t *b = bson_new_from_json((const uint8_t *)text.data(), (ssize_t)text.size(), &err);
  EXPECT_NE(b, nullptr) << name << ": " << err.message;
  return b;
}

TEST(MongoReplies, ServerStatusOfASecondary) {
  bson_t *status = fixture("mongo_server_status_secondary.json");
  bson_t *repl = fixture("mongo_repl_status_secondary.json");
  ASSERT_TRUE(status && repl);
  vorn_mycustom_data_mongo d{};
  // The replica-set reply is read before the server status, and both readers fill the same record.
  mongo_read_repl_status(repl, d);
  mongo_read_server_status(status, d);
  EXPECT_EQ(d.EI_HUB, 61843456u);
  EXPECT_EQ(d.C_C, 23u);
  EXPECT_EQ(d.BF_A, 0.0);  // WiredTiger servers have no backgroundFlushing
  EXPECT_EQ(d.AC_R, 1u);
  EXPECT_EQ(d.AC_W, 2u);
  EXPECT_EQ(d.OC_I, 5368709120u);  // int64 past 2^32
  EXPECT_EQ(d.OC_Q, 88412u);
  EXPECT_EQ(d.OC_U, 4231u);
  EXPECT_EQ(d.OC_D, 117u);
  EXPECT_EQ(d.OC_GM, 9021u);
  EXPECT_EQ(d.OC_C, 412977u);
  EXPECT_EQ(d.Ca_RI, 20315u);
  EXPECT_EQ(d.Ca_WF, 18840u);
  EXPECT_EQ(d.repl_version, 3u);
  EXPECT_EQ(d.repl_role, 2u);  // myState
  // Primary at ...000; the last secondary (at ...998) wins.
  EXPECT_EQ(d.repl_behindPrimary, 2u);
  bson_destroy(status);
  bson_destroy(repl);
}

// Every reply puts its value, or something else, at connections.current.
TEST(MongoReplies, NumbersOfEveryTypeAndWhatIsNoNumber) {
  struct Case {
    bson_t *doc;
    uint64_t want;
  } cases[] = {
      {BCON_NEW("connections", "{", "current", BCON_INT32(7), "}"), 7},
      {BCON_NEW("connections", "{", "current", BCON_INT64(6000000000), "}"), 6000000000},
      {BCON_NEW("connections", "{", "current", BCON_DOUBLE(8.9), "}"), 8},
      {BCON_NEW("connections", "{", "current", BCON_INT32(-3), "}"), 0},
      {BCON_NEW("connections", "{", "current", BCON_DOUBLE(-1.0), "}"), 0},
      {BCON_NEW("connections", "{", "current", BCON_DOUBLE(1e300), "}"), UINT64_MAX},
      {BCON_NEW("connections", "{", "current", BCON_UTF8("7"), "}"), 0},
      {BCON_NEW("connections", "{", "current", BCON_BOOL(true), "}"), 0},
      {BCON_NEW("connections", "{", "other", BCON_INT32(7), "}"), 0},
      {BCON_NEW("connections", BCON_INT32(7)), 0},
      {BCON_NEW("connections", "[", BCON_INT32(7), "]"), 0},
  };
  for (Case &k : cases) {
    vorn_mycustom_data_mongo d{};
    // Starting C_C at 99 shows that the reader overwrites it even when it finds no number.
    d.C_C = 99;
    // Negatives, strings, booleans, a missing member, a bare number and an array all give 0. A
    // double is truncated (8.9 gives 8), an int64 past 32 bits is kept whole, and 1e300 is held at
    // UINT64_MAX.
    mongo_read_server_status(k.doc, d);
    // The JSON form is made only to label a failed expectation.
    char *json = bson_as_relaxed_extended_json(k.doc, nullptr);
    EXPECT_EQ(d.C_C, k.want) << json;
    bson_free(json);
    bson_destroy(k.doc);
  }
}

// Only the first two members can be read: state 1 with optime.ts at 1000, and state 2 at 995. The
// others have a text state, an optime that is not a document, or a ts that is no timestamp, and
// the last array entry is a bare int. All of these are skipped, so the lag is 1000 - 995 = 5.
// myState as int64 is still read.
TEST(MongoReplies, MembersThatCannotBeReadAreSkipped) {
  bson_t *repl = BCON_NEW("myState", BCON_INT64(2), "members", "[",
                          "{", "state", BCON_INT32(1), "optime", "{", "ts", BCON_TIMESTAMP(1000, 1), "}", "}",
                          "{", "state", BCON_INT32(2), "optime", "{", "ts", BCON_TIMESTAMP(995, 1), "}", "}",
                          "{", "state", BCON_UTF8("2"), "optime", "{", "ts", BCON_TIMESTAMP(1, 1), "}", "}",
                          "{", "state", BCON_INT32(2), "optime", BCON_TIMESTAMP(2, 1), "}",
                          "{", "state", BCON_INT32(2), "optime", "{", "ts", BCON_INT64(3), "}", "}",
                          BCON_INT32(2), "]");
  vorn_mycustom_data_mongo d{};
  mongo_read_repl_status(repl, d);
  EXPECT_EQ(d.repl_role, 2u);
  EXPECT_EQ(d.repl_behindPrimary, 5u);
  bson_destroy(repl);
}

// A counter with three records and the given id, as init leaves it.
struct Counter : ProbeCounter {
  // Builds the counter from the mongo ops and one configuration line.
  Counter() : ProbeCounter(mongo_ops, "main 127.0.0.1:27017") {}
  vorn_mycustom_data_mongo &cur() { return ProbeCounter::cur<vorn_mycustom_data_mongo>(); }
  vorn_mycustom_data_mongo &delta() { return ProbeCounter::delta<vorn_mycustom_data_mongo>(); }
  // Fills the current record and runs the counter's delta with a 15 s interval. The command count
  // is twice the inserts and the write count equals them, so their rates track OC_I. Connections
  // stay at 5 and the lag at 7.
  void sample(uint64_t inserts, uint64_t iteration, uint64_t role = 0) {
    cur().ok = 1;
    cur().OC_I = inserts;
    cur().OCR_C = inserts * 2;
    cur().Ca_WF = inserts;
    cur().C_C = 5;
    cur().repl_role = role;
    cur().repl_behindPrimary = 7;
    // Rates are per minute over 15 s, so each difference is multiplied by 4.
    c.delta(&c, 15, iteration);
  }
};

TEST(MongoDelta, PerMinuteRatesAndZeroWhenACounterWentDown) {
  Counter k;
  k.sample(1000, 0);
  EXPECT_EQ(k.delta().ok, 0);  // the first cycle only primes
  k.sample(1030, 1);
  EXPECT_EQ(k.delta().ok, 1);
  // (1030 - 1000) * 60 / 15 = 120.
  EXPECT_EQ(k.delta().OC_I, 120u);  // 30 in 15 s
  EXPECT_EQ(k.delta().OCR_C, 240u);
  EXPECT_EQ(k.delta().Ca_WF, 120u);
  EXPECT_EQ(k.delta().C_C, 5u);  // not a rate: as sampled
  k.sample(5, 2);                // the server restarted
  // A count that went down, from 1030 to 5, gives 0 rather than a wrapped difference.
  EXPECT_EQ(k.delta().OC_I, 0u);
  EXPECT_EQ(k.delta().OCR_C, 0u);
  k.sample(1ull << 40, 3);  // a big jump does not overflow
  // (2^40 - 5) * 4 is about 2^42, well inside 64 bits.
  EXPECT_EQ(k.delta().OC_I, ((1ull << 40) - 5) * 4);
  // Marking the current sample failed must clear ok in the delta, whatever the earlier samples
  // held.
  k.cur().ok = 0;
  k.c.delta(&k.c, 15, 4);
  EXPECT_EQ(k.delta().ok, 0);  // a failed poll reports nothing
}

// The key joins report and id. Rates appear as computed (OC_I 120, OCR_C 240, Ca_WF 120), C_C
// appears as sampled, and REPL_R is the role. REPL_BP, the lag of 7, is written only for role 2
// and left out for role 1. Fields sample never sets appear as 0.
TEST(MongoReport, KeysTypesAndTheLagOnlyForASecondary) {
  for (uint64_t role : {1u, 2u}) {
    Counter k;
    k.sample(1000, 0, role);
    k.sample(1030, 1, role);
    bson *b = vorn_bson_create();
    vorn_bson_init(b);
    k.c.tobson(&k.c, b);
    vorn_bson_finish(b);
    std::string json = bson_json(b);
    std::string want =
        std::string("{ \"Mongo_main\" : { \"report\" : \"Mongo\", \"id\" : \"main\", ") +
        "\"ok\" : { \"$numberLong\" : \"1\" }, \"EI_HUB\" : { \"$numberLong\" : \"0\" }, "
        "\"C_C\" : { \"$numberLong\" : \"5\" }, \"BF_A\" : { \"$numberDouble\" : \"0.0\" }, "
        "\"AC_R\" : { \"$numberLong\" : \"0\" }, \"AC_W\" : { \"$numberLong\" : \"0\" }, "
        "\"OC_I\" : { \"$numberLong\" : \"120\" }, \"OC_Q\" : { \"$numberLong\" : \"0\" }, "
        "\"OC_U\" : { \"$numberLong\" : \"0\" }, \"OC_D\" : { \"$numberLong\" : \"0\" }, "
        "\"OC_GM\" : { \"$numberLong\" : \"0\" }, \"OC_C\" : { \"$numberLong\" : \"0\" }, "
        "\"OCR_I\" : { \"$numberLong\" : \"0\" }, \"OCR_Q\" : { \"$numberLong\" : \"0\" }, "
        "\"OCR_U\" : { \"$numberLong\" : \"0\" }, \"OCR_D\" : { \"$numberLong\" : \"0\" }, "
        "\"OCR_GM\" : { \"$numberLong\" : \"0\" }, \"OCR_C\" : { \"$numberLong\" : \"240\" }, "
        "\"REPL_R\" : { \"$numberLong\" : \"" + std::to_string(role) + "\" }, "
        "\"REPL_V\" : { \"$numberLong\" : \"0\" }, " +
        (role == 2 ? "\"REPL_BP\" : { \"$numberLong\" : \"7\" }, " : "") +
        "\"Ca_RI\" : { \"$numberLong\" : \"0\" }, \"Ca_WF\" : { \"$numberLong\" : \"120\" } } }";
    EXPECT_EQ(json, want);
    vorn_bson_destroy(b);
    vorn_bson_free(b);
  }
  // Nothing while the delta is not reportable.
  Counter k;
  // One sample only primes the delta, so tobson writes nothing and the document stays empty.
  k.sample(1000, 0);
  bson *b = vorn_bson_create();
  vorn_bson_init(b);
  k.c.tobson(&k.c, b);
  vorn_bson_finish(b);
  EXPECT_EQ(bson_json(b), "{ }");
  vorn_bson_destroy(b);
  vorn_bson_free(b);
}

// The dump prints the delta, not the raw sample: insert shows 120, not 1030. The per-second
// opcounters, the replica-set fields and the cache counts are not part of it.
TEST(MongoReport, DumpOfTheDelta) {
  Counter k;
  k.sample(1000, 0);
  k.sample(1030, 1);
  testing::internal::CaptureStdout();
  k.c.dump(&k.c);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MyCustom Mongo report main(1) :\n"
            "\textra_info.heap_usage_byte = 0\n"
            "\tconnections.current = 5\n"
            "\tbackgroundFlushing.average_ms = 0.000000\n"
            "\tactiveClients\n"
            "\t\treaders = 0\n"
            "\t\twriters = 0\n"
            "\topcounters\n"
            "\t\tinsert = 120\n"
            "\t\tquery = 0\n"
            "\t\tupdate= 0\n"
            "\t\tdelete = 0\n"
            "\t\tgetmore = 0\n"
            "\t\tcommand = 0\n");
}

}  // namespace
