// fake-elastic: a stand-in for an Elasticsearch node's HTTP API, for tests
// on machines where no Elasticsearch runs.
//
//   fake-elastic --state FILE [--port N]
//
// Listens on 127.0.0.1 (a free port unless --port is given), prints
// "listening PORT", then "accepted N" for each connection and
// "GET PATH host=yes|no" for each request. It answers
//   GET /_nodes/<any>/stats/thread_pool  node statistics shaped like a real
//       cluster's: three nodes, each with thirteen thread pools holding
//       threads/queue/active/rejected/largest/completed
//   GET /_cluster/health                 the cluster health document
// A request without a Host header gets 400, as from a real HTTP/1.1 server.
//
// FILE holds "key value" lines and is read again for every request, so a
// test changes the figures between polls:
//   node NAME            key of the node the figures belong to (node-1)
//   status WORD          cluster status (green)
//   relocating N, initializing N, unassigned N    shard counts
//   search_queue N, search_active N               the search pool
//   pool_queue N, pool_active N                   each of the other pools
//   drop_queue 1         the "write" pool has no "queue"
//   mode MODE            how to answer:
//     normal   Content-Length, connection kept open
//     chunked  chunked transfer encoding in 1000-byte chunks
//     close    no Content-Length, "Connection: close", then closes
//     linger   Content-Length and "Connection: close", but keeps the
//              connection open and never answers on it again
//     split    the headers alone, then the body in 4096-byte pieces 50 ms apart
//     silent   reads requests and never answers
//     garbage  4 KiB of bytes that are no protocol's
//     huge     announces and sends 20 MiB

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "peer_io.h"
#include "peer_listen.h"

