#include "vorn_rabbit.h"

#include <cstdio>
#include <cstring>

#include "bson.h"
#include "vorn_fields.h"
#include "vorn_counter_data.h"
#include "vorn_http_client.h"
#include "vorn_json.h"
#include "vorn_parse.h"
#include "vorn_text.h"
#include "vorn_registry.h"
#include "vorn_complain.h"

using rabbit_data = vorn_mycustom_data_rabbit;

// ---------------------------------------------------------------------------
// Configuration and request

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && vorn_is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && vorn_is_blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

int rabbit_parse_conf(std::string_view cfg, char (&id)[256], rabbit_data &d) {
  vorn_copy(id, vorn_next_word(cfg));
  std::string_view rest = trim_blanks(cfg);
  size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return 0;
  std::string_view credentials = rest.substr(0, at);
  std::string_view address = trim_blanks(rest.substr(at + 1));
  size_t colon = credentials.find(':');
  vorn_copy(d.user, credentials.substr(0, colon));
  vorn_copy(d.pass, colon == std::string_view::npos ? std::string_view{} : credentials.substr(colon + 1));
  size_t end = address.find_first_of(": \t");
  vorn_copy(d.host, address.substr(0, end));
  std::string_view port = end == std::string_view::npos ? std::string_view{} : address.substr(end);
  while (!port.empty() && (port.front() == ':' || vorn_is_blank(port.front()))) port.remove_prefix(1);
  bool ok = false;
  uint64_t p = vorn_to_u64(port, &ok);
  d.port = ok && p <= 65535 ? (uint32_t)p : 0;
  std::string_view host(d.host);
  if (host.size() > 2 && host.front() == '[' && host.find(']') != std::string_view::npos) {
    d.in_docker = 1;
    vorn_copy(d.docker_container_name, host.substr(1, host.find(']') - 1));
  }
  return d.user[0] && d.host[0] && d.port ? 1 : 0;
}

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

void clear_node(rabbit_data &d) {
  d.fd_used = d.fd_total = d.processors = d.proc_total = d.proc_used = 0;
  d.fd_used_perc = d.proc_used_perc = 0;
  d.disk_free_limit = d.disk_free = d.disk_left = 0;
  d.mem_limit = d.mem_used = d.mem_left = d.mem_used_perc = 0;
  d.running = 0;
}

double percent(double part, double whole) { return whole > 0 ? part / whole * 100.0 : 0.0; }

}  // namespace

int rabbit_parse_node_items(std::string &body, rabbit_data &d) {
  clear_node(d);
  vorn_json_tree tree(body.data());
  const nx_json *root = tree.root();
  if (!root || root->type != NX_JSON_ARRAY) return 0;
  const nx_json *node = nx_json_item(root, 0);
  if (node->type != NX_JSON_OBJECT) return 0;
  uint64_t disk_free_limit, disk_free, mem_used, mem_limit;
  bool ok = json_get_count(node, "fd_used", &d.fd_used) && json_get_count(node, "fd_total", &d.fd_total) &&
            json_get_count(node, "proc_total", &d.proc_total) && json_get_count(node, "proc_used", &d.proc_used) &&
            json_get_count(node, "disk_free_limit", &disk_free_limit) &&
            json_get_count(node, "disk_free", &disk_free) && json_get_count(node, "mem_used", &mem_used) &&
            json_get_count(node, "mem_limit", &mem_limit) && json_get_count(node, "processors", &d.processors);
  if (!ok) {
    clear_node(d);
    return 0;
  }
  d.fd_used_perc = percent((double)d.fd_used, (double)d.fd_total);
  d.proc_used_perc = percent((double)d.proc_used, (double)d.proc_total);
  d.disk_free_limit = (double)disk_free_limit / 1e9;
  d.disk_free = (double)disk_free / 1e9;
  d.disk_left = d.disk_free > d.disk_free_limit ? d.disk_free - d.disk_free_limit : 0;
  d.mem_used = (double)mem_used / 1e6;
  d.mem_limit = (double)mem_limit / 1e6;
  d.mem_left = d.mem_limit > d.mem_used ? d.mem_limit - d.mem_used : 0;
  // A node at or over its limit shows how far over it is.
  d.mem_used_perc = percent(d.mem_used, d.mem_limit);
  d.running = json_get_bool_by_path(node, "running");
  return 1;
}

int rabbit_parse_queues_items(std::string &body, rabbit_data &d) {
  vorn_json_tree tree(body.data());
  const nx_json *root = tree.root();
  if (!root || root->type != NX_JSON_ARRAY) return 0;
  uint64_t count = 0, sum = 0;
  for (const nx_json *q = root->child; q; q = q->next) {
    if (q->type != NX_JSON_OBJECT) continue;
    uint64_t messages;
    if (!json_get_count(q, "messages", &messages)) return 0;
    count++;
    sum += messages;
  }
  d.queues_count = count;
  d.queues_sum_len = sum;
  return 1;
}

// ---------------------------------------------------------------------------
// Operations

int32_t rabbit_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<rabbit_data>(cnt, true);
  vorn_copy(cnt->report, "Rabbit");
  auto *d = static_cast<rabbit_data *>(cnt->data);
  if (!d) return 1;
  rabbit_parse_conf(std::string_view(cnt->cfg_string, vorn_field_len(cnt->cfg_string)), cnt->id, *d);
  vorn_copy(d->auth64, vorn_http_basic(d->user, d->pass));
  return 1;
}

