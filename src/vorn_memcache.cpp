/*
 * Polls one memcached server per counter. memcache_parse_conf splits the configuration text into a
 * host and port, a socket path or a bracketed container name, and memcache_check vets such a text.
 * memcache_init1 allocates the records and parses the text once. Each memcache_update connects,
 * sends "stats", reads the reply framed by stats_frame, and lets memcache_parse_stats copy the
 * known statistics into the record through stat_rows. The memcache_fields table drives rates, BSON
 * output and dumps, and the ops and kind records register these functions.
 */
#include "vorn_memcache.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vorn_complain.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using memcache_data = vorn_mycustom_data_memcache;

// ---------------------------------------------------------------------------
// Parsing

namespace {
// A port is any word is_valid_int accepts; every other word after the address is taken as a socket
// path.
bool is_port(std::string_view word) { return is_valid_int(std::string(word).c_str()) != 0; }
}  // namespace

int memcache_parse_conf(const char *conf, char *id, char *ip, int *port, char *socket, int *in_docker,
                        char *docker_container_name) {
  vorn_copy_n(id, 256, conf);
  vorn_probe_address a = vorn_probe_split_address(conf);
  vorn_copy_n(ip, 256, a.host);
  if (is_port(a.port)) {
    *port = (int)strtol(std::string(a.port).c_str(), nullptr, 10);
    socket[0] = '\0';
  } else {
    *port = 0;
    vorn_copy_n(socket, 256, a.port);
  }
  *in_docker = vorn_probe_container(a.host, docker_container_name, 128) ? 1 : 0;
  // The name is cleared when the host is no container, so the record never keeps a stale one.
  if (!*in_docker) docker_container_name[0] = '\0';
  return 1;
}

bool memcache_check(const char *text, std::string &why) {
  if (!vorn_probe_check_not_url(text, why)) return false;
  vorn_probe_address a = vorn_probe_split_address(text);
  if (a.port.empty()) {
    why = "no port nor socket path after the address";
    return false;
  }
  // The word before a socket path is not used.
  if (!is_port(a.port)) return vorn_probe_check_unix_path(a.port, why);
  return vorn_probe_check_host(a.host, why) && vorn_probe_check_port(a.port, why);
}

namespace {

// Maps a statistic name in the reply to the record member it sets; a name matching no row is
// ignored.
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
  // Below five bytes the prefix cannot be told yet, so the terminator framer decides. After that,
  // a reply starting with neither "STAT " nor "END\r\n" is framed as one line.
  long operator()(std::string_view r, bool eof) {
    if (r.size() >= 5 && !r.starts_with("STAT ") && !r.starts_with("END\r\n")) return vorn_frame_line{}(r, eof);
    return end(r, eof);
  }
};

}  // namespace

