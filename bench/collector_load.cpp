// vorn-collector-load: the collector under a fleet's load, beside the bare
// floor of the same run.
//
//   vorn-collector-load --collector PATH [--report FILE] [--agents N]
//                       [--rates R1,R2,...] [--seconds S] [--threads N]
//
// A real captured report is signed as N distinct agents (its "id" set to
// 1..N) and sent over loopback at each offered rate for S seconds, from 64
// sockets as a fleet would (so SO_REUSEPORT spreads them). Each rate is sent
// twice in the same run: to the floor (a receiver with the collector's
// sockets, threads and recvmmsg batches that only counts datagrams) and to
// the collector. For each it prints accepted/sent and the receiver's CPU
// per report; then the collector's memory per agent and the time of one
// /metrics for the N agents, plain and gzip.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr const char *secret = "bench-load-secret";
constexpr int sender_sockets = 64;

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// CPU seconds (user + system) a process used so far.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; rest >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int free_port() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  bind(s, (sockaddr *)&a, sizeof a);
  getsockname(s, (sockaddr *)&a, &len);
  close(s);
  return ntohs(a.sin_port);
}

// One GET over loopback within 30 s; the body, or "" on failure.
std::string http_get(int port, const std::string &path, bool gzip, double *took = nullptr, size_t *bytes = nullptr) {
  auto start = steady::now();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  timeval tv{30, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(s, (sockaddr *)&a, sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      (gzip ? "Accept-Encoding: gzip\r\n" : "") + "Connection: close\r\n\r\n";
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
      char buf[65536];
      for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, (size_t)n);
    }
  }
  close(s);
  if (took) *took = seconds_since(start);
  if (bytes) *bytes = out.size();
  size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

