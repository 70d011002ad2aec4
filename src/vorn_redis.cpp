/*
 * Polls a Redis server over TCP and reads its INFO reply. redis_parse_conf rewrites a copy of the
 * configuration text into words, and redis_check judges the same text with its own splitting. Each
 * redis_update connects, sends AUTH when a password is set, then INFO, and redis_parse_info reads
 * the lines of the reply into the record by key. The reply buffer is a static string that all
 * polls share. Delta, BSON and dump read the record through redis_rows, whose per_minute rows are
 * the cumulative counters.
 */
#include "vorn_redis.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vorn_complain.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_rate.h"
#include "vorn_text.h"
#include "vorn_registry.h"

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
  // For a host that is not a container, the name is cleared, and update's resolve error then shows
  // it empty.
  if (!*in_docker) docker_container_name[0] = '\0';
}

// Unlike redis_parse_conf, this reads the second word as one target and splits it at the last '@',
// so a password containing '@' passes here.
bool redis_check(const char *text, std::string &why) {
  std::string_view rest(text);
  vorn_next_word(rest);  // the id
  std::string_view target = vorn_next_word(rest);
  size_t at = target.rfind('@');
  // There must be a ':' somewhere before the '@', so "alice:@host:port" (an empty password) passes
  // while "alice@host:port" fails.
  if (at == std::string_view::npos || target.substr(0, at).find(':') == std::string_view::npos) {
    why = "no <user>:<password>@ before the address (an empty password is \"<user>:@\")";
    return false;
  }
  std::string_view address = target.substr(at + 1);
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    why = "no port after the address";
    return false;
  }
  return vorn_probe_check_host(address.substr(0, colon), why) && vorn_probe_check_port(address.substr(colon + 1), why);
}

namespace {

// INFO lines read as a number, by their key (the text up to and with the
// colon). The colon ends every key, so "used_memory_rss:" never passes for
// "used_memory:".
struct number_line {
  // Includes the trailing colon, matching the key that redis_parse_info cuts out of each line.
  std::string_view key;
  // The record's member that this line's value is written into.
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
  // When the conversion fails, field keeps the value from an earlier poll.
  bool ok;
  uint64_t v = vorn_to_u64(value, &ok);
  if (ok) field = v;
}

}  // namespace

