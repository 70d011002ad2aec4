/*
 * Builds the whole statistics report as one BSON document and hands it back in a malloc'd buffer
 * that the caller owns. The identity and header fields come first, then up to seven core counters,
 * then one array per report group filled by its counters' tobson functions, then the Docker part.
 * While the report is built, the trim choice sits in a file-wide variable that
 * vorn_report_trimming returns.
 */
#include "vorn_bson.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bson.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_docker_core.h"
#include "vorn_version.h"

namespace {

struct group_array {
  const char *key;
  vorn_group group;
};

// The arrays are written in this order, one per group, even when a group has no counters.
constexpr group_array report_groups[] = {
    {"memcaches", vorn_group::memcache}, {"beanstalks", vorn_group::beanstalk}, {"custom", vorn_group::custom},
    {"mysqls", vorn_group::mysql},       {"redises", vorn_group::redis},        {"mycustoms", vorn_group::mycustoms},
};

// A counter that leaves a level open would leave the whole report
// unfinishable: whatever it opened is closed behind it.
void append_counter(bson *b, vorn_mycustom_counter &c) {
  // A counter without a tobson function adds nothing.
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
  // Set before anything else and cleared by the destructor, whichever return is taken.
  trim_scope scope(trim);
  *res = nullptr;
  *len = 0;
  vorn_bson_doc doc;
  bson *b = doc.get();
  time_t now = time(nullptr);

  // A nonzero id alone identifies the server; without one, the uuid, name, project and secret
  // fields are sent instead.
  if (config.id != 0) {
    vorn_bson_append_int(b, "id", (int32_t)config.id);
  } else {
    vorn_bson_append_string(b, "uuid", config.uuid);
    vorn_bson_append_string(b, "server_name", config.server_name);
    vorn_bson_append_string(b, "project_name", config.project_name);
    vorn_bson_append_string(b, "project_secret", config.project_secret);
  }
  // The cast through uint32_t keeps only the low 32 bits and makes them a non-negative long.
  if (localAddress != 0) vorn_bson_append_long(b, "local_ip", (int64_t)(uint32_t)localAddress);
  vorn_bson_append_string(b, "name", config.name);
  vorn_bson_append_int(b, "time", (int32_t)now);
  vorn_bson_append_int(b, "interval", (int32_t)config.interval);
  vorn_bson_append_string(b, "version", VORN_VERSION);
  vorn_bson_append_int(b, "custom_errors", stats.custom_errors);

  // At most seven core counters are written, however many stats holds.
  for (unsigned slot = 0; slot < stats.ncore_counters && slot < 7; slot++)
    append_counter(b, stats.core_counters[slot]);

  for (const group_array &g : report_groups) {
    vorn_bson_append_start_array(b, g.key);
    vorn_group_view v = vorn_stats_group(stats, g.group);
    // With no_custom the "custom" array is still written, but left empty.
    bool skip = g.group == vorn_group::custom && trim == vorn_report_trim::no_custom;
    for (unsigned i = 0; i < v.count && !skip; i++) append_counter(b, v.slots[i]);
    vorn_bson_append_finish_array(b);
  }

  vorn_docker_tobson(config.docker, b);

  // On failure *res stays null and *len stays 0.
  if (vorn_bson_finish(b) != 0) return -1;
  int size = vorn_bson_size(b);
  // The caller owns this buffer and must release it with free().
  auto *copy = static_cast<uint8_t *>(malloc((size_t)size));
  if (!copy) return -1;
  memcpy(copy, vorn_bson_data(b), (size_t)size);
  *res = copy;
  *len = (uint32_t)size;
  return 0;
}
