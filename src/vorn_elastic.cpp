/*
 * Implements the elastic counter kind. It parses and checks its configuration line, "<id>
 * <host>:<port> <node>", and on each update fetches that node's thread-pool statistics and then
 * the cluster health over HTTP. Both replies are read with a JSON walk into one elastic_data
 * record. The field table turns that record into rates, report entries and dumps, and registering
 * the kind routes configuration lines keyed "elastic" to these ops.
 */
#include "vorn_elastic.h"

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

using elastic_data = vorn_mycustom_data_elastic;

// ---------------------------------------------------------------------------
// Configuration and request

namespace {

// "/_nodes/<node>/stats/thread_pool" into path; false when it does not fit.
bool node_path(std::string_view node, char (&path)[256]) {
  // snprintf returns the length it would have written, so any result of 256 or more means the path
  // was cut. The fixed text is 26 characters, so a 229-character node gives 255 and fits, while a
  // 230-character node gives 256 and is refused.
  return (size_t)snprintf(path, sizeof path, "/_nodes/%.*s/stats/thread_pool", (int)node.size(), node.data()) <
         sizeof path;
}

}  // namespace

// The id is the first word. The host is everything before the first ':' with blanks trimmed, the
// port is the next word, and the node is the word after that. The result is 1 only when host, port
// and node are all set, and d is filled either way. in_docker records whether vorn_probe_container
// took the host as a container name, which it writes into docker_container_name.
int elastic_parse_conf(std::string_view cfg, char (&id)[256], elastic_data &d) {
  vorn_copy(id, vorn_next_word(cfg));
  while (!cfg.empty() && vorn_is_blank(cfg.front())) cfg.remove_prefix(1);
  size_t colon = cfg.find(':');
  // Without a colon, nothing of d is written past this point.
  if (colon == std::string_view::npos) return 0;
  std::string_view host = cfg.substr(0, colon);
  while (!host.empty() && vorn_is_blank(host.back())) host.remove_suffix(1);
  vorn_copy(d.host, host);
  std::string_view rest = cfg.substr(colon + 1);
  while (!rest.empty() && vorn_is_blank(rest.front())) rest.remove_prefix(1);
  bool ok = false;
  uint64_t port = vorn_to_u64(vorn_next_word(rest), &ok);
  // A word that is not a number, or one such as 70000 above 65535, becomes port 0, which makes the
  // result 0.
  d.port = ok && port <= 65535 ? (uint32_t)port : 0;
  vorn_copy(d.node_name, vorn_next_word(rest));
  d.in_docker = vorn_probe_container(d.host, d.docker_container_name, sizeof d.docker_container_name) ? 1 : 0;
  return d.host[0] && d.port && d.node_name[0] ? 1 : 0;
}

// The checks run in order (URL form, missing port, host, port, then the node), and the first one
// to fail sets why. node_path is reused here, so a node too long for the request path is refused
// at check time rather than at each update.
bool elastic_check(const char *text, std::string &why) {
  std::string_view rest(text);
  vorn_next_word(rest);  // the id
  std::string_view address = vorn_next_word(rest), node = vorn_next_word(rest);
  size_t colon = address.rfind(':');
  if (address.find("://") != std::string_view::npos) {
    why = "a URL; write the address as <host>:<port>";
    return false;
  }
  if (colon == std::string_view::npos) {
    why = address.empty() ? "no address" : "no ':<port>' after the address";
    return false;
  }
  if (!vorn_probe_check_host(address.substr(0, colon), why) || !vorn_probe_check_port(address.substr(colon + 1), why))
    return false;
  char path[256];
  if (node.empty()) {
    why = "no node after the address";
  } else if (node.find_first_of("/?#%") != std::string_view::npos) {
    why = "the node '" + std::string(node) + "' has a character a request path cannot carry";
  } else if (!node_path(node, path)) {
    why = "the node's name is too long";
  } else if (!vorn_next_word(rest).empty()) {
    why = "more words after the node";
  } else {
    return true;
  }
  return false;
}

