/*
 * Polls a RabbitMQ node through its management HTTP API. split_conf cuts the configuration text
 * into id, credentials, host and port, which rabbit_parse_conf copies into the record and
 * rabbit_check judges before use. rabbit_init parses that text once and keeps the Basic
 * credentials. Each rabbit_update resolves the address (a container's or the host's) and sends two
 * GETs on one client, first the node path and then the queue path, and parses each body into the
 * same record. Delta, BSON and dump all read the record through the one rabbit_rows table, and the
 * kind registers these operations under the "rabbit" key.
 */
#include "vorn_rabbit.h"

#include <cstdio>
#include <cstring>

#include "vorn_complain.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_http_client.h"
#include "vorn_json.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using rabbit_data = vorn_mycustom_data_rabbit;

// ---------------------------------------------------------------------------
// Configuration and request

namespace {

// An all-blank view comes back empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && vorn_is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && vorn_is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The parts of "<id> <user>:<password>@<host>:<port>": the user ends at the
// first ':', the password at the last '@', and a blank may stand for the
// ':' before the port.
struct conf_parts {
  // Views into the text given to split_conf, so they are valid only while that text lives.
  std::string_view id, user, pass, host, port, after;  // after: what follows the port
  bool credentials = false;  // an '@' was there
};

conf_parts split_conf(std::string_view cfg) {
  conf_parts p;
  // vorn_next_word takes the id and leaves the rest of the text in cfg, which the next line trims.
  p.id = vorn_next_word(cfg);
  std::string_view rest = trim_blanks(cfg);
  size_t at = rest.rfind('@');
  // Without an '@' only the id is filled; credentials stays false and every other part stays
  // empty.
  if (at == std::string_view::npos) return p;
  p.credentials = true;
  std::string_view credentials = rest.substr(0, at);
  size_t colon = credentials.find(':');
  p.user = credentials.substr(0, colon);
  // Without a ':' the whole credentials text is the user and the password stays empty, as it does
  // for "user:".
  if (colon != std::string_view::npos) p.pass = credentials.substr(colon + 1);
  std::string_view address = trim_blanks(rest.substr(at + 1));
  size_t end = address.find_first_of(": \t");
  p.host = address.substr(0, end);
  // The host ends at the first ':' or blank. When nothing follows it, the port and after are
  // empty.
  std::string_view port = end == std::string_view::npos ? std::string_view{} : address.substr(end);
  while (!port.empty() && (port.front() == ':' || vorn_is_blank(port.front()))) port.remove_prefix(1);
  // The port is the next word, so any words after it end up in after, which rabbit_check rejects.
  p.port = vorn_next_word(port);
  p.after = trim_blanks(port);
  return p;
}

}  // namespace

// The id is copied even when the text has no credentials; the record is then left untouched and
// the result is 0.
int rabbit_parse_conf(std::string_view cfg, char (&id)[256], rabbit_data &d) {
  conf_parts p = split_conf(cfg);
  vorn_copy(id, p.id);
  if (!p.credentials) return 0;
  vorn_copy(d.user, p.user);
  vorn_copy(d.pass, p.pass);
  vorn_copy(d.host, p.host);
  bool ok = false;
  uint64_t port = vorn_to_u64(p.port, &ok);
  // A port that is not a number, or that is over 65535 (for example "70000"), becomes 0, and the
  // result is then 0.
  d.port = ok && port <= 65535 ? (uint32_t)port : 0;
  // vorn_probe_container looks at the host and fills docker_container_name when it names a
  // container; in_docker keeps that answer for rabbit_update.
  d.in_docker = vorn_probe_container(d.host, d.docker_container_name, sizeof d.docker_container_name) ? 1 : 0;
  // The password may be empty, but the user, the host and the port must all be there for a 1.
  return d.user[0] && d.host[0] && d.port ? 1 : 0;
}

