// fake-mongo: a MongoDB server stand-in that speaks enough of the wire
// protocol for the C driver: OP_QUERY (the legacy handshake on admin.$cmd)
// and OP_MSG, answering hello/isMaster, ping, buildInfo, serverStatus,
// replSetGetStatus, endSessions and saslStart (always refused).
//
//   fake-mongo [--port N] [--figures FILE] [--mode MODE] [--after N] [--delay-ms N] [--verbose]
//
// Listens on 127.0.0.1 (a free port unless --port is given) and prints
// "listening PORT".
//
// FILE is read again for every serverStatus and replSetGetStatus, so a test
// can change the figures between polls. Each line is
//   <dotted.path> <type> <value>     type: int32 int64 double bool string absent
// (the path may hold spaces: the last two words are the type and the value),
// setting a value of the serverStatus document shaped like a real server's;
// or
//   rs myState <n>                  replSetGetStatus answers as a replica set
//   rs member <state> <seconds>     ... with a member whose optime.ts has these seconds
// Without "rs" lines replSetGetStatus fails as on a standalone server.
//
// MODE misbehaves on every connection once N replies (default 0) went well:
//   silent     reads and never answers
//   garbage    answers 4 KiB of bytes that are no message
//   huge-length  answers a header whose length is near 2^31
//   zero-length  answers a header whose length is 0
//   reset      resets the connection
//   slow       answers well, but each reply's first 4 bytes after --delay-ms
//              (default 600) and the rest after as long again: every read
//              the driver makes is short, the exchange as a whole is not
// --verbose prints each command ("command NAME") and the user name of each
// saslStart ("sasl user NAME").

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_io.h"
#include "peer_listen.h"

namespace {

std::string figures_file, mode;
int good_replies = 0;
int delay_ms = 600;
bool verbose = false;
std::atomic<int> connection_ids{0};

// ---------------------------------------------------------------------------
// The serverStatus document: a tree of keys with typed values.

struct Node {
  std::string key;
  std::string type;  // int32 int64 double bool string date doc absent
  std::string value;
  std::vector<Node> kids;
};

Node *child(Node &n, const std::string &key, bool create) {
  for (Node &k : n.kids)
    if (k.key == key) return &k;
  if (!create) return nullptr;
  n.kids.push_back({key, "doc", "", {}});
  return &n.kids.back();
}

void set(Node &root, const std::string &path, const std::string &type, const std::string &value) {
  Node *n = &root;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    n = child(*n, key, true);
    if (dot == std::string::npos) break;
    if (n->type != "doc") {
      n->type = "doc";
      n->value.clear();
    }
    start = dot + 1;
  }
  n->type = type;
  n->value = value;
  n->kids.clear();
}

// What a MongoDB 6.0 standalone answers, cut to a realistic core.
Node default_status() {
  Node r{"", "doc", "", {}};
  const char *rows[][3] = {
      {"host", "string", "fake-mongo"},
      {"version", "string", "6.0.12"},
      {"process", "string", "mongod"},
      {"pid", "int64", "4242"},
      {"uptime", "double", "86400"},
      {"uptimeMillis", "int64", "86400123"},
      {"uptimeEstimate", "int64", "86400"},
      {"localTime", "date", ""},
      {"asserts.regular", "int32", "0"},
      {"asserts.warning", "int32", "0"},
      {"asserts.msg", "int32", "0"},
      {"asserts.user", "int32", "12"},
      {"asserts.tripwire", "int32", "0"},
      {"asserts.rollovers", "int32", "0"},
      {"connections.current", "int32", "5"},
      {"connections.available", "int32", "838855"},
      {"connections.totalCreated", "int32", "40"},
      {"connections.active", "int32", "2"},
      {"connections.threaded", "int32", "5"},
      {"connections.exhaustIsMaster", "int64", "0"},
      {"connections.exhaustHello", "int64", "1"},
      {"connections.awaitingTopologyChanges", "int64", "1"},
      {"extra_info.note", "string", "fields vary by platform"},
      {"extra_info.user_time_us", "int64", "81234567"},
      {"extra_info.system_time_us", "int64", "23456789"},
      {"extra_info.maximum_resident_set_kb", "int64", "181340"},
      {"extra_info.page_faults", "int64", "12"},
      {"extra_info.voluntary_context_switches", "int64", "912345"},
      {"extra_info.involuntary_context_switches", "int64", "4567"},
      {"globalLock.totalTime", "int64", "86400123000"},
      {"globalLock.currentQueue.total", "int32", "0"},
      {"globalLock.currentQueue.readers", "int32", "0"},
      {"globalLock.currentQueue.writers", "int32", "0"},
      {"globalLock.activeClients.total", "int32", "0"},
      {"globalLock.activeClients.readers", "int32", "0"},
      {"globalLock.activeClients.writers", "int32", "0"},
      {"network.bytesIn", "int64", "123456"},
      {"network.bytesOut", "int64", "654321"},
      {"network.numRequests", "int64", "1234"},
      {"opcounters.insert", "int64", "0"},
      {"opcounters.query", "int64", "0"},
      {"opcounters.update", "int64", "0"},
      {"opcounters.delete", "int64", "0"},
      {"opcounters.getmore", "int64", "0"},
      {"opcounters.command", "int64", "0"},
      {"opcountersRepl.insert", "int64", "0"},
      {"opcountersRepl.query", "int64", "0"},
      {"opcountersRepl.update", "int64", "0"},
      {"opcountersRepl.delete", "int64", "0"},
      {"opcountersRepl.getmore", "int64", "0"},
      {"opcountersRepl.command", "int64", "0"},
      {"wiredTiger.cache.bytes currently in the cache", "int64", "1048576"},
      {"wiredTiger.cache.maximum bytes configured", "int64", "268435456"},
      {"wiredTiger.cache.pages read into cache", "int64", "0"},
      {"wiredTiger.cache.pages written from cache", "int64", "0"},
      {"mem.bits", "int32", "64"},
      {"mem.resident", "int32", "177"},
      {"mem.virtual", "int32", "2581"},
      {"mem.supported", "bool", "true"},
  };
  for (auto &row : rows) set(r, row[0], row[1], row[2]);
  return r;
}

