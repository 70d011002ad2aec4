#include "vorn_networking.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <udns.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bson.h"
#include "vorn_bson.h"
#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_file.h"
#include "vorn_process.h"
#include "vorn_sign.h"
#include "vorn_text.h"

// ---------------------------------------------------------------------------
// Delivery

namespace {

// The collector: serverIp when known, else the configured fallback; an
// unparsable text leaves 0.0.0.0.
sockaddr_in destination(const char *&text) {
  text = config.serverIp[0] ? config.serverIp : config.defaultServerIp;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)config.port);
  if (inet_pton(AF_INET, text, &to.sin_addr) != 1) to.sin_addr.s_addr = 0;
  return to;
}

// Builds the report (printed in debug mode); false when it cannot be made.
bool build_report(unsigned long local_address, vorn_buffer &doc, uint32_t &len,
                  vorn_report_trim trim = vorn_report_trim::none) {
  uint8_t *res = nullptr;
  if (stats_to_bson(&res, &len, local_address, trim) != 0) {
    printf("could not build the report\n");
    return false;
  }
  doc.reset(res);
  if (config.debug) vorn_bson_print_raw(reinterpret_cast<const char *>(res), 3);
  return true;
}

bool sign_packet(const uint8_t *msg, uint32_t len, vorn_buffer &packet, uint32_t &packet_len) {
  uint8_t *out = nullptr;
  if (sign(msg, (int)len, &out, &packet_len) != 0) {
    printf("could not sign the report\n");
    return false;
  }
  packet.reset(out);
  return true;
}

}  // namespace