void memcache_parse_stats(std::string_view text, memcache_data &d) {
  vorn_for_lines(text, [&](std::string_view line) {
    // Lines not starting with "STAT" are skipped, the closing "END" among them.
    if (!line.starts_with("STAT")) return true;
    // Drops the "STAT" word, so "STAT get_hits 42" yields the name get_hits and the value 42,
    // stored in hits. A repeated name keeps its last value.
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
  memcache_parse_conf(c->cfg_string, c->id, d->ip, &d->port, d->socket, &d->in_docker, d->docker_container_name);
  if (d->in_docker)
    printf("Memcache %s init with docker = %s, port = %d\n", c->id, d->docker_container_name, d->port);
  else
    printf("Memcache %s init with ip = %s  port = %d, socket = %s\n", c->id, d->ip, d->port, d->socket);
  return 1;
}

int32_t memcache_update(vorn_mycustom_counter *c) {
  auto *d = static_cast<memcache_data *>(c->data);
  if (!d) return 0;
  // Cleared first, so every failed return below leaves ok at 0 for this poll.
  d->ok = 0;
  vorn_probe_conn conn;
  vorn_probe_status s;
  if (d->socket[0]) {
    s = conn.connect_unix(d->socket);
    if (s != vorn_probe_status::ok) return vorn_counter_failed(c, "Memcache socket connect failed: %s", vorn_probe_strerror(s));
  } else {
    const char *address = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->ip);
    if (!address) return vorn_counter_failed(c, "Cannot resolve IP for container '%s'", d->docker_container_name);
    s = conn.connect_tcp(address, d->port);
    if (s != vorn_probe_status::ok) return vorn_counter_failed(c, "connect: %s", vorn_probe_strerror(s));
  }
  // Static, so the buffer lasts between polls; it is shrunk after each successful parse.
  static std::string reply;
  stats_frame frame;
  s = conn.send("stats\r\n");
  if (s != vorn_probe_status::ok) return vorn_counter_failed(c, "write() failed: %s", vorn_probe_strerror(s));
  s = conn.recv(reply, frame, 64u << 10);  // a stats reply is about 1.5 KiB
  // Closed before the read status is checked, so the connection is released on failure too.
  conn.close();
  if (s != vorn_probe_status::ok) return vorn_counter_failed(c, "read() failed: %s", vorn_probe_strerror(s));
  // A reply such as "ERROR" fails the poll and reports its first line. A bare "END" still counts
  // as a success.
  if (!reply.starts_with("STAT ") && !reply.starts_with("END"))
    return vorn_counter_failed(c, "stats refused: %s", vorn_probe_first_line(reply, {}).c_str());
  memcache_parse_stats(reply, *d);
  vorn_probe_shrink(reply);
  d->ok = 1;
  return vorn_counter_worked(c);
}

namespace {
using R = memcache_data;
using enum vorn_btype;
using enum vorn_measure;

// Counters such as get, hits and evictions are per_minute rates; connections, bytes and max_bytes
// are levels. The format fragments join only in at() order: get(1), hits(2) and misses(3) make one
// "get/hits/misses" line, followed by set, evictions, connections, read/write and bytes/max_bytes.
constexpr vorn_field memcache_rows[] = {
    vorn_f<&R::ok>("ok", int64, state, vorn_unit::none, "1: the poll worked"),
    vorn_f<&R::get>("get", int64, per_minute, vorn_unit::none, "keys asked for by get commands (cmd_get)",
                    "  get/hits/misses: {} ")
        .named("gets")
        .at(1),
    vorn_f<&R::set>("set", int64, per_minute, vorn_unit::none, "set commands (cmd_set)", "  set: {}\n")
        .named("sets")
        .at(4),
    vorn_f<&R::misses>("misses", int64, per_minute, vorn_unit::none, "keys asked for and not found (get_misses)",
                       "{}\n")
        .at(3),
    vorn_f<&R::hits>("hits", int64, per_minute, vorn_unit::none, "keys asked for and found (get_hits)", "{} ").at(2),
    vorn_f<&R::evictions>("evictions", int64, per_minute, vorn_unit::none,
                          "items removed before they expired, to make room for new ones", "  evictions: {}\n")
        .at(5),
    vorn_f<&R::connections>("connections", int64, level, vorn_unit::none, "client connections open (curr_connections)",
                            "  connections: {}\n")
        .at(6),
    vorn_f<&R::read>("read", int64, per_minute, vorn_unit::bytes, "bytes the server read from its clients (bytes_read)",
                     "  read/write: {} ")
        .at(7),
    vorn_f<&R::write>("write", int64, per_minute, vorn_unit::bytes,
                      "bytes the server sent to its clients (bytes_written)", "{}\n")
        .named("written")
        .at(8),
    vorn_f<&R::bytes>("bytes", int64, level, vorn_unit::bytes, "memory the stored items take (bytes)",
                      "  bytes/max_bytes: {} ")
        .named("items_size")
        .at(9),
    vorn_f<&R::max_bytes>("max_bytes", int64, level, vorn_unit::bytes,
                          "memory the server may use for items (limit_maxbytes)", "{}\n")
        .named("items_limit")
        .at(10),
};

constexpr vorn_field_table memcache_fields =
    vorn_by_id_table<R>("memcache", "Memcache", memcache_rows, "MyCustom {report} report {id} :\n");
}  // namespace

int32_t memcache_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(memcache_fields, c, interval, iteration);
}
int32_t memcache_tobson(vorn_mycustom_counter *c, bson *b) { return vorn_fields_tobson(memcache_fields, c, b); }
int32_t memcache_dump(vorn_mycustom_counter *c) { return vorn_fields_dump(memcache_fields, c); }

int32_t memcache_free(vorn_mycustom_counter *c) { return vorn_free_records(c); }

// The slots are positional. The null second slot is the one that mongo_ops fills with its reinit
// function.
const vorn_counter_ops memcache_ops = {memcache_init1, nullptr,        memcache_update, memcache_delta,
                                       memcache_tobson, memcache_dump, memcache_free};

// The key must match exactly, since key_is_prefix is false, and memcache_check vets the
// configuration texts.
static constexpr vorn_kind memcache_kind{.name = "memcache",
    .key = "memcache",
    .key_is_prefix = false,
    .group = vorn_group::memcache,
    .text_from = 0,
    .text_prefix = nullptr,
    .ops = &memcache_ops,
    .fields = &memcache_fields,
    .form = "memcache <ip>:<port> | <word>:<socket path> | [<container>]:<port>",
    .check = memcache_check};
VORN_REGISTER_KIND(memcache_kind);