void append(bson_t *b, const Node &n) {
  const char *k = n.key.c_str();
  if (n.type == "doc") {
    bson_t sub;
    bson_append_document_begin(b, k, -1, &sub);
    for (const Node &c : n.kids) append(&sub, c);
    bson_append_document_end(b, &sub);
  } else if (n.type == "int32") {
    bson_append_int32(b, k, -1, (int32_t)strtol(n.value.c_str(), nullptr, 10));
  } else if (n.type == "int64") {
    bson_append_int64(b, k, -1, strtoll(n.value.c_str(), nullptr, 10));
  } else if (n.type == "double") {
    bson_append_double(b, k, -1, strtod(n.value.c_str(), nullptr));
  } else if (n.type == "bool") {
    bson_append_bool(b, k, -1, n.value == "true" || n.value == "1");
  } else if (n.type == "string") {
    bson_append_utf8(b, k, -1, n.value.c_str(), -1);
  } else if (n.type == "date") {
    bson_append_date_time(b, k, -1, (int64_t)time(nullptr) * 1000);
  }
}

struct Figures {
  Node status = default_status();
  bool replica_set = false;
  int my_state = 0;
  std::vector<std::pair<int, uint32_t>> members;  // state, optime seconds
};

Figures read_figures() {
  Figures f;
  if (figures_file.empty()) return f;
  std::ifstream in(figures_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.size() < 3) continue;
    if (w[0] == "rs") {
      f.replica_set = true;
      if (w[1] == "myState") f.my_state = atoi(w[2].c_str());
      if (w[1] == "member" && w.size() >= 4) f.members.push_back({atoi(w[2].c_str()), (uint32_t)atol(w[3].c_str())});
      continue;
    }
    std::string path = w[0];
    for (size_t i = 1; i + 2 < w.size(); i++) path += " " + w[i];
    set(f.status, path, w[w.size() - 2], w[w.size() - 1]);
  }
  return f;
}

// ---------------------------------------------------------------------------
// Replies

bson_t *ok_reply() {
  bson_t *b = bson_new();
  return b;
}

void finish_ok(bson_t *b) { bson_append_double(b, "ok", -1, 1.0); }

bson_t *error_reply(const char *msg, int code, const char *name) {
  bson_t *b = bson_new();
  bson_append_double(b, "ok", -1, 0.0);
  bson_append_utf8(b, "errmsg", -1, msg, -1);
  bson_append_int32(b, "code", -1, code);
  bson_append_utf8(b, "codeName", -1, name, -1);
  return b;
}

bson_t *hello_reply(const bson_t *cmd, int conn_id) {
  bson_t *b = ok_reply();
  bson_append_bool(b, "helloOk", -1, true);
  bson_append_bool(b, "ismaster", -1, true);
  bson_append_bool(b, "isWritablePrimary", -1, true);
  bson_append_int32(b, "maxBsonObjectSize", -1, 16777216);
  bson_append_int32(b, "maxMessageSizeBytes", -1, 48000000);
  bson_append_int32(b, "maxWriteBatchSize", -1, 100000);
  bson_append_date_time(b, "localTime", -1, (int64_t)time(nullptr) * 1000);
  bson_append_int32(b, "logicalSessionTimeoutMinutes", -1, 30);
  bson_append_int32(b, "connectionId", -1, conn_id);
  bson_append_int32(b, "minWireVersion", -1, 0);
  bson_append_int32(b, "maxWireVersion", -1, 17);
  bson_append_bool(b, "readOnly", -1, false);
  bson_iter_t it;
  if (bson_iter_init_find(&it, cmd, "saslSupportedMechs")) {
    bson_t arr;
    bson_append_array_begin(b, "saslSupportedMechs", -1, &arr);
    bson_append_utf8(&arr, "0", -1, "SCRAM-SHA-1", -1);
    bson_append_utf8(&arr, "1", -1, "SCRAM-SHA-256", -1);
    bson_append_array_end(b, &arr);
  }
  finish_ok(b);
  return b;
}