// Waits until fd is ready for events: 1 ready, 0 the deadline passed, -1 the
// agent is stopping or the wait failed. A termination signal interrupts the
// wait at once; stop is tested at least once a second in any case.
static int wait_ready(int fd, short events, long long deadline_ms) {
  for (;;) {
    if (stop) return -1;
    long long left = deadline_ms - vorn_now_ms();
    if (left <= 0) return 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, (int)(left < 1000 ? left : 1000));
    if (r > 0) return 1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

// The largest UDP payload over IPv4.
constexpr uint32_t VORN_UDP_MAX = 65507;

void send_data() {
  update_ip();
  if (config.proto == 6) {
    send_data_tcp();
    return;
  }
  // A report too large for one datagram still goes out: alerts are left
  // out first, then the custom counters, so the machine's own figures are
  // never lost with them. Said once per run for each step.
  static bool said[3];
  static const char *const what[3] = {"", "alerts", "custom counters"};
  for (int level = 0; level < 3; level++) {
    vorn_buffer doc;
    uint32_t len = 0;
    if (!build_report(0, doc, len, (vorn_report_trim)level)) return;
    uint32_t signed_len = len + (config.secret[0] ? 40 : 0);
    if (signed_len <= VORN_UDP_MAX || level == 2) {
      send_data_udp(doc.get(), len);
      return;
    }
    if (!said[level + 1]) {
      said[level + 1] = true;
      printf("report of %u bytes is over the largest UDP datagram: leaving out %s\n", signed_len, what[level + 1]);
    }
  }
}

namespace {
// One datagram socket, kept from report to report and made again after a
// failed send. It stays unconnected: a collector that is down for a while
// must not make the next report fail with its port-unreachable answer.
vorn_fd udp;
}  // namespace

void send_data_udp(const uint8_t *msg, uint32_t len) {
  const char *text;
  sockaddr_in to = destination(text);
  vorn_buffer packet;
  uint32_t signed_len = 0;
  if (!sign_packet(msg, len, packet, signed_len)) return;
  if (config.debug) printf("sending via UDP to %s:%d ...", text, config.port);
  if (!udp) udp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  ssize_t sent = udp ? sendto(udp.get(), packet.get(), signed_len, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
                              sizeof to)
                     : -1;
  if (sent != (ssize_t)signed_len) {
    printf("sending via udp FAILED %d\n", errno);
    udp.reset();
  } else if (config.debug) {
    printf("DONE\n");
  }
}

void send_data_tcp() {
  const char *text;
  sockaddr_in to = destination(text);
  vorn_fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  int seconds = config.server_tcp_to > 0 ? config.server_tcp_to : 1;
  timeval tv{seconds, 0};
  if (!s || setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    printf("setsockopt failed\n");
    return;
  }
  // One deadline for the whole delivery: the connect and every write. A
  // collector that reads slowly costs at most server_tcp_to seconds, and a
  // termination signal ends the delivery at once.
  long long deadline = vorn_now_ms() + seconds * 1000LL;
  int rc = connect(s.get(), reinterpret_cast<sockaddr *>(&to), sizeof to);
  if (rc != 0 && errno == EINPROGRESS) {
    int w = wait_ready(s.get(), POLLOUT, deadline);
    int err = 0;
    socklen_t el = sizeof err;
    if (w == 1 && getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) {
      rc = 0;
    } else {
      errno = w == 0 ? ETIMEDOUT : (w < 0 ? EINTR : err);
    }
  }
  if (rc != 0) {
    printf("could not bind socket or connect whatever (%s) %d %d\n", text, -1, errno);
    return;
  }
  uint32_t local = encrypt_long(get_socket_local_ip(s.get()), reinterpret_cast<const char *>(config.secret));
  vorn_buffer doc, packet;
  uint32_t doc_len = 0, packet_len = 0;
  if (!build_report(local, doc, doc_len) || !sign_packet(doc.get(), doc_len, packet, packet_len)) return;
  if (config.debug) printf("Sending via TCP to %s:%d ...", text, config.port);
  // The whole packet goes out, however the kernel splits it, before the
  // deadline; a peer that went away fails the write, never the agent.
  const uint8_t *p = packet.get();
  uint32_t left = packet_len;
  while (left > 0) {
    ssize_t n = send(s.get(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      int w = wait_ready(s.get(), POLLOUT, deadline);
      if (w == 1) continue;
      errno = w == 0 ? ETIMEDOUT : EINTR;
      n = -1;
    }
    if (n <= 0) {
      printf("sending via tcp FAILED %d\n", errno);
      return;
    }
    p += n;
    left -= (uint32_t)n;
  }
  if (config.debug) printf("DONE\n");
}

uint32_t get_socket_local_ip(int sockfd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(sockfd, reinterpret_cast<sockaddr *>(&local), &len) != 0 || local.sin_family != AF_INET) return 0;
  if (config.debug) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    printf("Raw IP: %ld\nString IP: '%s'\n", (long)(int32_t)local.sin_addr.s_addr, text);
  }
  return ntohl(local.sin_addr.s_addr);
}

// ---------------------------------------------------------------------------
// Collector address

int dns_rr_counter = 0;

// Built-in name servers and the service domain they serve: deployment
// values, none by default, so only "nameserver" lines and the local resolver
// are asked.
static const char dns_servers_hard[][256] = {""};
static const int dns_servers_hard_count = 0;
static const char service_domain_suffix[] = "";

int endsWith(const char *str, const char *suffix) {
  if (!str || !suffix) return 0;
  size_t n = strlen(str), m = strlen(suffix);
  return n >= m && memcmp(str + n - m, suffix, m) == 0;
}

namespace {

// The system resolver's look-up runs in the C library's helper thread so
// that its wait can be cut to counter_tcp_to (the library itself waits its
// own time-outs, 10 s with a silent name server). A look-up still out when
// the wait ends keeps its request here until it is done: no second one is
// started meanwhile, and the address found before stays in use.
struct system_lookup {
  gaicb request{};
  addrinfo hints{};
  char name[1025] = "";
  bool out = false;  // the request is the library's until it is done
};
system_lookup lookup;

// Frees the result of a finished look-up; false while it is still running.
bool lookup_settled() {
  if (!lookup.out) return true;
  if (gai_error(&lookup.request) == EAI_INPROGRESS) return false;
  if (lookup.request.ar_result) freeaddrinfo(lookup.request.ar_result);
  lookup.request.ar_result = nullptr;
  lookup.out = false;
  return true;
}

}  // namespace