// The "://" test comes first, so a URL gets that message rather than one about its parts. The host
// and port checks put their own message in why.
bool rabbit_check(const char *text, std::string &why) {
  conf_parts p = split_conf(text);
  if (std::string_view(text).find("://") != std::string_view::npos) {
    why = "a URL; write <user>:<password>@<host>:<port>";
  } else if (!p.credentials || p.user.empty()) {
    why = "no <user>:<password>@ before the address (an empty password is \"<user>:@\")";
  } else if (vorn_probe_check_host(p.host, why) && vorn_probe_check_port(p.port, why)) {
    if (p.after.empty()) return true;
    why = "more words after the port";
  }
  return false;
}

// Builds a keep-alive GET whose Host header carries the address actually probed (the resolved IP)
// and the port, with auth64 as the Basic credentials.
std::string vorn_rabbit_construct_api_request(const char *uri, const char *host, uint32_t port,
                                              const char *auth64) {
  char req[2048];
  snprintf(req, sizeof req,
           "GET %s HTTP/1.1\r\nAuthorization: Basic %s\r\nHost: %s:%u\r\nConnection: keep-alive\r\n\r\n", uri,
           auth64, host, port);
  return req;
}

// ---------------------------------------------------------------------------
// Parsers

namespace {

// The counts read from a node, in the order of node_counts.
enum node_count { fd_used, fd_total, proc_used, proc_total, disk_free, disk_free_limit, mem_used, mem_limit,
                  // Indexes both n[] in rabbit_parse_node_items and node_counts, so these two
                  // lists must keep the same order; node_counts_n is their length.
                  processors, node_counts_n };
// These names are both the JSON keys the parser matches and the columns that rabbit_nodes_path
// asks for.
constexpr std::string_view node_counts[node_counts_n] = {"fd_used",   "fd_total",        "proc_used",
                                                         "proc_total", "disk_free",      "disk_free_limit",
                                                         "mem_used",  "mem_limit",       "processors"};
constexpr std::string_view node_running = "running";
constexpr std::string_view queue_messages = "messages";

// running is cleared to 0 here, not -1; a failed parse leaves every node figure at 0.
void clear_node(rabbit_data &d) {
  d.fd_used = d.fd_total = d.processors = d.proc_total = d.proc_used = 0;
  d.fd_used_perc = d.proc_used_perc = 0;
  d.disk_free_limit = d.disk_free = d.disk_left = 0;
  d.mem_limit = d.mem_used = d.mem_left = d.mem_used_perc = 0;
  d.running = 0;
}

// A whole of 0 gives 0 rather than dividing by zero. Example: 50 of 200 gives 25.
double percent(double part, double whole) { return whole > 0 ? part / whole * 100.0 : 0.0; }

}  // namespace

// Built once on the first call (C++ initializes a static local only once): "/api/nodes?columns="
// followed by each node_counts name and a comma, then "running".
const std::string &rabbit_nodes_path() {
  static const std::string path = [] {
    std::string p = "/api/nodes?columns=";
    for (std::string_view key : node_counts) (p += key) += ',';
    return p += node_running;
  }();
  return path;
}

// "/api/queues?columns=messages".
const std::string &rabbit_queues_path() {
  static const std::string path = "/api/queues?columns=" + std::string(queue_messages);
  return path;
}

