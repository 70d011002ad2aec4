#include "vorn_redis.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bson.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_rate.h"
#include "vorn_text.h"

using redis_data = vorn_mycustom_data_redis;

// ---------------------------------------------------------------------------
// Parsing

void redis_parse_conf(char *conf, char *id, char *user, char *pass, char *host, uint32_t *port, int *in_docker,
                      char *docker_container_name) {
  // "user:@host" is a user with an empty password.
  bool no_password = strstr(conf, ":@") != nullptr;
  for (char *p = conf; *p; p++)
    if (*p == ':' || *p == '@') *p = ' ';
  std::string_view rest(conf);
  vorn_copy_n(id, 256, vorn_next_word(rest));
  vorn_copy_n(user, 256, vorn_next_word(rest));
  vorn_copy_n(pass, 256, no_password ? std::string_view() : vorn_next_word(rest));
  std::string_view h = vorn_next_word(rest);
  vorn_copy_n(host, 256, h);
  *port = (uint32_t)vorn_to_u64(vorn_next_word(rest));
  *in_docker = vorn_probe_container(h, docker_container_name, 128) ? 1 : 0;
  if (!*in_docker) docker_container_name[0] = '\0';
}

namespace {

// INFO lines read as a number, by their key (the text up to and with the
// colon). The colon ends every key, so "used_memory_rss:" never passes for
// "used_memory:".
struct number_line {
  std::string_view key;
  uint64_t redis_data::*field;
};
constexpr number_line number_lines[] = {
    {"uptime_in_seconds:", &redis_data::uptime},
    {"connected_clients:", &redis_data::connected_clients},
    {"total_connections_received:", &redis_data::total_connections_received},
    {"total_commands_processed:", &redis_data::total_commands_processed},
    {"keyspace_hits:", &redis_data::keyspace_hits},
    {"keyspace_misses:", &redis_data::keyspace_misses},
    {"expired_keys:", &redis_data::expired_keys},
    {"evicted_keys:", &redis_data::evicted_keys},
    {"used_memory:", &redis_data::used_memory},
    {"connected_slaves:", &redis_data::connected_slaves},
    {"master_sync_in_progress:", &redis_data::master_sync_in_progress},
    {"master_sync_left_bytes:", &redis_data::master_sync_left_bytes},
};

// A number into field; unchanged when the value has no digits.
void read_number(std::string_view value, uint64_t &field) {
  bool ok;
  uint64_t v = vorn_to_u64(value, &ok);
  if (ok) field = v;
}

}  // namespace