int32_t rabbit_reinit(vorn_mycustom_counter *) { return 1; }

namespace {

int32_t failed(rabbit_data *d) {
  printf("rabbit error\n");
  d->ok = 0;
  return 0;
}

// One GET of path; false (with the reason printed) unless it answered 200.
bool get(vorn_http_client &http, const char *path, const char *ip, const rabbit_data &d,
         vorn_http_response &resp) {
  std::string req = vorn_rabbit_construct_api_request(path, ip, d.port, d.auth64);
  vorn_probe_status s = http.request(req, resp);
  if (s != vorn_probe_status::ok) {
    if (http.failed_connect())
      printf("rabbit: could not bind socket or connect whatever: (%s)%d\n", vorn_probe_strerror(s), (int)s);
    else
      printf("rabbit: %s: %s after %zu bytes\n", path, vorn_probe_strerror(s), http.received());
    return false;
  }
  if (resp.status != 200) {
    printf("rabbit: %s answered HTTP %d\n", path, resp.status);
    return false;
  }
  return true;
}

}  // namespace

int32_t rabbit_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<rabbit_data *>(cnt->data);
  if (!d) return 0;
  const char *ip = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!ip) {
    failed(d);
    return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  }
  vorn_http_client http(ip, (int)d->port);
  vorn_http_response resp;
  if (!get(http, "/api/nodes", ip, *d, resp)) return failed(d);
  if (!rabbit_parse_node_items(resp.body, *d)) return failed(d);
  if (!get(http, "/api/queues", ip, *d, resp)) return failed(d);
  if (!rabbit_parse_queues_items(resp.body, *d)) return failed(d);
  d->ok = 1;
  return 1;
}

int32_t rabbit_delta(vorn_mycustom_counter *cnt, uint32_t, uint64_t iteration) {
  return vorn_delta_step<rabbit_data>(cnt, iteration, [](const rabbit_data &, const rabbit_data &, rabbit_data &) {});
}

int32_t rabbit_tobson(vorn_mycustom_counter *cnt, bson *b) {
  const auto *d = static_cast<const rabbit_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  vorn_bson_open_service(b, cnt);
  vorn_bson_append_long(b, "running", d->running);
  vorn_bson_append_long(b, "processors", (int64_t)d->processors);
  vorn_bson_append_long(b, "fd_used", (int64_t)d->fd_used);
  vorn_bson_append_long(b, "fd_total", (int64_t)d->fd_total);
  vorn_bson_append_double(b, "disk_free", d->disk_free);
  vorn_bson_append_double(b, "disk_free_limit", d->disk_free_limit);
  vorn_bson_append_double(b, "disk_left", d->disk_left);
  vorn_bson_append_double(b, "mem_used", d->mem_used);
  vorn_bson_append_double(b, "mem_limit", d->mem_limit);
  vorn_bson_append_double(b, "mem_left", d->mem_left);
  vorn_bson_append_double(b, "mem_used_perc", d->mem_used_perc);
  vorn_bson_append_double(b, "proc_used_perc", d->proc_used_perc);
  vorn_bson_append_double(b, "proc_used", (double)d->proc_used);
  vorn_bson_append_double(b, "proc_total", (double)d->proc_total);
  vorn_bson_append_long(b, "queues_sum_len", (int64_t)d->queues_sum_len);
  vorn_bson_append_long(b, "queues_count", (int64_t)d->queues_count);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t rabbit_dump(vorn_mycustom_counter *cnt) {
  const auto *d = static_cast<const rabbit_data *>(cnt->data_delta);
  if (!d) return 1;
  printf("MyCustom %s report %s(%d) :\n", cnt->report, cnt->id, d->ok);
  printf("\tRunning = %s\n", d->running ? "true" : "false");
  printf("\tProcessors = %llu\n", (unsigned long long)d->processors);
  printf("\tErlang processes used, %% = %f\n", d->proc_used_perc);
  printf("\tErlang processes used = %llu of %llu\n", (unsigned long long)d->proc_used,
         (unsigned long long)d->proc_total);
  printf("\tFd used = %llu\n", (unsigned long long)d->fd_used);
  printf("\tFd total = %llu\n", (unsigned long long)d->fd_total);
  printf("\tFd used, %% = %f\n", d->fd_used_perc);
  printf("\tDisk free = %f\n", d->disk_free);
  printf("\tDisk free limit = %f\n", d->disk_free_limit);
  printf("\tDisk left = %f\n", d->disk_left);
  printf("\tMem used = %f\n", d->mem_used);
  printf("\tMem limit = %f\n", d->mem_limit);
  printf("\tMem left = %f\n", d->mem_left);
  printf("\tMem used, %% = %f\n", d->mem_used_perc);
  printf("\tQueues sum length = %llu\n", (unsigned long long)d->queues_sum_len);
  printf("\tQueues count = %llu\n", (unsigned long long)d->queues_count);
  return 1;
}

int32_t rabbit_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops rabbit_ops = {rabbit_init,  rabbit_reinit, rabbit_update, rabbit_delta,
                                     rabbit_tobson, rabbit_dump,  rabbit_free};

static constexpr vorn_kind rabbit_kind{.name = "rabbit",
    .key = "rabbit",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 8,
    .text_prefix = nullptr,
    .ops = &rabbit_ops,
    .fields = nullptr,
    .form = "rabbit <id> <user>:<password>@<host>:<port>"};
VORN_REGISTER_KIND(rabbit_kind);