// Walks the body once. Each member whose key is in node_counts is read into the matching n[] slot,
// and "running" is read into running, which stays -1 when that key is absent. Members with other
// keys are matched by neither test.
int rabbit_parse_node_items(std::string_view body, rabbit_data &d) {
  clear_node(d);
  uint64_t n[node_counts_n] = {};
  int running = -1;
  vorn_json_walk w(body);
  // An empty list "[]" fails next_item and returns 0, with the node figures already cleared.
  if (!w.enter_array() || !w.next_item() || !w.enter_object()) return 0;
  for (std::string_view key; w.next_member(key);) {
    if (key == node_running) running = w.read_bool();
    for (int i = 0; i < node_counts_n; i++)
      if (key == node_counts[i] && !w.read_count(n[i])) return 0;
  }
  // Any failure up to here returns before n[] is copied, so d keeps the zeros from clear_node.
  if (!w.finish()) return 0;  // only the first node is read
  d.fd_used = n[fd_used];
  d.fd_total = n[fd_total];
  d.proc_used = n[proc_used];
  d.proc_total = n[proc_total];
  d.processors = n[processors];
  d.running = running;
  d.fd_used_perc = percent((double)d.fd_used, (double)d.fd_total);
  d.proc_used_perc = percent((double)d.proc_used, (double)d.proc_total);
  // Bytes become units of 10^9: a disk_free of 50 000 000 000 with a limit of 1 000 000 000 gives
  // 50, 1 and a disk_left of 49.
  d.disk_free_limit = (double)n[disk_free_limit] / 1e9;
  d.disk_free = (double)n[disk_free] / 1e9;
  d.disk_left = d.disk_free > d.disk_free_limit ? d.disk_free - d.disk_free_limit : 0;
  // Bytes become units of 10^6: a mem_used of 800 000 000 with a limit of 1 000 000 000 gives 800
  // and 1000, a mem_left of 200 and 80%. Used 1200 against a limit of 1000 gives a mem_left of 0
  // and 120%.
  d.mem_used = (double)n[mem_used] / 1e6;
  d.mem_limit = (double)n[mem_limit] / 1e6;
  d.mem_left = d.mem_limit > d.mem_used ? d.mem_limit - d.mem_used : 0;
  // A node at or over its limit shows how far over it is.
  d.mem_used_perc = percent(d.mem_used, d.mem_limit);
  return 1;
}

// The figures and queues_ok are cleared first, so a failed walk reports no queue figures.
int rabbit_parse_queues_items(std::string_view body, rabbit_data &d) {
  d.queues_count = d.queues_sum_len = 0;
  d.queues_ok = 0;
  uint64_t count = 0, sum = 0;
  vorn_json_walk w(body);
  if (!w.enter_array()) return 0;
  while (w.next_item()) {
    // An item that is not an object is not counted. An object without "messages" is counted but
    // adds nothing: [{"messages":3},{"messages":4},{}] gives 3 queues and a sum of 7.
    if (!w.enter_object()) continue;
    count++;
    for (std::string_view key; w.next_member(key);) {
      uint64_t messages;
      if (key != queue_messages) continue;
      if (!w.read_count(messages)) return 0;
      sum += messages;
    }
  }
  // The totals are stored only after the whole walk succeeded; until then d holds the zeros set
  // above.
  if (!w.finish()) return 0;
  d.queues_count = count;
  d.queues_sum_len = sum;
  d.queues_ok = 1;
  return 1;
}

// ---------------------------------------------------------------------------
// Operations

int32_t rabbit_init(vorn_mycustom_counter *cnt) {
  // When no record could be allocated, this returns 1 without parsing the configuration.
  vorn_alloc_records<rabbit_data>(cnt, true);
  vorn_copy(cnt->report, "Rabbit");
  auto *d = static_cast<rabbit_data *>(cnt->data);
  if (!d) return 1;
  // The configuration text is passed as a view of vorn_field_len bytes of cfg_string. The result
  // of the parse is not checked here.
  rabbit_parse_conf(std::string_view(cnt->cfg_string, vorn_field_len(cnt->cfg_string)), cnt->id, *d);
  // The Basic credentials are encoded once here, and every poll sends the stored auth64.
  vorn_copy(d->auth64, vorn_http_basic(d->user, d->pass));
  return 1;
}

// Does nothing and returns 1.
int32_t rabbit_reinit(vorn_mycustom_counter *) { return 1; }

