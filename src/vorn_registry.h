#pragma once
// The statistics registry (`stats`: every counter of the agent in
// fixed-capacity groups) and the table of counter kinds.
//
// A counter kind declares itself in its own file, once:
//
//   constexpr vorn_kind redis_kind{...};
//   VORN_REGISTER_KIND(redis_kind);
//
// The configuration reader finds a kind by its configuration key through
// this table, the core counters are found by their slot, and the report
// reference and the collector's metric names are made from each kind's
// field table. Nothing here knows a kind by name.

#include <cstdint>
#include <string>
#include <string_view>

#include "mycustom.h"

struct vorn_field_table;

// ---------------------------------------------------------------------------
// The statistics registry

enum class vorn_group { core, mysql, custom, mycustoms, memcache, beanstalk, redis };

struct vorn_stats {
  uint8_t ncore_counters;
  vorn_mycustom_counter core_counters[7];
  uint8_t nmysql_counters;
  vorn_mycustom_counter mysql_counters[16];
  uint16_t ncustom_counters;
  vorn_mycustom_counter custom_counters[512];
  uint16_t nmycustoms;
  int32_t custom_errors;
  vorn_mycustom_counter mycustom_counters[128];
  uint8_t nmemcache_counters;
  vorn_mycustom_counter memcache_counters[32];
  uint8_t nbeanstalk_counters;
  vorn_mycustom_counter beanstalk_counters[16];
  uint8_t nredis_counters;
  vorn_mycustom_counter redis_counters[16];
};

// Static storage, so it is all zero at start without touching its pages.
extern vorn_stats stats;

// Core slots: the kind of each built-in counter is fixed by its slot.
enum vorn_core_slot {
  VORN_CORE_OS = 0,
  VORN_CORE_MEM = 1,
  VORN_CORE_CPU = 2,
  VORN_CORE_SOCKET = 3,
  VORN_CORE_MOUNT = 4,
  VORN_CORE_DISK = 5,
  VORN_CORE_NET = 6,
};

struct vorn_group_view {
  vorn_mycustom_counter *slots;
  unsigned count;
  unsigned capacity;
};

vorn_group_view vorn_stats_group(vorn_stats &s, vorn_group g);

// Next free slot of a group with its count bumped, or null when the group is
// full (nothing is written then).
vorn_mycustom_counter *vorn_stats_add(vorn_stats &s, vorn_group g);

// Calls op on every counter of a group that has it, in slot order.
template <typename Fn, typename... Args>
void vorn_visit_group(vorn_group g, Fn vorn_mycustom_counter::*op, Args... args) {
  vorn_group_view v = vorn_stats_group(stats, g);
  for (unsigned i = 0; i < v.count; i++) {
    vorn_mycustom_counter &c = v.slots[i];
    if (c.*op) (c.*op)(&c, args...);
  }
}

int mycustom_set(vorn_mycustom_counter *counter, const char *cfg_string, mycustom_init init,
                 mycustom_reinit reinit, mycustom_update update, mycustom_delta delta,
                 mycustom_tobson tobson, mycustom_dump dump, mycustom_free free);
// mycustom_set with a kind's operations; the counter learns its kind (the
// first registered with these operations) when it has none yet.
int vorn_counter_set(vorn_mycustom_counter *counter, const char *cfg_string, const vorn_counter_ops &ops);

// ---------------------------------------------------------------------------
// Counter kinds

struct vorn_kind {
  // Lower-case name of the kind: "[redis]" in messages, the report
  // reference's sections, the collector's metric names.
  const char *name;
  // Configuration key, and whether it is a prefix (the rest of the key then
  // names the counter, as in "redis_cache"); null for a built-in counter.
  const char *key;
  bool key_is_prefix;
  vorn_group group;
  // The configuration text the counter is given: the line from this
  // character on (the first character counts as 1); 0 gives the value word
  // alone.
  unsigned text_from;
  // Text put before it (a kind that is another kind's line in short).
  const char *text_prefix;
  const vorn_counter_ops *ops;
  const vorn_field_table *fields;
  // The form of a configuration line, for messages and the reference:
  // "redis_<id> <user>:<password>@<host>:<port>".
  const char *form;
  // Built-in counters: their slot in the core group (-1: a configured kind).
  int core_slot = -1;
  // Whether the counter's configuration text (as the kind receives it) can
  // be used; false with what is wrong in why. The line is then left out
  // with an error naming its file and line and the form. Null: any text.
  bool (*check)(const char *text, std::string &why) = nullptr;
  // Set to 1 when a line of this kind is read.
  int32_t *flag = nullptr;
};

// One row of the kinds' list; VORN_REGISTER_KIND makes one per kind.
struct vorn_kind_entry {
  explicit vorn_kind_entry(const vorn_kind &k);
  const vorn_kind *kind;
  vorn_kind_entry *next;
};

#define VORN_REGISTER_KIND_2(k, line) static vorn_kind_entry vorn_kind_entry_##line(k)
#define VORN_REGISTER_KIND_1(k, line) VORN_REGISTER_KIND_2(k, line)
#define VORN_REGISTER_KIND(k) VORN_REGISTER_KIND_1(k, __LINE__)

// Every registered kind, in no set order.
const vorn_kind_entry *vorn_kinds();
// The configured kind whose key names a configuration key: an exact key, or
// the longest prefix key the key starts with; null when none does.
const vorn_kind *vorn_kind_for_key(std::string_view key);
// A kind by its name ("redis"); null when there is none.
const vorn_kind *vorn_kind_named(std::string_view name);
// The built-in kind of a core slot; null when none is registered.
const vorn_kind *vorn_core_kind(int slot);
// Operations of the built-in kind of a core slot; all seven null when none
// is registered.
const vorn_counter_ops &vorn_core_ops(int slot);
