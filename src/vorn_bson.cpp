#include "vorn_bson.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bson.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_docker_core.h"
#include "vorn_fields.h"
#include "vorn_version.h"

// The array that holds a group's elements in the report.
const char *vorn_group_array(vorn_group g) {
  switch (g) {
    case vorn_group::memcache: return "memcaches";
    case vorn_group::beanstalk: return "beanstalks";
    case vorn_group::custom: return "custom";
    case vorn_group::mysql: return "mysqls";
    case vorn_group::redis: return "redises";
    case vorn_group::mycustoms: return "mycustoms";
    case vorn_group::core: break;
  }
  return nullptr;
}

namespace {

// The groups' arrays, in the report's order.
constexpr vorn_group report_groups[] = {vorn_group::memcache, vorn_group::beanstalk, vorn_group::custom,
                                        vorn_group::mysql,    vorn_group::redis,     vorn_group::mycustoms};

// A counter that leaves a level open would leave the whole report
// unfinishable: whatever it opened is closed behind it.
void append_counter(bson *b, vorn_mycustom_counter &c) {
  if (!c.tobson) return;
  int depth = b->stackPos;
  c.tobson(&c, b);
  while (b->skipDepth > 0 || b->stackPos > depth) vorn_bson_append_finish_object(b);
}

vorn_report_trim trimming = vorn_report_trim::none;

// Sets the trimming for one report and clears it again on every path.
struct trim_scope {
  explicit trim_scope(vorn_report_trim t) { trimming = t; }
  ~trim_scope() { trimming = vorn_report_trim::none; }
};

}  // namespace

vorn_report_trim vorn_report_trimming() { return trimming; }

int stats_to_bson(uint8_t **res, uint32_t *len, unsigned long localAddress, vorn_report_trim trim) {
  trim_scope scope(trim);
  *res = nullptr;
  *len = 0;
  vorn_bson_doc doc;
  bson *b = doc.get();
  time_t now = time(nullptr);

  if (config.id != 0) {
    vorn_bson_append_int(b, "id", (int32_t)config.id);
  } else {
    vorn_bson_append_string(b, "uuid", config.uuid);
    vorn_bson_append_string(b, "server_name", config.server_name);
    vorn_bson_append_string(b, "project_name", config.project_name);
    vorn_bson_append_string(b, "project_secret", config.project_secret);
  }
  if (localAddress != 0) vorn_bson_append_long(b, "local_ip", (int64_t)(uint32_t)localAddress);
  vorn_bson_append_string(b, "name", config.name);
  vorn_bson_append_int(b, "time", (int32_t)now);
  vorn_bson_append_int(b, "interval", (int32_t)config.interval);
  vorn_bson_append_string(b, "version", VORN_VERSION);
  vorn_bson_append_int(b, "custom_errors", stats.custom_errors);

  for (unsigned slot = 0; slot < stats.ncore_counters && slot < 7; slot++)
    append_counter(b, stats.core_counters[slot]);

  for (vorn_group g : report_groups) {
    vorn_bson_append_start_array(b, vorn_group_array(g));
    vorn_group_view v = vorn_stats_group(stats, g);
    bool skip = g == vorn_group::custom && trim == vorn_report_trim::no_custom;
    for (unsigned i = 0; i < v.count && !skip; i++) append_counter(b, v.slots[i]);
    vorn_bson_append_finish_array(b);
  }

  vorn_docker_tobson(config.docker, b);

  if (vorn_bson_finish(b) != 0) return -1;
  int size = vorn_bson_size(b);
  auto *copy = static_cast<uint8_t *>(malloc((size_t)size));
  if (!copy) return -1;
  memcpy(copy, vorn_bson_data(b), (size_t)size);
  *res = copy;
  *len = (uint32_t)size;
  return 0;
}

namespace {
using enum vorn_btype;
using enum vorn_measure;
constexpr const char *array_by_id = "one object per line of the kind, named after the line's id";
constexpr vorn_field report_rows[] = {
    vorn_described("id", int32, setting, vorn_unit::none, "the server's id (its id line); only when it has one"),
    vorn_described("uuid", string, setting, vorn_unit::none, "the server's UUID (its uuid line); only without an id"),
    vorn_described("server_name", string, setting, vorn_unit::none, "the server's name; only without an id"),
    vorn_described("project_name", string, setting, vorn_unit::none, "the project's name; only without an id"),
    vorn_described("project_secret", string, setting, vorn_unit::none,
                   "the project's secret as configured, for the collector; only without an id"),
    vorn_described("local_ip", int64, setting, vorn_unit::none,
                   "the agent's local IPv4 address, masked, as a number; only in a report sent over TCP"),
    vorn_described("name", string, text, vorn_unit::none, "empty"),
    vorn_described("time", int32, level, vorn_unit::seconds, "when the report was made, seconds since 1970-01-01 UTC"),
    vorn_described("interval", int32, setting, vorn_unit::seconds, "the agent's interval between two reports"),
    vorn_described("version", string, text, vorn_unit::none, "the agent's version"),
    vorn_described("custom_errors", int32, level, vorn_unit::none, "custom commands whose run failed in this cycle"),
    vorn_described("memcaches", array, text, vorn_unit::none, array_by_id),
    vorn_described("beanstalks", array, text, vorn_unit::none, array_by_id),
    vorn_described("custom", array, text, vorn_unit::none,
                   "one object per custom line, named \"<report>_<name>\" (left out to fit a datagram)"),
    vorn_described("mysqls", array, text, vorn_unit::none, array_by_id),
    vorn_described("redises", array, text, vorn_unit::none, array_by_id),
    vorn_described("mycustoms", array, text, vorn_unit::none,
                   "one object per line of the other services, named \"<report>_<id>\", in the order of the lines"),
    vorn_described("docker", array, text, vorn_unit::none,
                   "one object per container the engine lists; only when there is one"),
};
}  // namespace

const vorn_field_table vorn_report_fields{.kind = "report",
                                          .report = "",
                                          .element = vorn_element::top,
                                          .object = nullptr,
                                          .failed = vorn_failed::as_is,
                                          .report_sample = false,
                                          .dump_sample = false,
                                          .dump_header = nullptr,
                                          .record_size = 0,
                                          .ok_offset = 0,
                                          .fields = report_rows,
                                          .list = nullptr};