// Resetting ok and queues_ok first means a poll that fails at any step reports neither set of
// figures as read. Both GETs share resp and why, and the second GET overwrites the body of the
// first.
int32_t rabbit_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<rabbit_data *>(cnt->data);
  if (!d) return 0;
  d->ok = d->queues_ok = 0;
  const char *ip = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!ip) return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  vorn_http_client http(ip, (int)d->port);
  vorn_http_response resp;
  std::string why;
  auto get = [&](const std::string &path, const char *shown, size_t cap) {
    return http.get(vorn_rabbit_construct_api_request(path.c_str(), ip, d->port, d->auth64), shown, resp, why, cap);
  };
  // With only the columns the probe reads: a few hundred bytes a node, a few
  // dozen a queue (a broker of 100 000 queues stays within the cap).
  if (!get(rabbit_nodes_path(), "/api/nodes", 256u << 10)) return vorn_counter_failed(cnt, "%s", why.c_str());
  // A parse failure leaves ok at 0, so none of the node figures count as read.
  if (!rabbit_parse_node_items(resp.body, *d)) return vorn_counter_failed(cnt, "Cannot parse /api/nodes");
  // The node's figures stand on their own: a queue list that cannot be had
  // costs the queue figures of this poll only.
  d->ok = 1;
  // The queue list uses VORN_HTTP_CAP rather than the 256 KiB cap given to the node list.
  if (!get(rabbit_queues_path(), "/api/queues", VORN_HTTP_CAP))
    return vorn_counter_failed(cnt, "%s; node figures reported, queue figures missing", why.c_str());
  if (!rabbit_parse_queues_items(resp.body, *d))
    return vorn_counter_failed(cnt, "Cannot parse /api/queues; node figures reported, queue figures missing");
  // Reached only when both bodies were fetched and parsed.
  return vorn_counter_worked(cnt);
}

