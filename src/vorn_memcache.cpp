#include "vorn_memcache.h"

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
#include "vorn_registry.h"
#include "vorn_complain.h"

using memcache_data = vorn_mycustom_data_memcache;

// ---------------------------------------------------------------------------
// Parsing

int memcache_parse_conf(char *conf, char *id, char *ip, int *port, char *socket, int *in_docker,
                        char *docker_container_name) {
  vorn_copy_n(id, 256, conf);
  for (char *p = conf; *p; p++)
    if (*p == ':') *p = ' ';
  std::string_view rest(conf);
  std::string_view host = vorn_next_word(rest);
  std::string last(vorn_next_word(rest));
  vorn_copy_n(ip, 256, host);
  if (is_valid_int(last.c_str())) {
    *port = (int)strtol(last.c_str(), nullptr, 10);
    socket[0] = '\0';
  } else {
    *port = 0;
    vorn_copy_n(socket, 256, last);
  }
  *in_docker = vorn_probe_container(host, docker_container_name, 128) ? 1 : 0;
  if (!*in_docker) docker_container_name[0] = '\0';
  return 1;
}

namespace {

struct stat_row {
  std::string_view name;
  uint64_t memcache_data::*field;
};
constexpr stat_row stat_rows[] = {
    {"bytes", &memcache_data::bytes},          {"curr_connections", &memcache_data::connections},
    {"cmd_get", &memcache_data::get},          {"cmd_set", &memcache_data::set},
    {"get_hits", &memcache_data::hits},        {"get_misses", &memcache_data::misses},
    {"evictions", &memcache_data::evictions},  {"bytes_read", &memcache_data::read},
    {"bytes_written", &memcache_data::write},  {"limit_maxbytes", &memcache_data::max_bytes},
};

// A stats reply ends with "END\r\n"; a first line that is not a statistic is
// an error reply on its own.
struct stats_frame {
  vorn_frame_terminator end{"END\r\n"};
  long operator()(std::string_view r, bool eof) {
    if (r.size() >= 5 && !r.starts_with("STAT ") && !r.starts_with("END\r\n")) return vorn_frame_line{}(r, eof);
    return end(r, eof);
  }
};

}  // namespace

