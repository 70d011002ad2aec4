#include "vorn_elastic.h"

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

using elastic_data = vorn_mycustom_data_elastic;

// ---------------------------------------------------------------------------
// Configuration and request

int elastic_parse_conf(std::string_view cfg, char (&id)[256], elastic_data &d) {
  vorn_copy(id, vorn_next_word(cfg));
  while (!cfg.empty() && vorn_is_blank(cfg.front())) cfg.remove_prefix(1);
  size_t colon = cfg.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view host = cfg.substr(0, colon);
  while (!host.empty() && vorn_is_blank(host.back())) host.remove_suffix(1);
  vorn_copy(d.host, host);
  std::string_view rest = cfg.substr(colon + 1);
  while (!rest.empty() && vorn_is_blank(rest.front())) rest.remove_prefix(1);
  bool ok = false;
  uint64_t port = vorn_to_u64(vorn_next_word(rest), &ok);
  d.port = ok && port <= 65535 ? (uint32_t)port : 0;
  vorn_copy(d.node_name, vorn_next_word(rest));
  std::string_view h(d.host);
  if (h.size() > 2 && h.front() == '[' && h.find(']') != std::string_view::npos) {
    d.in_docker = 1;
    vorn_copy(d.docker_container_name, h.substr(1, h.find(']') - 1));
  }
  return d.host[0] && d.port && d.node_name[0] ? 1 : 0;
}

std::string vorn_elastic_construct_api_request(const char *uri, const char *host, uint32_t port) {
  char req[2048];
  snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: %s:%u\r\n\r\n", uri, host, port);
  return req;
}

// ---------------------------------------------------------------------------
// Parsers

namespace {

// Total of column over the pools; 0 with the message when a pool lacks it.
uint64_t pool_sum(const nx_json *pools, const char *column) {
  int error = 0;
  int64_t total = json_column_sum(pools, column, &error);
  if (error) {
    printf("[elastic] Error: '%s' not found in thread_pool object\n", column);
    return 0;
  }
  return total > 0 ? (uint64_t)total : 0;
}

}  // namespace

int elastic_parse_node_items(std::string &body, elastic_data &d) {
  d.threads_search_active = d.threads_search_queue = d.node_queue_size = d.node_active_size = 0;
  vorn_json_tree tree(body.data());
  const nx_json *root = tree.root();
  if (!root || root->type != NX_JSON_OBJECT) return 0;
  // Member by member, so a node name with a dot in it is still one key.
  const nx_json *nodes = nx_json_get(root, "nodes");
  const nx_json *node = nx_json_get(nodes, d.node_name);
  const nx_json *pools = nx_json_get(node, "thread_pool");
  const nx_json *search = nx_json_get(pools, "search");
  auto wrong = [](const nx_json *n) { return n->key && n->type != NX_JSON_OBJECT && n->type != NX_JSON_NULL; };
  if (wrong(nodes) || wrong(node) ||
      !json_get_count(search, "active", &d.threads_search_active) ||
      !json_get_count(search, "queue", &d.threads_search_queue)) {
    d.threads_search_active = d.threads_search_queue = 0;
    return 0;
  }
  d.node_queue_size = pool_sum(pools, "queue");
  d.node_active_size = pool_sum(pools, "active");
  return 1;
}

int elastic_parse_cluster_health(std::string &body, elastic_data &d) {
  vorn_json_tree tree(body.data());
  const nx_json *root = tree.root();
  if (!root || root->type != NX_JSON_OBJECT) return 0;
  uint64_t relocating, initializing, unassigned;
  if (!json_get_count(root, "relocating_shards", &relocating) ||
      !json_get_count(root, "initializing_shards", &initializing) ||
      !json_get_count(root, "unassigned_shards", &unassigned))
    return 0;
  char status[100];
  json_get_str_by_path(root, "status", status, sizeof status);
  if (strncmp(status, "green", 5) == 0)
    d.status = 3;
  else if (strncmp(status, "yellow", 6) == 0)
    d.status = 2;
  else if (strncmp(status, "red", 3) == 0)
    d.status = 1;
  d.relocating_shards = relocating;
  d.initializing_shards = initializing;
  d.unassigned_shards = unassigned;
  return 1;
}

// ---------------------------------------------------------------------------
// Operations

int32_t elastic_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<elastic_data>(cnt, true);
  vorn_copy(cnt->report, "Elastic");
  auto *d = static_cast<elastic_data *>(cnt->data);
  if (d) elastic_parse_conf(std::string_view(cnt->cfg_string, vorn_field_len(cnt->cfg_string)), cnt->id, *d);
  return 1;
}