// Builds an HTTP/1.1 GET whose only header is Host; snprintf holds the request to 2047 characters.
std::string vorn_elastic_construct_api_request(const char *uri, const char *host, uint32_t port) {
  char req[2048];
  snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: %s:%u\r\n\r\n", uri, host, port);
  return req;
}

// ---------------------------------------------------------------------------
// Parsers

namespace {

using kind = vorn_json_walk::kind;

// The thread-pool figures of one node of the reply.
struct node_figures {
  // A view into the reply body, valid only while that body lives.
  std::string_view name;  // its "name", as written
  uint64_t search_queue = 0, search_active = 0;
  uint64_t queue = 0, active = 0;  // over all its pools
  // These flags are only ever set, never cleared, so one pool lacking a figure marks the node's
  // total as missing.
  bool queue_missing = false, active_missing = false;  // a pool without it
};

// One pool: its "queue" and "active" added to the node's totals (and kept
// as the search pool's own). False when a figure is there but no count.
bool read_pool(vorn_json_walk &w, bool search, node_figures &f) {
  bool queue_seen = false, active_seen = false;
  if (w.enter_object()) {
    for (std::string_view key; w.next_member(key);) {
      bool queue = key == "queue";
      if (!queue && key != "active") continue;
      // A null value is read, but it does not count as seen.
      bool seen = w.peek() != kind::null;
      uint64_t v;
      if (!w.read_count(v)) return false;
      (queue ? queue_seen : active_seen) = seen;
      (queue ? f.queue : f.active) += v;
      // The search pool's figures replace its fields rather than adding to them.
      if (search) (queue ? f.search_queue : f.search_active) = v;
    }
  }
  // A pool that is not an object, or that lacks a key, marks the matching total as missing.
  f.queue_missing |= !queue_seen;
  f.active_missing |= !active_seen;
  return !w.failed();
}

// One node object: its name and its pools' figures. A node sought by its
// name (name not empty) is left as soon as its name is another.
bool read_node(vorn_json_walk &w, std::string_view name, node_figures &f) {
  bool pools = false;
  for (std::string_view key; w.next_member(key);) {
    if (key == "name") {
      w.read_string(f.name);
      // The walk stands inside the node object. leave() skips the rest of it, and f keeps the
      // other name, so the caller does not take this node.
      if (!name.empty() && f.name != name) return w.leave();
    } else if (key == "thread_pool" && w.enter_object()) {
      pools = true;
      for (std::string_view pool; w.next_member(pool);)
        if (!read_pool(w, pool == "search", f)) return false;
    }
  }
  // A node with no thread_pool object has both totals marked missing.
  if (!pools) f.queue_missing = f.active_missing = true;
  return !w.failed();
}

}  // namespace

// Clears the four figures, then walks the "nodes" object. A node whose key equals the configured
// node wins and stops the search. Until then, the first node whose "name" matches is kept, and a
// later key match may still replace it. Example: with nodes {"a1": {"name": "n1"}, "n1": {...}}
// and node n1, a1 is taken by name and then replaced by n1. If nothing matches, both totals stay
// marked missing.
int elastic_parse_node_items(std::string_view body, elastic_data &d, std::string *missing) {
  d.threads_search_active = d.threads_search_queue = d.node_queue_size = d.node_active_size = 0;
  if (missing) missing->clear();
  std::string_view wanted(d.node_name, vorn_field_len(d.node_name));
  // The node keyed by the configured node (its id), else the first one of
  // that name.
  node_figures ours;
  ours.queue_missing = ours.active_missing = true;
  bool by_key = false, by_name = false;
  vorn_json_walk w(body);
  if (!w.enter_object()) return 0;
  for (std::string_view key; w.next_member(key);) {
    // A null "nodes" is skipped, which leaves every figure at 0 and both totals missing.
    if (key != "nodes" || w.peek() == kind::null) continue;
    if (!w.enter_object()) return 0;
    for (std::string_view id; w.next_member(id);) {
      bool is_ours = id == wanted;
      // Once a node is found only one keyed by the name may replace it.
      if (by_key || (by_name && !is_ours)) continue;
      // A value under our key that is not an object fails the whole parse; under any other key it
      // is skipped.
      if (w.peek() != kind::object) {
        if (is_ours) return 0;
        continue;
      }
      w.enter_object();
      node_figures f;
      // Our own key is read whole; other nodes are filtered by name, so a node with a different
      // name is left early.
      if (!read_node(w, is_ours ? std::string_view() : wanted, f)) return 0;
      if (is_ours || f.name == wanted) {
        ours = f;
        by_key = is_ours;
        by_name = true;
      }
    }
  }
  // A reply that is not well-formed to its end fails, even after a node was found.
  if (!w.finish()) return 0;
  d.threads_search_queue = ours.search_queue;
  d.threads_search_active = ours.search_active;
  d.node_queue_size = ours.queue_missing ? 0 : ours.queue;
  d.node_active_size = ours.active_missing ? 0 : ours.active;
  // When both totals are missing, the two reasons are joined with "; ".
  if (missing) {
    if (ours.queue_missing) *missing = "'queue' not found in thread_pool object";
    if (ours.active_missing)
      *missing += std::string(missing->empty() ? "" : "; ") + "'active' not found in thread_pool object";
  }
  return 1;
}