int hostname_to_ip(const char *hostname, char *ip, unsigned cap) {
  // Dotted text needs no look-up.
  in_addr direct;
  if (inet_pton(AF_INET, hostname, &direct) == 1) {
    vorn_copy_n(ip, cap, hostname);
    return 0;
  }
  if (!lookup_settled()) return 1;
  vorn_copy(lookup.name, hostname);
  lookup.hints = addrinfo{};
  lookup.hints.ai_family = AF_INET;
  lookup.hints.ai_socktype = SOCK_DGRAM;
  lookup.request = gaicb{};
  lookup.request.ar_name = lookup.name;
  lookup.request.ar_request = &lookup.hints;
  gaicb *list[1] = {&lookup.request};
  if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return 1;
  lookup.out = true;
  long long deadline = vorn_now_ms() + (config.counter_tcp_to > 0 ? config.counter_tcp_to : 1) * 1000LL;
  while (gai_error(&lookup.request) == EAI_INPROGRESS && !stop) {
    long long left = deadline - vorn_now_ms();
    if (left <= 0) break;
    timespec ts{(time_t)(left / 1000), (long)(left % 1000) * 1000000L};
    gai_suspend(list, 1, &ts);
  }
  if (gai_error(&lookup.request) == EAI_INPROGRESS) {
    gai_cancel(&lookup.request);
    if (!lookup_settled()) return 1;
  }
  int rc = 1;
  const addrinfo *res = gai_error(&lookup.request) == 0 ? lookup.request.ar_result : nullptr;
  char text[INET_ADDRSTRLEN];
  if (res && res->ai_family == AF_INET &&
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr, text, sizeof text)) {
    vorn_copy_n(ip, cap, text);
    rc = 0;
  }
  lookup_settled();
  return rc;
}

// One A query of config.serverName to the name server at address server.
static void ask_name_server(const char *server) {
  struct dns_rr_a4 *result;
  dns_reset(nullptr);
  dns_add_serv(nullptr, server);
  // The query waits at most the network time-out, once.
  dns_set_opt(nullptr, DNS_OPT_TIMEOUT, config.counter_tcp_to > 0 ? config.counter_tcp_to : 1);
  dns_set_opt(nullptr, DNS_OPT_NTRIES, 1);
  if (dns_open(nullptr) < 0) {
    printf("error 2");
    return;
  }
  result = dns_resolve_a4(nullptr, config.serverName, 0);
  if (!result) {
    printf("error 2");
  } else if (result->dnsa4_nrr <= 0) {
    printf("error 1");
  } else {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &result->dnsa4_addr[0], text, sizeof text)) {
      vorn_copy(config.serverIp, text);
      if (config.debug) printf("%s", config.serverIp);
    }
  }
  free(result);
  dns_close(nullptr);
}

void update_ip() {
  if (config.serverName[0] == '\0') return;
  const char(*list)[256] = nullptr;
  int count = 0;
  if (config.dns_servers_count > 0) {
    list = config.dns_servers;
    count = config.dns_servers_count;
  } else if (dns_servers_hard_count > 0 && endsWith(config.serverName, service_domain_suffix)) {
    list = dns_servers_hard;
    count = dns_servers_hard_count;
  }
  if (count == 0) {
    if (config.debug) printf("Updating server ip via local dns... ");
    hostname_to_ip(config.serverName, config.serverIp, sizeof config.serverIp);
    if (config.debug) printf("%s ... done \n", config.serverIp);
    return;
  }
  if (dns_rr_counter >= count || dns_rr_counter < 0) dns_rr_counter = 0;
  const char *entry = list[dns_rr_counter];
  if (config.debug) printf("Updating server ip via %s... ", entry);
  char server[INET_ADDRSTRLEN];
  if (hostname_to_ip(entry, server, sizeof server) != 0)
    printf("error 3");
  else
    ask_name_server(server);
  dns_rr_counter = (dns_rr_counter + 1) % count;
  if (config.debug) printf(" ... done \n");
}
