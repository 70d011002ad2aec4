/*
 * Samples one MongoDB server per counter. mongo_check vets a configuration text. mongo_parse_conf
 * splits "<id> <url>" into the counter's id, user and password and the record's host, port and
 * container name. mongo_update resolves the address and hands it to fill_mongo_struct, which fills
 * the record's figures. The mongo_fields table drives per-minute rates, BSON output and dumps, and
 * reports the replication lag only while the member is a secondary.
 */
#include "vorn_mongo.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "mongo_collector.h"
#include "vorn_complain.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_parse.h"
#include "vorn_parse_url.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using mongo_data = vorn_mycustom_data_mongo;

namespace {

// The longest URL word of a line (the rest is cut).
constexpr size_t url_cap = sizeof(vorn_url_parts::host) - 1;

// The id and the URL word of "<id> <url>"; what follows the URL in rest.
std::string_view url_word(std::string_view &rest, std::string_view *id = nullptr) {
  std::string_view first = vorn_next_word(rest);
  if (id) *id = first;
  return vorn_next_word(rest);
}

bool host_name_or_ipv4(std::string_view host) {
  // Only ASCII letters, digits, '.', '-' and '_' pass, so IPv6 addresses and bracketed names fail
  // here. An empty host fails as well.
  for (char c : host)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return !host.empty();
}

}  // namespace

int mongo_parse_conf(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mongo_data *>(cnt->data);
  if (!d) return 0;
  // rest starts as the whole configuration string; url_word moves it past the id and the URL.
  std::string_view rest = cnt->cfg_string, id;
  char url[url_cap + 1];
  vorn_copy(url, url_word(rest, &id));
  vorn_copy(cnt->id, id);
  vorn_url_parts parts;
  vorn_parse_url(url, &parts);
  vorn_copy(cnt->user, parts.user);
  vorn_copy(cnt->password, parts.pass);
  vorn_copy(d->host, parts.host);
  d->port = parts.port;
  // A bracketed host also fills docker_container_name, which mongo_update resolves to an address
  // on each poll.
  if (vorn_probe_container(d->host, d->docker_container_name, sizeof d->docker_container_name)) d->in_docker = 1;
  return 1;
}

bool mongo_check(const char *text, std::string &why) {
  std::string_view rest(text);
  // The text still begins with the id, so the URL is its second word.
  std::string url(url_word(rest));
  if (url.empty()) {
    why = "no address";
    return false;
  }
  if (url.find("://") != std::string::npos) {
    why = "a URL; write [<user>[:<password>]@]<host>[:<port>]";
    return false;
  }
  // Refused here, so mongo_parse_conf never silently cuts an address when it copies it into its
  // url_cap-sized buffer.
  if (url.size() > url_cap) {
    why = "the address is longer than " + std::to_string(url_cap) + " characters";
    return false;
  }
  if (!vorn_next_word(rest).empty()) {
    why = "more words after the address (a port goes after a ':')";
    return false;
  }
  // The address as the probe reads it: after the first unescaped '@', host
  // and port split at the first ':'.
  char first[url_cap + 1], second[url_cap + 1], host[url_cap + 1], port[url_cap + 1];
  vorn_split_part at[2] = {{first, sizeof first}, {second, sizeof second}};
  // For "admin:pw@db1:27017", first is "admin:pw" and second is "db1:27017". Without an '@',
  // second stays empty and first holds the whole address.
  vorn_split_str(url.c_str(), '@', at, 2);
  vorn_split_part colon[2] = {{host, sizeof host}, {port, sizeof port}};
  // Splitting "db1:27017" gives the host "db1" and the port "27017".
  vorn_split_str(second[0] ? second : first, ':', colon, 2);
  // name is scratch space only; just the yes-or-no result of vorn_probe_container is used.
  char name[2];
  if (!vorn_probe_container(host, name, sizeof name) && !host_name_or_ipv4(host)) {
    // For the host "db#1" the message reads "'db#1' is not a host name, an IPv4 address nor a
    // [container] name".
    why = host[0] ? std::string(host).insert(0, 1, '\'') + "' is not a host name, an IPv4 address nor a [container] name"
                  : "no host";
    return false;
  }
  // A missing port is accepted; a given port must pass vorn_probe_check_port.
  return !port[0] || vorn_probe_check_port(port, why);
}