namespace {

std::string state_file;
std::mutex print_lock;

void say(const std::string &line) {
  std::lock_guard<std::mutex> g(print_lock);
  printf("%s\n", line.c_str());
  fflush(stdout);
}

std::map<std::string, std::string> read_state() {
  std::map<std::string, std::string> s{{"node", "node-1"},      {"status", "green"},     {"relocating", "0"},
                                       {"initializing", "0"},   {"unassigned", "0"},     {"search_queue", "0"},
                                       {"search_active", "0"},  {"pool_queue", "0"},     {"pool_active", "0"},
                                       {"drop_queue", "0"},     {"mode", "normal"}};
  std::ifstream f(state_file);
  std::string k, v;
  while (f >> k >> v) s[k] = v;
  return s;
}

const char *const kPools[] = {"analyze", "fetch_shard_started", "fetch_shard_store", "flush", "force_merge",
                              "generic", "get",                 "management",        "refresh", "search",
                              "snapshot", "warmer",             "write"};

std::string pools(std::map<std::string, std::string> &s, bool ours, int salt) {
  std::string out = "{";
  int i = 0;
  for (const char *p : kPools) {
    bool search = strcmp(p, "search") == 0;
    std::string queue = ours ? s[search ? "search_queue" : "pool_queue"] : std::to_string(salt + i);
    std::string active = ours ? s[search ? "search_active" : "pool_active"] : std::to_string(salt * 2 + i);
    bool drop = ours && s["drop_queue"] == "1" && strcmp(p, "write") == 0;
    char buf[512];
    snprintf(buf, sizeof buf,
             "%s\"%s\":{\"threads\":%d,%s\"active\":%s,\"rejected\":%d,\"largest\":%d,\"completed\":%d}",
             i ? "," : "", p, 1 + i % 4, drop ? "" : ("\"queue\":" + queue + ",").c_str(), active.c_str(),
             i % 3, 4 + i, 1000 * (i + 1) + salt);
    out += buf;
    i++;
  }
  return out + "}";
}

std::string node_doc(std::map<std::string, std::string> &s, const std::string &key, bool ours, int n) {
  char head[1024];
  snprintf(head, sizeof head,
           "\"%s\":{\"timestamp\":1797086400%03d,\"name\":\"es-%d\",\"transport_address\":\"127.0.0.%d:9300\","
           "\"host\":\"127.0.0.%d\",\"ip\":\"127.0.0.%d:9300\",\"roles\":[\"data\",\"ingest\",\"master\","
           "\"ml\",\"remote_cluster_client\",\"transform\"],\"attributes\":{\"ml.machine_memory\":\"8201367552\","
           "\"xpack.installed\":\"true\",\"ml.max_jvm_size\":\"4102029312\"},\"thread_pool\":",
           key.c_str(), n, n, n + 1, n + 1, n + 1);
  return head + pools(s, ours, 3 * n) + "}";
}

std::string nodes_stats(std::map<std::string, std::string> &s) {
  std::string doc =
      "{\"_nodes\":{\"total\":3,\"successful\":3,\"failed\":0},\"cluster_name\":\"vorn-test\",\"nodes\":{";
  doc += node_doc(s, "Xq3fJ8bFTm2mYk0aDk1v9w", false, 1) + ",";
  doc += node_doc(s, s["node"], true, 2) + ",";
  doc += node_doc(s, "pL0s7dQhRkWc5nZ2uEa4Yg", false, 3);
  return doc + "}}";
}

std::string health(std::map<std::string, std::string> &s) {
  return "{\"cluster_name\":\"vorn-test\",\"status\":\"" + s["status"] +
         "\",\"timed_out\":false,\"number_of_nodes\":3,\"number_of_data_nodes\":3,\"active_primary_shards\":12,"
         "\"active_shards\":24,\"relocating_shards\":" +
         s["relocating"] + ",\"initializing_shards\":" + s["initializing"] +
         ",\"unassigned_shards\":" + s["unassigned"] +
         ",\"delayed_unassigned_shards\":0,\"number_of_pending_tasks\":0,\"number_of_in_flight_fetch\":0,"
         "\"task_max_waiting_in_queue_millis\":0,\"active_shards_percent_as_number\":100.0}";
}

// Answers one request; false when the connection is to end.
bool answer(int c, const std::string &request) {
  std::string line = request.substr(0, request.find("\r\n"));
  std::string path = line.size() > 4 ? line.substr(4, line.find(' ', 4) - 4) : "";
  std::string lower = request;
  for (char &ch : lower) ch = (char)tolower((unsigned char)ch);
  bool host = lower.find("\r\nhost:") != std::string::npos;
  say("GET " + path + " host=" + (host ? "yes" : "no"));
  std::map<std::string, std::string> s = read_state();
  const std::string &mode = s["mode"];
  if (mode == "silent") return true;
  if (mode == "garbage") {
    std::string g(4096, '\0');
    for (size_t i = 0; i < g.size(); i++) g[i] = (char)((i * 7919 + 13) % 251);
    send_all(c, g);
    return true;
  }
  if (mode == "huge") {
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 20971520\r\n\r\n{\"nodes\":");
    std::string filler(1 << 16, ' ');
    for (size_t sent = 0; sent < (20u << 20); sent += filler.size())
      if (!send_all(c, filler)) break;
    return false;
  }
  std::string body, status = "200 OK";
  if (!host) {
    status = "400 Bad Request";
    body = "{\"error\":\"missing Host header\",\"status\":400}";
  } else if (path.rfind("/_nodes/", 0) == 0 && path.find("/stats/thread_pool") != std::string::npos) {
    body = nodes_stats(s);
  } else if (path == "/_cluster/health") {
    body = health(s);
  } else {
    status = "404 Not Found";
    body = "{\"error\":\"no handler found for uri [" + path + "]\",\"status\":404}";
  }
  std::string head = "HTTP/1.1 " + status + "\r\nX-elastic-product: Elasticsearch\r\ncontent-type: application/json";
  if (!host) {
    send_all(c, head + "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return false;
  }
  if (mode == "chunked") {
    std::string out = head + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 1000) {
      std::string piece = body.substr(at, 1000);
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    return send_all(c, out + "0\r\n\r\n");
  }
  if (mode == "close") {
    send_all(c, head + "\r\nConnection: close\r\n\r\n" + body);
    return false;
  }
  std::string length = "\r\ncontent-length: " + std::to_string(body.size());
  if (mode == "linger") {
    send_all(c, head + length + "\r\nConnection: close\r\n\r\n" + body);
    char buf[4096];
    while (read(c, buf, sizeof buf) > 0) {
    }
    return false;
  }
  if (mode == "split") {
    if (!send_all(c, head + length + "\r\n\r\n")) return false;
    for (size_t at = 0; at < body.size(); at += 4096) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!send_all(c, body.substr(at, 4096))) return false;
    }
    return true;
  }
  return send_all(c, head + length + "\r\n\r\n" + body);
}

void serve(int c) {
  std::string in;
  char buf[4096];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) {
        close(c);
        return;
      }
      in.append(buf, (size_t)n);
    }
    std::string request = in.substr(0, end + 4);
    in.erase(0, end + 4);
    if (!answer(c, request)) break;
  }
  close(c);
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") port = atoi(argv[i + 1]);
    else if (k == "--state") state_file = argv[i + 1];
  }
  int s = peer_listen_tcp("fake-elastic", port);
  if (s < 0) return 1;
  say("listening " + std::to_string(port));
  peer_serve(s, serve, [](unsigned n) { say("accepted " + std::to_string(n)); });
}