// Reads "status" and the three shard counts from the top-level object, skipping every other
// member.
int elastic_parse_cluster_health(std::string_view body, elastic_data &d) {
  struct count_member {
    std::string_view key;
    uint64_t elastic_data::*field;
  };
  static constexpr count_member counts[] = {{"relocating_shards", &elastic_data::relocating_shards},
                                            {"initializing_shards", &elastic_data::initializing_shards},
                                            {"unassigned_shards", &elastic_data::unassigned_shards}};
  uint64_t read[3] = {};
  std::string_view status;
  vorn_json_walk w(body);
  if (!w.enter_object()) return 0;
  for (std::string_view key; w.next_member(key);) {
    if (key == "status") {
      w.read_string(status);
      continue;
    }
    for (size_t i = 0; i < 3; i++)
      if (key == counts[i].key && !w.read_count(read[i])) return 0;
  }
  if (!w.finish()) return 0;
  if (status.starts_with("green"))
    d.status = 3;
  else if (status.starts_with("yellow"))
    d.status = 2;
  else if (status.starts_with("red"))
    d.status = 1;
  // Written only after the whole body parsed, so a reply that fails partway leaves d's counts as
  // they were; a count absent from a good reply is written as 0.
  for (size_t i = 0; i < 3; i++) d.*counts[i].field = read[i];
  return 1;
}

// ---------------------------------------------------------------------------
// Operations

int32_t elastic_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<elastic_data>(cnt, true);
  vorn_copy(cnt->report, "Elastic");
  auto *d = static_cast<elastic_data *>(cnt->data);
  // The configuration text is read only up to its field length.
  if (d) elastic_parse_conf(std::string_view(cnt->cfg_string, vorn_field_len(cnt->cfg_string)), cnt->id, *d);
  return 1;
}

int32_t elastic_reinit(vorn_mycustom_counter *) { return 1; }

// ok is cleared first, so every early return leaves the record without figures. Node statistics
// are fetched before health, each reply with its own size cap, and the same resp is reused for
// both. When totals are missing, the result is still a failure even though ok is already set.
int32_t elastic_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<elastic_data *>(cnt->data);
  if (!d) return 0;
  d->ok = 0;
  char path[256];
  if (!node_path(d->node_name, path)) return vorn_counter_failed(cnt, "node name too long");
  // ip is the address connected to and also the name sent in the Host header.
  const char *ip = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!ip) return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  vorn_http_client http(ip, (int)d->port);
  vorn_http_response resp;
  std::string why, missing;
  // One node's thread pools are a few KiB; the health a few hundred bytes.
  if (!http.get(vorn_elastic_construct_api_request(path, ip, d->port), "/_nodes/.../stats/thread_pool", resp, why,
                256u << 10))
    return vorn_counter_failed(cnt, "%s", why.c_str());
  if (!elastic_parse_node_items(resp.body, *d, &missing))
    return vorn_counter_failed(cnt, "Cannot parse the node's thread pools");
  if (!http.get(vorn_elastic_construct_api_request("/_cluster/health", ip, d->port), "/_cluster/health", resp, why,
                64u << 10))
    return vorn_counter_failed(cnt, "%s", why.c_str());
  if (!elastic_parse_cluster_health(resp.body, *d)) return vorn_counter_failed(cnt, "Cannot parse cluster health");
  d->ok = 1;
  // The figures are reported; the totals a pool lacked are 0, and said.
  if (!missing.empty()) return vorn_counter_failed(cnt, "%s", missing.c_str());
  return vorn_counter_worked(cnt);
}