bson_t *repl_reply() {
  Figures f = read_figures();
  if (!f.replica_set) return error_reply("not running with --replSet", 76, "NoReplicationEnabled");
  bson_t *b = bson_new();
  bson_append_utf8(b, "set", -1, "rs0", -1);
  bson_append_date_time(b, "date", -1, (int64_t)time(nullptr) * 1000);
  bson_append_int32(b, "myState", -1, f.my_state);
  bson_append_int64(b, "term", -1, 1);
  bson_t arr;
  bson_append_array_begin(b, "members", -1, &arr);
  int i = 0;
  for (auto [state, seconds] : f.members) {
    char key[16];
    snprintf(key, sizeof key, "%d", i);
    bson_t m, optime;
    bson_append_document_begin(&arr, key, -1, &m);
    bson_append_int32(&m, "_id", -1, i);
    std::string name = "mongo" + std::to_string(i) + ":27017";
    bson_append_utf8(&m, "name", -1, name.c_str(), -1);
    bson_append_double(&m, "health", -1, 1.0);
    bson_append_int32(&m, "state", -1, state);
    bson_append_utf8(&m, "stateStr", -1, state == 1 ? "PRIMARY" : state == 2 ? "SECONDARY" : "OTHER", -1);
    bson_append_int32(&m, "uptime", -1, 86400);
    bson_append_document_begin(&m, "optime", -1, &optime);
    bson_append_timestamp(&optime, "ts", -1, seconds, 1);
    bson_append_int64(&optime, "t", -1, 1);
    bson_append_document_end(&m, &optime);
    bson_append_date_time(&m, "optimeDate", -1, (int64_t)seconds * 1000);
    bson_append_bool(&m, "self", -1, i == 0);
    bson_append_document_end(&arr, &m);
    i++;
  }
  bson_append_array_end(b, &arr);
  finish_ok(b);
  return b;
}

bson_t *status_reply() {
  Figures f = read_figures();
  bson_t *b = bson_new();
  for (const Node &n : f.status.kids) append(b, n);
  finish_ok(b);
  return b;
}

// The user name from a SCRAM client-first message "n,,n=<user>,r=<nonce>".
std::string scram_user(const bson_t *cmd) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, cmd, "payload") || !BSON_ITER_HOLDS_BINARY(&it)) return "";
  uint32_t len = 0;
  const uint8_t *data = nullptr;
  bson_subtype_t sub;
  bson_iter_binary(&it, &sub, &len, &data);
  std::string msg((const char *)data, len);
  size_t n = msg.find("n=");
  if (n == std::string::npos) return "";
  size_t end = msg.find(",r=", n);
  return msg.substr(n + 2, end == std::string::npos ? std::string::npos : end - n - 2);
}

bson_t *answer(const bson_t *cmd, int conn_id) {
  bson_iter_t it;
  std::string name;
  if (bson_iter_init(&it, cmd) && bson_iter_next(&it)) name = bson_iter_key(&it);
  if (verbose) {
    printf("command %s\n", name.c_str());
    fflush(stdout);
  }
  if (name == "hello" || name == "isMaster" || name == "ismaster") return hello_reply(cmd, conn_id);
  if (name == "ping" || name == "endSessions") {
    bson_t *b = ok_reply();
    finish_ok(b);
    return b;
  }
  if (name == "buildInfo" || name == "buildinfo") {
    bson_t *b = ok_reply();
    bson_append_utf8(b, "version", -1, "6.0.12", -1);
    bson_append_int32(b, "maxBsonObjectSize", -1, 16777216);
    finish_ok(b);
    return b;
  }
  if (name == "serverStatus") return status_reply();
  if (name == "replSetGetStatus") return repl_reply();
  if (name == "saslStart") {
    if (verbose) {
      printf("sasl user %s\n", scram_user(cmd).c_str());
      fflush(stdout);
    }
    return error_reply("Authentication failed.", 18, "AuthenticationFailed");
  }
  std::string msg = "no such command: '" + name + "'";
  return error_reply(msg.c_str(), 59, "CommandNotFound");
}

// ---------------------------------------------------------------------------
// The wire