double metric(const std::string &text, const std::string &series) {
  size_t at = text.find("\n" + series + " ");
  return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

// ---------------------------------------------------------------------------
// The packets: one signed report per agent

std::vector<std::string> fleet_packets(const std::string &doc, int agents) {
  // The captured report opens with its int32 "id".
  if (doc.size() < 12 || doc[4] != 0x10 || doc.compare(5, 3, std::string("id\0", 3)) != 0) {
    fprintf(stderr, "the report does not open with an int32 \"id\"\n");
    exit(2);
  }
  // The captured report's interval is 1 s; a fleet's agents report every
  // minute or so, and none may fall silent while the benchmark runs.
  std::string fleet_doc = doc;
  static const std::string interval("\x10interval", 10);  // type, key and its closing 0
  size_t at = fleet_doc.find(interval);
  if (at != std::string::npos && at + 15 <= fleet_doc.size()) {
    uint32_t sixty = htole32(60);
    memcpy(&fleet_doc[at + 10], &sixty, 4);  // the key's closing 0, then the int32
  }
  std::vector<std::string> out;
  out.reserve((size_t)agents);
  for (int i = 1; i <= agents; i++) {
    std::string p = fleet_doc;
    uint32_t id = htole32((uint32_t)i);
    memcpy(&p[8], &id, 4);
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA_CTX c;
    SHA1_Init(&c);
    SHA1_Update(&c, p.data(), p.size());
    SHA1_Update(&c, secret, strlen(secret));
    SHA1_Final(d, &c);
    static const char hex[] = "0123456789abcdef";
    for (unsigned char b : d) {
      p += hex[b >> 4];
      p += hex[b & 15];
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Sends packets round-robin at `rate` per second (0: as fast as it can) for
// `seconds`; returns how many were sent.
uint64_t send_at(const std::vector<std::string> &packets, int port, double rate, double seconds) {
  std::vector<int> socks;
  sockaddr_in to = loopback(port);
  for (int i = 0; i < sender_sockets; i++) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    connect(s, (sockaddr *)&to, sizeof to);
    socks.push_back(s);
  }
  constexpr int batch = 32;
  mmsghdr msgs[batch];
  iovec iov[batch];
  uint64_t sent = 0;
  size_t next = 0;
  auto start = steady::now();
  for (;;) {
    double elapsed = seconds_since(start);
    if (elapsed >= seconds) break;
    uint64_t due = rate > 0 ? (uint64_t)(rate * elapsed) : sent + batch * 4;
    if (due <= sent) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    // One socket per batch: the agents of a batch share a source port.
    while (sent < due) {
      int n = (int)std::min<uint64_t>(batch, due - sent);
      int sock = socks[(next / batch) % socks.size()];
      for (int i = 0; i < n; i++) {
        const std::string &p = packets[(next + i) % packets.size()];
        iov[i] = {(void *)p.data(), p.size()};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int k = sendmmsg(sock, msgs, n, 0);
      if (k <= 0) break;
      sent += (uint64_t)k;
      next += (size_t)k;
    }
  }
  for (int s : socks) close(s);
  return sent;
}

// ---------------------------------------------------------------------------
// The floor: the collector's sockets, threads and batches, counting only

[[noreturn]] void floor_receiver(int port, int threads, std::atomic<uint64_t> *count) {
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1, bytes = 16 << 20;
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in a = loopback(port);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0) _exit(3);
    ts.emplace_back([s, count] {
      constexpr int batch = 32;
      constexpr size_t slot = 65536;
      std::unique_ptr<uint8_t[]> bufs(new uint8_t[batch * slot]);
      mmsghdr msgs[batch];
      iovec iov[batch];
      for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        for (;;) {
          for (int i = 0; i < batch; i++) {
            iov[i] = {bufs.get() + i * slot, slot};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
          }
          int n = recvmmsg(s, msgs, batch, MSG_DONTWAIT, nullptr);
          if (n <= 0) break;
          count->fetch_add((uint64_t)n, std::memory_order_relaxed);
        }
      }
    });
  }
  for (std::thread &t : ts) t.join();
  _exit(0);
}

// ---------------------------------------------------------------------------

struct receiver {
  pid_t pid = -1;
  int port = 0, metrics_port = 0;
  std::atomic<uint64_t> *floor_count = nullptr;  // the floor's count (shared memory)

  uint64_t count() const {
    if (floor_count) return floor_count->load();
    return (uint64_t)metric(http_get(metrics_port, "/metrics", false), "vorn_collector_reports_accepted_total");
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++) usleep(20000);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

receiver start_floor(int threads) {
  receiver r;
  r.port = free_port();
  void *shared = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  r.floor_count = new (shared) std::atomic<uint64_t>(0);
  r.pid = fork();
  if (r.pid == 0) floor_receiver(r.port, threads, r.floor_count);
  usleep(200000);
  return r;
}

receiver start_collector(const char *path, int threads) {
  receiver r;
  r.port = free_port();
  r.metrics_port = free_port();
  r.pid = fork();
  if (r.pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    setenv("VORN_SECRET", secret, 1);
    std::string port = std::to_string(r.port), metrics = "127.0.0.1:" + std::to_string(r.metrics_port),
                t = std::to_string(threads);
    execl(path, path, "--port", port.c_str(), "--metrics", metrics.c_str(), "--threads", t.c_str(), (char *)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100 && http_get(r.metrics_port, "/metrics", false).empty(); i++) usleep(20000);
  return r;
}

struct run_result {
  uint64_t sent, accepted;
  double cpu_us_per_report;
};

run_result offer(receiver &r, const std::vector<std::string> &packets, double rate, double seconds) {
  // The counts are read outside the measured CPU time (a /metrics for
  // every agent is no part of receiving).
  uint64_t before = r.count();
  double cpu0 = cpu_seconds(r.pid);
  uint64_t sent = send_at(packets, r.port, rate, seconds);
  // What is queued is still taken: wait until the receiver is idle.
  double now = cpu_seconds(r.pid), last;
  do {
    last = now;
    usleep(300000);
    now = cpu_seconds(r.pid);
  } while (now != last);
  double cpu = now - cpu0;
  uint64_t accepted = r.count() - before;
  return {sent, accepted, accepted ? cpu * 1e6 / (double)accepted : 0};
}

void print_run(const char *who, double rate, double seconds, const run_result &x) {
  char offered[32];
  if (rate > 0) snprintf(offered, sizeof offered, "%.0f/s", rate);
  else snprintf(offered, sizeof offered, "max");
  printf("%-9s offered=%-8s sent=%-8llu (%.0f/s) accepted=%-8llu (%.0f/s) accepted/sent=%.4f cpu_us_per_report=%.2f\n",
         who, offered, (unsigned long long)x.sent, (double)x.sent / seconds, (unsigned long long)x.accepted,
         (double)x.accepted / seconds, x.sent ? (double)x.accepted / (double)x.sent : 0, x.cpu_us_per_report);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  const char *collector_path = nullptr;
  std::string report = VORN_TEST_DATA "/report_id42_redis_memcache_custom.bson";
  int agents = 10000, threads = (int)std::thread::hardware_concurrency();
  double seconds = 5;
  std::vector<double> rates = {40000, 50000, 60000, 80000, 0};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--collector") collector_path = argv[i + 1];
    else if (a == "--report") report = v;
    else if (a == "--agents") agents = std::stoi(v);
    else if (a == "--seconds") seconds = std::stod(v);
    else if (a == "--threads") threads = std::stoi(v);
    else if (a == "--rates") {
      rates.clear();
      std::stringstream ss(v);
      for (std::string r; std::getline(ss, r, ',');) rates.push_back(r == "max" ? 0 : std::stod(r));
    }
  }
  if (!collector_path) {
    fprintf(stderr, "usage: vorn-collector-load --collector PATH [--report FILE] [--agents N] [--rates R1,R2,max] "
                    "[--seconds S] [--threads N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::ifstream f(report, std::ios::binary);
  std::string doc((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> packets = fleet_packets(doc, agents);
  printf("%d agents, report of %zu bytes signed (%zu bytes a packet), %d receiver threads, %.0f s per rate, "
         "%d CPUs\n",
         agents, doc.size(), packets[0].size(), threads, seconds, (int)std::thread::hardware_concurrency());

  // Memory per agent: the collector's resident set after one agent's
  // reports, then after every agent's.
  receiver col = start_collector(collector_path, threads);
  std::vector<std::string> one(packets.begin(), packets.begin() + 1);
  offer(col, one, 2000, 1);
  long rss0 = rss_kib(col.pid);
  run_result all = offer(col, packets, 20000, (double)agents / 20000 + 0.5);
  long rss1 = rss_kib(col.pid);
  printf("collector memory: %ld KiB with 1 agent, %ld KiB with %d agents: %.0f bytes per agent (%llu/%llu accepted)\n",
         rss0, rss1, agents, (double)(rss1 - rss0) * 1024 / agents, (unsigned long long)all.accepted,
         (unsigned long long)all.sent);

  // /metrics for every agent.
  double took, took_gz;
  size_t bytes, bytes_gz;
  std::string body = http_get(col.metrics_port, "/metrics", false, &took, &bytes);
  http_get(col.metrics_port, "/metrics", true, &took_gz, &bytes_gz);
  size_t series = 0;
  for (size_t at = 0; (at = body.find("\nvorn_", at)) != std::string::npos; at++) series++;
  printf("/metrics for %d agents: %.3f s for %.1f MB (%zu series; render %.3f s), gzip %.3f s for %.1f MB\n", agents,
         took, (double)bytes / 1e6, series, metric(body, "vorn_collector_scrape_duration_seconds"), took_gz,
         (double)bytes_gz / 1e6);
  col.stop();

  // Each rate against the floor, then against the collector.
  for (double rate : rates) {
    receiver fl = start_floor(threads);
    print_run("floor", rate, seconds, offer(fl, packets, rate, seconds));
    fl.stop();
    receiver c = start_collector(collector_path, threads);
    offer(c, packets, 20000, (double)agents / 20000);  // every agent known
    print_run("collector", rate, seconds, offer(c, packets, rate, seconds));
    std::string m = http_get(c.metrics_port, "/metrics", false);
    printf("          kernel queue drops=%.0f dropped=%.0f\n", metric(m, "vorn_collector_udp_receive_queue_drops_total"),
           metric(m, "vorn_collector_reports_dropped_total{reason=\"bad_signature\"}") +
               metric(m, "vorn_collector_reports_dropped_total{reason=\"not_decodable\"}"));
    c.stop();
  }
  return 0;
}