void memcache_parse_stats(std::string_view text, memcache_data &d) {
  vorn_for_lines(text, [&](std::string_view line) {
    if (!line.starts_with("STAT")) return true;
    vorn_next_word(line);
    std::string_view name = vorn_next_word(line);
    uint64_t value = vorn_to_u64(vorn_next_word(line));
    for (const stat_row &r : stat_rows)
      if (name == r.name) {
        d.*r.field = value;
        break;
      }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Operations

int32_t memcache_init1(vorn_mycustom_counter *c) {
  if (!vorn_alloc_records<memcache_data>(c, true)) return 0;
  vorn_copy(c->report, "Memcache");
  auto *d = static_cast<memcache_data *>(c->data);
  char conf[sizeof c->cfg_string];
  vorn_copy(conf, c->cfg_string);
  memcache_parse_conf(conf, c->id, d->ip, &d->port, d->socket, &d->in_docker, d->docker_container_name);
  if (d->in_docker)
    printf("Memcache %s init with docker = %s, port = %d\n", c->id, d->docker_container_name, d->port);
  else
    printf("Memcache %s init with ip = %s  port = %d, socket = %s\n", c->id, d->ip, d->port, d->socket);
  return 1;
}

int32_t memcache_update(vorn_mycustom_counter *c) {
  auto *d = static_cast<memcache_data *>(c->data);
  if (!d) return 0;
  d->ok = 0;
  vorn_probe_conn conn;
  vorn_probe_status s;
  if (d->socket[0]) {
    s = conn.connect_unix(d->socket);
    if (s == vorn_probe_status::socket) {
      printf("Memcached: connect to socket failed");
      return 0;
    }
    if (s != vorn_probe_status::ok) {
      fprintf(stderr, "Memcache socket connect failed: %s\n", vorn_probe_strerror(s));
      return 0;
    }
  } else {
    const char *address = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->ip);
    if (!address) return vorn_counter_failed(c, "Cannot resolve IP for container '%s'", d->docker_container_name);
    s = conn.connect_tcp(address, d->port);
    if (s == vorn_probe_status::socket) perror("socket() failed");
    if (s != vorn_probe_status::ok) {
      if (config.debug) printf("[memcache] %s: connect %s\n", c->id, vorn_probe_strerror(s));
      return 0;
    }
  }
  static std::string reply;
  stats_frame frame;
  s = conn.send("stats\r\n");
  if (s != vorn_probe_status::ok) {
    fprintf(stderr, "write() failed: %s\n", vorn_probe_strerror(s));
    return 0;
  }
  s = conn.recv(reply, frame);
  conn.close();
  if (s != vorn_probe_status::ok) {
    fprintf(stderr, "read() failed: %s\n", vorn_probe_strerror(s));
    return 0;
  }
  if (!reply.starts_with("STAT ") && !reply.starts_with("END")) {
    if (config.debug) printf("[memcache] %s: stats refused: %s\n", c->id, vorn_probe_first_line(reply, {}).c_str());
    return 0;
  }
  memcache_parse_stats(reply, *d);
  vorn_probe_shrink(reply);
  d->ok = 1;
  return 1;
}

int32_t memcache_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration) {
  return vorn_delta_step<memcache_data>(
      c, iteration, [&](const memcache_data &cur, const memcache_data &prev, memcache_data &d) {
        for (auto field : {&memcache_data::get, &memcache_data::set, &memcache_data::misses, &memcache_data::hits,
                           &memcache_data::evictions, &memcache_data::read, &memcache_data::write})
          d.*field = vorn_rate_per_minute(cur.*field, prev.*field, interval);
      });
}

int32_t memcache_tobson(vorn_mycustom_counter *c, bson *b) {
  const auto *d = static_cast<const memcache_data *>(c->data_delta);
  if (!d || !d->ok) return 1;
  auto put = [&](const char *key, uint64_t v) { vorn_bson_append_long(b, key, (int64_t)v); };
  vorn_bson_append_start_object(b, c->id);
  put("ok", (uint64_t)d->ok);
  put("get", d->get);
  put("set", d->set);
  put("misses", d->misses);
  put("hits", d->hits);
  put("evictions", d->evictions);
  put("connections", d->connections);
  put("read", d->read);
  put("write", d->write);
  put("bytes", d->bytes);
  put("max_bytes", d->max_bytes);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t memcache_dump(vorn_mycustom_counter *c) {
  const auto *d = static_cast<const memcache_data *>(c->data_delta);
  if (!d) return 1;
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  printf("MyCustom %s report %s :\n", c->report, c->id);
  printf("  get/hits/misses: %llu %llu %llu\n", u(d->get), u(d->hits), u(d->misses));
  printf("  set: %llu\n", u(d->set));
  printf("  evictions: %llu\n", u(d->evictions));
  printf("  connections: %llu\n", u(d->connections));
  printf("  read/write: %llu %llu\n", u(d->read), u(d->write));
  printf("  bytes/max_bytes: %llu %llu\n", u(d->bytes), u(d->max_bytes));
  return 1;
}

int32_t memcache_free(vorn_mycustom_counter *c) { return vorn_free_records(c); }

const vorn_counter_ops memcache_ops = {memcache_init1, nullptr,        memcache_update, memcache_delta,
                                       memcache_tobson, memcache_dump, memcache_free};

static constexpr vorn_kind memcache_kind{.name = "memcache",
    .key = "memcache",
    .key_is_prefix = false,
    .group = vorn_group::memcache,
    .text_from = 0,
    .text_prefix = nullptr,
    .ops = &memcache_ops,
    .fields = nullptr,
    .form = "memcache <ip>:<port> | <ip>:<socket path> | [<container>]:<port>"};
VORN_REGISTER_KIND(memcache_kind);