constexpr int32_t OP_REPLY = 1, OP_QUERY = 2004, OP_MSG = 2013;

void put32(std::string &s, int32_t v) {
  uint32_t u = (uint32_t)v;
  for (int i = 0; i < 4; i++) s += (char)((u >> (8 * i)) & 0xff);
}
int32_t get32(const char *p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; i++) u |= (uint32_t)(unsigned char)p[i] << (8 * i);
  return (int32_t)u;
}

std::string frame(int32_t request_id, int32_t opcode, const std::string &body) {
  static std::atomic<int32_t> ids{1000};
  std::string s;
  put32(s, (int32_t)(16 + body.size()));
  put32(s, ids++);
  put32(s, request_id);
  put32(s, opcode);
  return s + body;
}

void misbehave(int c) {
  char buf[4096];
  if (mode == "silent") {
    while (read(c, buf, sizeof buf) > 0) {
    }
  } else if (mode == "garbage") {
    std::string g(4096, '\0');
    for (size_t i = 0; i < g.size(); i++) g[i] = (char)((i * 7919 + 13) % 251);
    send_all(c, g);
    while (read(c, buf, sizeof buf) > 0) {
    }
  } else if (mode == "huge-length" || mode == "zero-length") {
    std::string h;
    put32(h, mode == "huge-length" ? 0x7ffffff0 : 0);
    put32(h, 1);
    put32(h, 0);
    put32(h, OP_MSG);
    h += std::string(64, '\0');
    send_all(c, h);
    while (read(c, buf, sizeof buf) > 0) {
    }
  } else if (mode == "reset") {
    linger l{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}

void serve(int c) {
  int conn_id = ++connection_ids;
  for (int replies = 0;; replies++) {
    bool slow = mode == "slow" && replies >= good_replies;
    if (!mode.empty() && mode != "slow" && replies >= good_replies) {
      misbehave(c);
      break;
    }
    char head[16];
    if (!read_all(c, head, sizeof head)) break;
    int32_t len = get32(head), request_id = get32(head + 4), opcode = get32(head + 12);
    if (len < 16 || len > 48000000) break;
    std::string body((size_t)len - 16, '\0');
    if (!read_all(c, body.data(), body.size())) break;
    bson_t *cmd = nullptr;
    if (opcode == OP_QUERY) {
      // flags, collection name, skip, count, query
      size_t p = 4;
      size_t nul = body.find('\0', p);
      if (nul == std::string::npos || nul + 9 + 4 > body.size()) break;
      p = nul + 1 + 8;
      cmd = bson_new_from_data((const uint8_t *)body.data() + p, (size_t)get32(body.data() + p));
    } else if (opcode == OP_MSG) {
      // flags, then sections; the command is the kind-0 section.
      size_t p = 4;
      while (p < body.size() && !cmd) {
        char kind = body[p++];
        if (p + 4 > body.size()) break;
        int32_t size = get32(body.data() + p);
        if (size < 5 || p + (size_t)size > body.size()) break;
        if (kind == 0) cmd = bson_new_from_data((const uint8_t *)body.data() + p, (size_t)size);
        p += (size_t)size;
      }
    }
    if (!cmd) break;
    bson_t *reply = answer(cmd, conn_id);
    std::string doc((const char *)bson_get_data(reply), reply->len);
    std::string out;
    if (opcode == OP_QUERY) {
      std::string r;
      put32(r, 8);  // AwaitCapable
      put32(r, 0);  // cursor id, 8 bytes
      put32(r, 0);
      put32(r, 0);  // starting from
      put32(r, 1);  // one document
      out = frame(request_id, OP_REPLY, r + doc);
    } else {
      std::string r;
      put32(r, 0);
      r += '\0';
      out = frame(request_id, OP_MSG, r + doc);
    }
    bson_destroy(reply);
    bson_destroy(cmd);
    if (slow) {
      usleep((useconds_t)delay_ms * 1000);
      if (!send_all(c, out.substr(0, 4))) break;
      usleep((useconds_t)delay_ms * 1000);
      out.erase(0, 4);
    }
    if (!send_all(c, out)) break;
  }
  close(c);
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  int port = 0;
  for (int i = 1; i < argc; i++) {
    std::string k = argv[i];
    if (k == "--verbose") {
      verbose = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (k == "--port") port = atoi(argv[++i]);
    else if (k == "--figures") figures_file = argv[++i];
    else if (k == "--mode") mode = argv[++i];
    else if (k == "--after") good_replies = atoi(argv[++i]);
    else if (k == "--delay-ms") delay_ms = atoi(argv[++i]);
  }
  int s = peer_listen_tcp("fake-mongo", port);
  if (s < 0) return 1;
  printf("listening %d\n", port);
  fflush(stdout);
  peer_serve(s, serve);
}