namespace {
using R = elastic_data;
using enum vorn_btype;
using enum vorn_measure;

// Every figure is a level or a state, not a counter. status uses the same 3/2/1 codes that
// elastic_parse_cluster_health writes.
constexpr vorn_field elastic_rows[] = {
    vorn_f<&R::node_queue_size>("node_queue_size", int64, level, vorn_unit::none,
                                "tasks waiting in the queues of all the node's thread pools",
                                "\tnode_queue_size = {}\n")
        .named("queued_tasks")
        .at(1),
    vorn_f<&R::node_active_size>("node_active_size", int64, level, vorn_unit::none,
                                 "threads at work in all the node's thread pools", "\tnode_active_size = {}\n")
        .named("active_threads")
        .at(2),
    vorn_f<&R::threads_search_queue>("threads_search_queue", int64, level, vorn_unit::none,
                                     "search tasks waiting in the queue of the node's search pool",
                                     "\tthreads_search_queue = {}\n")
        .named("search_queued_tasks")
        .at(3),
    vorn_f<&R::threads_search_active>("threads_search_active", int64, level, vorn_unit::none,
                                      "threads of the node's search pool at work", "\tthreads_search_active = {}\n")
        .named("search_active_threads")
        .at(4),
    vorn_f<&R::status>("status", int64, state, vorn_unit::none,
                       "the cluster's health: 3 green (every shard allocated), 2 yellow (every primary shard "
                       "allocated, some replica not), 1 red (some primary shard not allocated), 0 not told "
                       "(no status, or a word of another meaning)",
                       "\tStatus = {}\n")
        .named("cluster_health")
        .at(5),
    vorn_f<&R::initializing_shards>("initializing_shards", int64, level, vorn_unit::none,
                                    "shards of the cluster being initialized (made or recovered)",
                                    "\tinitializing_shards = {}\n")
        .at(8),
    vorn_f<&R::relocating_shards>("relocating_shards", int64, level, vorn_unit::none,
                                  "shards of the cluster moving from one node to another",
                                  "\tRelocating shards = {}\n")
        .at(6),
    vorn_f<&R::unassigned_shards>("unassigned_shards", int64, level, vorn_unit::none,
                                  "shards of the cluster allocated to no node", "\tunassigned_shards = {}\n")
        .at(7),
};

constexpr vorn_field_table elastic_fields = vorn_service_table<R>("elastic", "Elastic", elastic_rows);
}  // namespace

// delta, tobson and dump all work from elastic_fields, so the field rows decide what each one
// covers.
int32_t elastic_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(elastic_fields, cnt, interval, iteration);
}
int32_t elastic_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(elastic_fields, cnt, b); }
int32_t elastic_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(elastic_fields, cnt); }
int32_t elastic_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

// A positional initializer, so the order must follow the members of vorn_counter_ops.
const vorn_counter_ops elastic_ops = {elastic_init,  elastic_reinit, elastic_update, elastic_delta,
                                      elastic_tobson, elastic_dump,  elastic_free};

// form and check give the shape a configuration line must have; check is elastic_check above.
static constexpr vorn_kind elastic_kind{.name = "elastic",
    .key = "elastic",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 9,
    .text_prefix = nullptr,
    .ops = &elastic_ops,
    .fields = &elastic_fields,
    .form = "elastic <id> <host>:<port> <node>",
    .check = elastic_check};
VORN_REGISTER_KIND(elastic_kind);