int32_t elastic_reinit(vorn_mycustom_counter *) { return 1; }

namespace {

int32_t failed(elastic_data *d) {
  printf("elastic error\n");
  d->ok = 0;
  return 0;
}

// One GET of path; false (with the reason printed) unless it answered 200.
bool get(vorn_http_client &http, const char *path, const char *shown, const char *ip, const elastic_data &d,
         vorn_http_response &resp) {
  std::string req = vorn_elastic_construct_api_request(path, ip, d.port);
  vorn_probe_status s = http.request(req, resp);
  if (s != vorn_probe_status::ok) {
    if (http.failed_connect()) {
      printf("elastic: could not bind socket or connect whatever: (%s)%d\n", vorn_probe_strerror(s), (int)s);
    } else {
      printf("elastic: %s: %s after %zu bytes\n", shown, vorn_probe_strerror(s), http.received());
      printf("[elastic] Response for %s is NULL\n", shown);
    }
    return false;
  }
  if (resp.status != 200) {
    printf("[elastic] %s answered HTTP %d\n", shown, resp.status);
    return false;
  }
  return true;
}

}  // namespace

int32_t elastic_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<elastic_data *>(cnt->data);
  if (!d) return 0;
  char path[256];
  if ((size_t)snprintf(path, sizeof path, "/_nodes/%s/stats/thread_pool", d->node_name) >= sizeof path) {
    printf("[elastic] node name too long\n");
    return failed(d);
  }
  const char *ip = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!ip) {
    failed(d);
    return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  }
  vorn_http_client http(ip, (int)d->port);
  vorn_http_response resp;
  if (!get(http, path, "/_nodes/.../stats/thread_pool", ip, *d, resp)) return failed(d);
  if (!elastic_parse_node_items(resp.body, *d)) return failed(d);
  if (!get(http, "/_cluster/health", "/_cluster/health", ip, *d, resp)) return failed(d);
  if (!elastic_parse_cluster_health(resp.body, *d)) {
    printf("[elastic] Cannot parse cluster health\n");
    return failed(d);
  }
  d->ok = 1;
  return 1;
}

int32_t elastic_delta(vorn_mycustom_counter *cnt, uint32_t, uint64_t iteration) {
  return vorn_delta_step<elastic_data>(cnt, iteration,
                                       [](const elastic_data &, const elastic_data &, elastic_data &) {});
}

int32_t elastic_tobson(vorn_mycustom_counter *cnt, bson *b) {
  const auto *d = static_cast<const elastic_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  vorn_bson_open_service(b, cnt);
  vorn_bson_append_long(b, "node_queue_size", (int64_t)d->node_queue_size);
  vorn_bson_append_long(b, "node_active_size", (int64_t)d->node_active_size);
  vorn_bson_append_long(b, "threads_search_queue", (int64_t)d->threads_search_queue);
  vorn_bson_append_long(b, "threads_search_active", (int64_t)d->threads_search_active);
  vorn_bson_append_long(b, "status", d->status);
  vorn_bson_append_long(b, "initializing_shards", (int64_t)d->initializing_shards);
  vorn_bson_append_long(b, "relocating_shards", (int64_t)d->relocating_shards);
  vorn_bson_append_long(b, "unassigned_shards", (int64_t)d->unassigned_shards);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t elastic_dump(vorn_mycustom_counter *cnt) {
  const auto *d = static_cast<const elastic_data *>(cnt->data_delta);
  if (!d) return 1;
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  printf("MyCustom %s report %s(%d) :\n", cnt->report, cnt->id, d->ok);
  printf("\tnode_queue_size = %llu\n", u(d->node_queue_size));
  printf("\tnode_active_size = %llu\n", u(d->node_active_size));
  printf("\tthreads_search_queue = %llu\n", u(d->threads_search_queue));
  printf("\tthreads_search_active = %llu\n", u(d->threads_search_active));
  printf("\tStatus = %d\n", d->status);
  printf("\tRelocating shards = %llu\n", u(d->relocating_shards));
  printf("\tunassigned_shards = %llu\n", u(d->unassigned_shards));
  printf("\tinitializing_shards = %llu\n", u(d->initializing_shards));
  return 1;
}

int32_t elastic_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops elastic_ops = {elastic_init,  elastic_reinit, elastic_update, elastic_delta,
                                      elastic_tobson, elastic_dump,  elastic_free};

static constexpr vorn_kind elastic_kind{.name = "elastic",
    .key = "elastic",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 9,
    .text_prefix = nullptr,
    .ops = &elastic_ops,
    .fields = nullptr,
    .form = "elastic <id> <host>:<port> <node>"};
VORN_REGISTER_KIND(elastic_kind);