int32_t mongo_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<mongo_data>(cnt, true);
  vorn_copy(cnt->report, "Mongo");
  // The configuration is parsed once here, and mongo_reinit leaves it as it is.
  mongo_parse_conf(cnt);
  return 1;
}

int32_t mongo_reinit(vorn_mycustom_counter *) { return 1; }

int32_t mongo_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mongo_data *>(cnt->data);
  if (!d) return 0;
  // Cleared first, so a failure to resolve or to collect leaves ok at 0.
  d->ok = 0;
  const char *address = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!address) return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  char addr[256];
  // The resolved text is copied into a local buffer, which both the debug line and the collector
  // then use.
  vorn_copy(addr, address);
  vorn_debug("[mongo] [in_docker=%d] going to connect to mongo '%s:%d'", d->in_docker, addr, (int)d->port);
  std::string why;
  // The probe's wait in milliseconds is passed to the collector. On failure, why holds the
  // collector's message, which becomes the counter's failure text.
  if (!fill_mongo_struct(d, addr, (int)d->port, (int)vorn_probe_wait_ms(), cnt->user, cnt->password, why))
    return vorn_counter_failed(cnt, "%s", why.c_str());
  return vorn_counter_worked(cnt);
}

namespace {
using R = mongo_data;
using enum vorn_btype;
using enum vorn_measure;
// A repl_role of 2 means secondary both as a replica-set state and outside a replica set, so
// REPL_BP is reported only on secondaries.
bool secondary(const void *r) { return static_cast<const R *>(r)->repl_role == 2; }

// Operation counts, replicated operation counts and cache page counts are per_minute rates; the
// others are levels or states. The replicated counters and the replica-set rows have no dump
// fragment. The vorn_heading rows only add the activeClients and opcounters headings to the dump
// text.
constexpr vorn_field mongo_rows[] = {
    vorn_f<&R::EI_HUB>("EI_HUB", int64, level, vorn_unit::bytes, "heap memory the server process uses",
                       "\textra_info.heap_usage_byte = {}\n")
        .named("heap_used"),
    vorn_f<&R::C_C>("C_C", int64, level, vorn_unit::none, "client connections open",
                    "\tconnections.current = {}\n")
        .named("connections"),
    vorn_f<&R::BF_A>("BF_A", dbl, level, vorn_unit::ms,
                     "average time of one flush of the data files to disk (MMAPv1 servers; 0 on others)",
                     "\tbackgroundFlushing.average_ms = {}\n")
        .named("flush_average_time"),
    vorn_heading("\tactiveClients\n"),
    vorn_f<&R::AC_R>("AC_R", int64, level, vorn_unit::none, "clients running or waiting for a read",
                     "\t\treaders = {}\n")
        .named("active_readers"),
    vorn_f<&R::AC_W>("AC_W", int64, level, vorn_unit::none, "clients running or waiting for a write",
                     "\t\twriters = {}\n")
        .named("active_writers"),
    vorn_heading("\topcounters\n"),
    vorn_f<&R::OC_I>("OC_I", int64, per_minute, vorn_unit::none, "insert operations received", "\t\tinsert = {}\n")
        .named("inserts"),
    vorn_f<&R::OC_Q>("OC_Q", int64, per_minute, vorn_unit::none, "queries received", "\t\tquery = {}\n")
        .named("queries"),
    vorn_f<&R::OC_U>("OC_U", int64, per_minute, vorn_unit::none, "update operations received", "\t\tupdate= {}\n")
        .named("updates"),
    vorn_f<&R::OC_D>("OC_D", int64, per_minute, vorn_unit::none, "delete operations received", "\t\tdelete = {}\n")
        .named("deletes"),
    vorn_f<&R::OC_GM>("OC_GM", int64, per_minute, vorn_unit::none, "getMore operations (cursor batches) received",
                      "\t\tgetmore = {}\n")
        .named("getmores"),
    vorn_f<&R::OC_C>("OC_C", int64, per_minute, vorn_unit::none, "commands received", "\t\tcommand = {}\n")
        .named("commands"),
    vorn_f<&R::OCR_I>("OCR_I", int64, per_minute, vorn_unit::none, "inserts applied from replication")
        .named("replicated_inserts"),
    vorn_f<&R::OCR_Q>("OCR_Q", int64, per_minute, vorn_unit::none, "queries applied from replication")
        .named("replicated_queries"),
    vorn_f<&R::OCR_U>("OCR_U", int64, per_minute, vorn_unit::none, "updates applied from replication")
        .named("replicated_updates"),
    vorn_f<&R::OCR_D>("OCR_D", int64, per_minute, vorn_unit::none, "deletes applied from replication")
        .named("replicated_deletes"),
    vorn_f<&R::OCR_GM>("OCR_GM", int64, per_minute, vorn_unit::none, "getMore operations applied from replication")
        .named("replicated_getmores"),
    vorn_f<&R::OCR_C>("OCR_C", int64, per_minute, vorn_unit::none, "commands applied from replication")
        .named("replicated_commands"),
    vorn_f<&R::repl_role>("REPL_R", int64, state, vorn_unit::none,
                          "the member's replica-set state (1 primary, 2 secondary, 3 recovering, 5 startup2, "
                          "6 unknown, 7 arbiter, 8 down, 9 rollback, 10 removed); outside a replica set 3 for a "
                          "master, 2 for a secondary, else 0")
        .named("replica_state"),
    vorn_f<&R::repl_version>("REPL_V", int64, level, vorn_unit::none, "version of the replica-set configuration")
        .named("replica_config_version"),
    vorn_f<&R::repl_behindPrimary>("REPL_BP", int64, level, vorn_unit::seconds,
                                   "time between the primary's last operation and a secondary's (on a secondary only)")
        .named("replication_lag")
        .only_when(secondary),
    vorn_f<&R::Ca_RI>("Ca_RI", int64, per_minute, vorn_unit::none,
                      "WiredTiger pages read into the cache (its own pages, not memory pages)")
        .named("cache_pages_read"),
    vorn_f<&R::Ca_WF>("Ca_WF", int64, per_minute, vorn_unit::none,
                      "WiredTiger pages written from the cache (its own pages, not memory pages)")
        .named("cache_pages_written"),
};

constexpr vorn_field_table mongo_fields = vorn_service_table<R>("mongodb", "Mongo", mongo_rows);
}  // namespace

int32_t mongo_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(mongo_fields, cnt, interval, iteration);
}
int32_t mongo_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(mongo_fields, cnt, b); }
int32_t mongo_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(mongo_fields, cnt); }
int32_t mongo_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops mongo_ops = {mongo_init,   mongo_reinit, mongo_update, mongo_delta,
                                    mongo_tobson, mongo_dump,   mongo_free};

// key_is_prefix is true here, unlike memcache, so the "mongodb" key is matched as a prefix.
// Configuration texts are vetted by mongo_check.
static constexpr vorn_kind mongodb_kind{.name = "mongodb",
    .key = "mongodb",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 9,
    .text_prefix = nullptr,
    .ops = &mongo_ops,
    .fields = &mongo_fields,
    .form = "mongodb <id> [<user>[:<password>]@]<host>[:<port>]",
    .check = mongo_check};
VORN_REGISTER_KIND(mongodb_kind);