void redis_parse_info(std::string_view text, redis_data &d) {
  vorn_for_lines(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view key = line.substr(0, colon + 1), value = line.substr(colon + 1);
    for (const number_line &n : number_lines)
      if (key == n.key) {
        read_number(value, d.*n.field);
        return true;
      }
    if (key == "rdb_last_bgsave_status:") {
      d.rdb_last_bgsave_status = vorn_next_word(value).starts_with("ok") ? 1 : 0;
    } else if (key == "role:") {
      vorn_copy(d.replica_role, vorn_next_word(value));
    } else if (key == "master_link_status:") {
      d.master_link_status = vorn_next_word(value).starts_with("up") ? 1 : 0;
    } else if (key == "db0:" && value.starts_with("keys=")) {
      read_number(value.substr(5), d.num_of_keys);
    }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Operations

int32_t redis_init(vorn_mycustom_counter *c) {
  if (!vorn_alloc_records<redis_data>(c, true)) return 0;
  vorn_copy(c->report, "Redis");
  auto *d = static_cast<redis_data *>(c->data);
  char conf[sizeof c->cfg_string];
  vorn_copy(conf, c->cfg_string);
  redis_parse_conf(conf, c->id, d->user, d->pass, d->host, &d->port, &d->in_docker, d->docker_container_name);
  return 0;
}

namespace {

int32_t failed(vorn_mycustom_counter *c, redis_data &d, const char *what, vorn_probe_status s) {
  if (config.debug) printf("[redis] %s (%s:%u): %s %s\n", c->id, d.host, d.port, what, vorn_probe_strerror(s));
  d.ok = 0;
  return 0;
}

}  // namespace

int32_t redis_update(vorn_mycustom_counter *c) {
  auto *d = static_cast<redis_data *>(c->data);
  if (!d) return 0;
  d->ok = 0;
  const char *address = vorn_probe_resolve("redis", d->in_docker, d->docker_container_name, d->host);
  if (!address) return 0;
  vorn_probe_conn conn;
  vorn_probe_status s = conn.connect_tcp(address, (int)d->port);
  if (s != vorn_probe_status::ok) {
    d->status = 0;
    return failed(c, *d, "connect", s);
  }
  d->status = 1;
  static std::string reply;
  vorn_frame_redis frame;
  if (d->pass[0]) {
    printf("[INFO] redis auth with AUTH ***\n");
    std::string auth = "AUTH ";
    auth.append(d->pass, vorn_field_len(d->pass));
    auth += "\r\n";
    s = conn.request(auth, reply, frame);
    if (s != vorn_probe_status::ok) return failed(c, *d, "auth", s);
    if (!reply.starts_with("+OK")) {
      printf("[WARN] redis auth failed %s\n", vorn_probe_first_line(reply, d->pass).c_str());
      return 0;
    }
  }
  s = conn.request("info\r\n", reply, frame);
  conn.close();
  if (s != vorn_probe_status::ok) return failed(c, *d, "info", s);
  if (reply[0] != '$') {
    // An error line such as "-NOAUTH Authentication required."
    if (config.debug)
      printf("[redis] %s: info refused: %s\n", c->id, vorn_probe_first_line(reply, d->pass).c_str());
    return 0;
  }
  std::string_view body(reply);
  body.remove_prefix(body.find('\n') + 1);
  redis_parse_info(body, *d);
  vorn_probe_shrink(reply);
  d->ok = 1;
  return 1;
}

int32_t redis_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration) {
  return vorn_delta_step<redis_data>(c, iteration, [&](const redis_data &cur, const redis_data &prev, redis_data &d) {
    for (auto field : {&redis_data::total_connections_received, &redis_data::total_commands_processed,
                       &redis_data::keyspace_hits, &redis_data::keyspace_misses, &redis_data::expired_keys,
                       &redis_data::evicted_keys})
      d.*field = vorn_rate_per_minute(cur.*field, prev.*field, interval);
  });
}

int32_t redis_tobson(vorn_mycustom_counter *c, bson *b) {
  const auto *d = static_cast<const redis_data *>(c->data_delta);
  if (!d || !d->ok) return 1;
  auto put = [&](const char *key, uint64_t v) { vorn_bson_append_long(b, key, (int64_t)v); };
  vorn_bson_append_start_object(b, c->id);
  put("ok", (uint64_t)d->ok);
  put("status", d->status);
  put("uptime", d->uptime);
  put("connected_clients", d->connected_clients);
  put("total_connections_received", d->total_connections_received);
  put("total_commands_processed", d->total_commands_processed);
  put("keyspace_hits", d->keyspace_hits);
  put("keyspace_misses", d->keyspace_misses);
  put("expired_keys", d->expired_keys);
  put("evicted_keys", d->evicted_keys);
  put("connected_slaves", d->connected_slaves);
  if (strncmp(d->replica_role, "slave", 5) == 0) put("master_link_status", d->master_link_status);
  put("master_sync_left_bytes", d->master_sync_left_bytes);
  put("rdb_last_bgsave_status", d->rdb_last_bgsave_status);
  put("memused", d->used_memory);
  put("keys", d->num_of_keys);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t redis_dump(vorn_mycustom_counter *c) {
  const auto *d = static_cast<const redis_data *>(c->data_delta);
  if (!d) return 1;
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  printf("MyCustom %s report %s :\n", c->report, c->id);
  printf("Redis %s (%s:%d):\n", d->name, d->host, (int)d->port);
  printf("  status: %llu\n", u(d->status));
  printf("  uptime: %llu\n", u(d->uptime));
  printf("  connected clients: %llu\n", u(d->connected_clients));
  printf("  total connections received: %llu\n", u(d->total_connections_received));
  printf("  total commands processed: %llu\n", u(d->total_commands_processed));
  printf("  keyspace hits: %llu\n", u(d->keyspace_hits));
  printf("  keyspace_misses: %llu\n", u(d->keyspace_misses));
  printf("  expired keys: %llu\n", u(d->expired_keys));
  printf("  evicted keys: %llu\n", u(d->evicted_keys));
  printf("  rdb last bg save: %llu\n", u(d->rdb_last_bgsave_status));
  printf("  memory used: %llu\n", u(d->used_memory));
  printf("  number of keys: %llu\n", u(d->num_of_keys));
  printf("# Replication:\n");
  printf("  role: %s\n", d->replica_role);
  printf("  status: %llu\n", u(d->master_link_status));
  printf("  connected slaves: %llu\n", u(d->connected_slaves));
  printf("  master_sync_in_progress: %llu\n", u(d->master_sync_in_progress));
  printf("  master_sync_left_bytes: %llu\n", u(d->master_sync_left_bytes));
  return 1;
}

int32_t redis_free(vorn_mycustom_counter *c) { return vorn_free_records(c); }

const vorn_counter_ops redis_ops = {redis_init, nullptr, redis_update, redis_delta, redis_tobson, redis_dump, redis_free};