// The record is not cleared first, so a key missing from this reply keeps its value from an
// earlier poll. Lines without a colon, such as section headings "# Server", are skipped.
void redis_parse_info(std::string_view text, redis_data &d) {
  vorn_for_lines(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    // key runs up to and includes the first colon, and value is the rest of the line.
    std::string_view key = line.substr(0, colon + 1), value = line.substr(colon + 1);
    for (const number_line &n : number_lines)
      if (key == n.key) {
        read_number(value, d.*n.field);
        return true;
      }
    if (key == "rdb_last_bgsave_status:") {
      // A status starting with "ok" gives 1; any other value, such as "err", gives 0.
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
  // Both paths return 0.
  if (!vorn_alloc_records<redis_data>(c, true)) return 0;
  vorn_copy(c->report, "Redis");
  auto *d = static_cast<redis_data *>(c->data);
  // redis_parse_conf rewrites its text in place, so it gets this local copy and cfg_string keeps
  // its separators.
  char conf[sizeof c->cfg_string];
  vorn_copy(conf, c->cfg_string);
  redis_parse_conf(conf, c->id, d->user, d->pass, d->host, &d->port, &d->in_docker, d->docker_container_name);
  return 0;
}

// An INFO reply is a few KiB (more with many databases or modules).
constexpr size_t kRedisReplyCap = 256u << 10;

// ok is reset first, so any failed step leaves the poll reported as not working.
int32_t redis_update(vorn_mycustom_counter *c) {
  auto *d = static_cast<redis_data *>(c->data);
  if (!d) return 0;
  d->ok = 0;
  const char *address = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!address) return vorn_counter_failed(c, "Cannot resolve IP for container '%s'", d->docker_container_name);
  vorn_probe_conn conn;
  vorn_probe_status s = conn.connect_tcp(address, (int)d->port);
  if (s != vorn_probe_status::ok) {
    // status records only whether the TCP connection succeeded; it is set to 1 before AUTH and
    // INFO are tried.
    d->status = 0;
    return vorn_counter_failed(c, "connect: %s", vorn_probe_strerror(s));
  }
  d->status = 1;
  // One static buffer serves every poll and every Redis counter; each request writes the new reply
  // into it.
  static std::string reply;
  vorn_frame_redis frame;
  // AUTH is sent only when a password is set. The debug line masks it, and the password is also
  // passed to vorn_probe_first_line whenever a reply line is shown.
  if (d->pass[0]) {
    vorn_debug("[redis] %s: auth with AUTH ***", c->id);
    std::string auth = "AUTH ";
    auth.append(d->pass, vorn_field_len(d->pass));
    auth += "\r\n";
    s = conn.request(auth, reply, frame, kRedisReplyCap);
    if (s != vorn_probe_status::ok) return vorn_counter_failed(c, "auth: %s", vorn_probe_strerror(s));
    if (!reply.starts_with("+OK"))
      return vorn_counter_failed(c, "auth failed %s", vorn_probe_first_line(reply, d->pass).c_str());
  }
  // The connection is closed right after INFO, so each poll opens a new connection.
  s = conn.request("info\r\n", reply, frame, kRedisReplyCap);
  conn.close();
  if (s != vorn_probe_status::ok) return vorn_counter_failed(c, "info: %s", vorn_probe_strerror(s));
  if (reply[0] != '$')  // an error line such as "-NOAUTH Authentication required."
    return vorn_counter_failed(c, "info refused: %s", vorn_probe_first_line(reply, d->pass).c_str());
  std::string_view body(reply);
  // Skips the "$<length>" header line. When there is no '\n', npos + 1 wraps to 0 and the body
  // stays whole.
  body.remove_prefix(body.find('\n') + 1);
  redis_parse_info(body, *d);
  // The shared buffer is shrunk once the reply has been parsed.
  vorn_probe_shrink(reply);
  d->ok = 1;
  return vorn_counter_worked(c);
}

namespace {
using R = redis_data;
using enum vorn_btype;
using enum vorn_measure;
// True when the role starts with "slave".
bool replica(const void *r) { return strncmp(static_cast<const R *>(r)->replica_role, "slave", 5) == 0; }

// The first three rows have no key and join their texts into one heading line, "Redis <name>
// (<host>:<port>):". master_link_status has two rows: a keyed one gated on replica, and a keyless
// dump line at position 18.
constexpr vorn_field redis_rows[] = {
    vorn_f<&R::name>(nullptr, string, setting, vorn_unit::none, "name", "Redis {} (").at(1),
    vorn_f<&R::host>(nullptr, string, setting, vorn_unit::none, "address", "{}:").at(2),
    vorn_f<&R::port>(nullptr, int64, setting, vorn_unit::none, "port", "{}):\n").at(3),
    vorn_f<&R::ok>("ok", int64, state, vorn_unit::none, "1: the poll worked"),
    vorn_f<&R::status>("status", int64, state, vorn_unit::none, "1: the server took the connection",
                       "  status: {}\n")
        .named("up")
        .at(4),
    vorn_f<&R::uptime>("uptime", int64, level, vorn_unit::seconds, "time since the server started",
                       "  uptime: {}\n")
        .at(5),
    vorn_f<&R::connected_clients>("connected_clients", int64, level, vorn_unit::none, "clients connected",
                                  "  connected clients: {}\n")
        .at(6),
    vorn_f<&R::total_connections_received>("total_connections_received", int64, per_minute, vorn_unit::none,
                                           "connections accepted", "  total connections received: {}\n")
        .named("connections_received")
        .at(7),
    vorn_f<&R::total_commands_processed>("total_commands_processed", int64, per_minute, vorn_unit::none,
                                         "commands processed", "  total commands processed: {}\n")
        .named("commands_processed")
        .at(8),
    vorn_f<&R::keyspace_hits>("keyspace_hits", int64, per_minute, vorn_unit::none, "key lookups that found the key",
                              "  keyspace hits: {}\n")
        .at(9),
    vorn_f<&R::keyspace_misses>("keyspace_misses", int64, per_minute, vorn_unit::none,
                                "key lookups that found no key", "  keyspace_misses: {}\n")
        .at(10),
    vorn_f<&R::expired_keys>("expired_keys", int64, per_minute, vorn_unit::none, "keys removed as they expired",
                             "  expired keys: {}\n")
        .at(11),
    vorn_f<&R::evicted_keys>("evicted_keys", int64, per_minute, vorn_unit::none,
                             "keys removed for the memory limit", "  evicted keys: {}\n")
        .at(12),
    vorn_f<&R::connected_slaves>("connected_slaves", int64, level, vorn_unit::none, "replicas connected",
                                 "  connected slaves: {}\n")
        .named("connected_replicas")
        .at(19),
    vorn_f<&R::master_link_status>("master_link_status", int64, state, vorn_unit::none,
                                   "1: the link to the primary is up (on a replica only)")
        .named("primary_link_up")
        .only_when(replica),
    vorn_f<&R::master_sync_left_bytes>("master_sync_left_bytes", int64, level, vorn_unit::bytes,
                                       "bytes left to the end of a sync with the primary",
                                       "  master_sync_left_bytes: {}\n")
        .named("sync_left")
        .at(21),
    vorn_f<&R::rdb_last_bgsave_status>("rdb_last_bgsave_status", int64, state, vorn_unit::none,
                                       "1: the last background save worked", "  rdb last bg save: {}\n")
        .named("last_save_ok")
        .at(13),
    vorn_f<&R::used_memory>("memused", int64, level, vorn_unit::bytes, "memory the server uses",
                            "  memory used: {}\n")
        .named("memory_used")
        .at(14),
    vorn_f<&R::num_of_keys>("keys", int64, level, vorn_unit::none, "keys in database 0", "  number of keys: {}\n")
        .at(15),
    vorn_heading("# Replication:\n").at(16),
    vorn_f<&R::replica_role>(nullptr, string, vorn_measure::text, vorn_unit::none, "the server's role",
                             "  role: {}\n")
        .at(17),
    vorn_f<&R::master_link_status>(nullptr, int64, state, vorn_unit::none, "link to the primary",
                                   "  status: {}\n")
        .at(18),
    vorn_f<&R::master_sync_in_progress>(nullptr, int64, state, vorn_unit::none, "1: a sync is running",
                                        "  master_sync_in_progress: {}\n")
        .at(20),
};

// The template is filled with the counter's report and id as the dump heading.
constexpr vorn_field_table redis_fields =
    vorn_by_id_table<R>("redis", "Redis", redis_rows, "MyCustom {report} report {id} :\n");
}  // namespace

// Rates for the per_minute rows come from vorn_fields_rates over redis_fields, using the interval
// and iteration given.
int32_t redis_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(redis_fields, c, interval, iteration);
}
int32_t redis_tobson(vorn_mycustom_counter *c, bson *b) { return vorn_fields_tobson(redis_fields, c, b); }
int32_t redis_dump(vorn_mycustom_counter *c) { return vorn_fields_dump(redis_fields, c); }

int32_t redis_free(vorn_mycustom_counter *c) { return vorn_free_records(c); }

// The reinit slot is nullptr, unlike rabbit_ops, which supplies a function that does nothing.
const vorn_counter_ops redis_ops = {redis_init, nullptr, redis_update, redis_delta, redis_tobson, redis_dump, redis_free};

// The key "redis_" is matched as a prefix, so each instance is named "redis_<id>" as in form;
// check is redis_check.
static constexpr vorn_kind redis_kind{.name = "redis",
    .key = "redis_",
    .key_is_prefix = true,
    .group = vorn_group::redis,
    .text_from = 7,
    .text_prefix = nullptr,
    .ops = &redis_ops,
    .fields = &redis_fields,
    .form = "redis_<id> <user>:<password>@<host>:<port>",
    .check = redis_check};
VORN_REGISTER_KIND(redis_kind);