namespace {
using R = rabbit_data;
using enum vorn_btype;
using enum vorn_measure;

// Any nonzero running gives "true", so -1 (the node did not say) also shows as "true".
vorn_value running_word(const void *r) {
  return static_cast<const R *>(r)->running ? vorn_value::of_text("true", 4) : vorn_value::of_text("false", 5);
}
// Used with only_when on the two queue rows, which gate on whether this poll read the queue list.
bool queues_read(const void *r) { return static_cast<const R *>(r)->queues_ok != 0; }

// The proc_used text has no line end and the proc_total text starts with " of ", so at positions 4
// and 5 the dump prints them as one line, for example "Erlang processes used = 5 of 10".
constexpr vorn_field rabbit_rows[] = {
    vorn_f<&R::running>("running", int64, state, vorn_unit::none,
                        "1: the node is running, 0: it is not, -1: the node did not say"),
    vorn_fc(running_word, nullptr, string, vorn_measure::text, vorn_unit::none, "whether the node runs",
            "\tRunning = {}\n")
        .at(1),
    vorn_f<&R::processors>("processors", int64, level, vorn_unit::none, "processor cores the node's runtime sees",
                           "\tProcessors = {}\n")
        .at(2),
    vorn_f<&R::fd_used>("fd_used", int64, level, vorn_unit::none, "file descriptors the node has open",
                        "\tFd used = {}\n")
        .named("file_descriptors_used")
        .at(6),
    vorn_f<&R::fd_total>("fd_total", int64, level, vorn_unit::none, "file descriptors the node may have open",
                         "\tFd total = {}\n")
        .named("file_descriptors_limit")
        .at(7),
    vorn_f<&R::fd_used_perc>(nullptr, dbl, level, vorn_unit::percent, "file descriptors open, of the limit",
                             "\tFd used, % = {}\n")
        .at(8),
    vorn_f<&R::disk_free>("disk_free", dbl, level, vorn_unit::gb, "free space on the disk of the node's data",
                          "\tDisk free = {}\n")
        .at(9),
    vorn_f<&R::disk_free_limit>("disk_free_limit", dbl, level, vorn_unit::gb,
                                "free disk space below which the node blocks publishers", "\tDisk free limit = {}\n")
        .at(10),
    vorn_f<&R::disk_left>("disk_left", dbl, level, vorn_unit::gb,
                          "free disk space above that limit (0 at or below it)", "\tDisk left = {}\n")
        .named("disk_free_above_limit")
        .at(11),
    vorn_f<&R::mem_used>("mem_used", dbl, level, vorn_unit::mb, "memory the node uses", "\tMem used = {}\n")
        .named("memory_used")
        .at(12),
    vorn_f<&R::mem_limit>("mem_limit", dbl, level, vorn_unit::mb,
                          "memory use at which the node blocks publishers (its high watermark)",
                          "\tMem limit = {}\n")
        .named("memory_limit")
        .at(13),
    vorn_f<&R::mem_left>("mem_left", dbl, level, vorn_unit::mb, "memory left below that watermark (0 at or above it)",
                         "\tMem left = {}\n")
        .named("memory_below_limit")
        .at(14),
    vorn_f<&R::mem_used_perc>("mem_used_perc", dbl, level, vorn_unit::percent,
                              "memory used, of the high watermark (past 100 over it)", "\tMem used, % = {}\n")
        .named("memory_used_of_limit")
        .at(15),
    vorn_f<&R::proc_used_perc>("proc_used_perc", dbl, level, vorn_unit::percent,
                               "Erlang processes running, of the node's limit", "\tErlang processes used, % = {}\n")
        .named("processes_used_of_limit")
        .at(3),
    vorn_f<&R::proc_used>("proc_used", dbl, level, vorn_unit::none, "Erlang processes running",
                          "\tErlang processes used = {}")
        .named("processes_used")
        .at(4),
    vorn_f<&R::proc_total>("proc_total", dbl, level, vorn_unit::none, "Erlang processes the node may run",
                           " of {}\n")
        .named("processes_limit")
        .at(5),
    vorn_f<&R::queues_sum_len>("queues_sum_len", int64, level, vorn_unit::none,
                               "messages in all queues, ready and unacknowledged (missing when the queue list "
                               "could not be read)",
                               "\tQueues sum length = {}\n")
        .named("queued_messages")
        .only_when(queues_read)
        .at(16),
    vorn_f<&R::queues_count>("queues_count", int64, level, vorn_unit::none,
                             "queues the user sees, in every virtual host (missing when the queue list could not "
                             "be read)",
                             "\tQueues count = {}\n")
        .named("queues")
        .only_when(queues_read)
        .at(17),
};

// The one table that delta, BSON and dump read, built at compile time from rabbit_rows.
constexpr vorn_field_table rabbit_fields = vorn_service_table<R>("rabbit", "Rabbit", rabbit_rows);
}  // namespace

// Each row added to rabbit_rows reaches rates, BSON and dump through these three calls without
// further changes here.
int32_t rabbit_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(rabbit_fields, cnt, interval, iteration);
}
int32_t rabbit_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(rabbit_fields, cnt, b); }
int32_t rabbit_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(rabbit_fields, cnt); }
int32_t rabbit_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

// The slots are filled in the order init, reinit, update, delta, tobson, dump, free.
const vorn_counter_ops rabbit_ops = {rabbit_init,  rabbit_reinit, rabbit_update, rabbit_delta,
                                     rabbit_tobson, rabbit_dump,  rabbit_free};

// The key "rabbit" is matched as a prefix; form is the expected shape of the text, and check is
// rabbit_check.
static constexpr vorn_kind rabbit_kind{.name = "rabbit",
    .key = "rabbit",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 8,
    .text_prefix = nullptr,
    .ops = &rabbit_ops,
    .fields = &rabbit_fields,
    .form = "rabbit <id> <user>:<password>@<host>:<port>",
    .check = rabbit_check};
VORN_REGISTER_KIND(rabbit_kind);
