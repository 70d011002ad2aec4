/*
 * Keeps every counter of the agent in the fixed-capacity groups of `stats`, and keeps the list of
 * counter kinds that each kind's file adds itself to during static start-up. vorn_stats_group maps
 * a group to its array, live count and capacity. vorn_stats_add hands out the next free slot, and
 * vorn_counter_set binds a kind's operations to that slot. The lookups walk the kinds list by
 * configuration key, by name or by core slot.
 */
#include "vorn_registry.h"

#include "vorn_text.h"

vorn_stats stats;

vorn_group_view vorn_stats_group(vorn_stats &s, vorn_group g) {
  switch (g) {
    // Each capacity equals the length of the matching array in vorn_stats, so a view never reaches
    // past its array.
    case vorn_group::core: return {s.core_counters, s.ncore_counters, 7};
    case vorn_group::mysql: return {s.mysql_counters, s.nmysql_counters, 16};
    case vorn_group::custom: return {s.custom_counters, s.ncustom_counters, 512};
    case vorn_group::mycustoms: return {s.mycustom_counters, s.nmycustoms, 128};
    case vorn_group::memcache: return {s.memcache_counters, s.nmemcache_counters, 32};
    case vorn_group::beanstalk: return {s.beanstalk_counters, s.nbeanstalk_counters, 16};
    case vorn_group::redis: return {s.redis_counters, s.nredis_counters, 16};
  }
  // An enum value outside the switch gives an empty view; with capacity 0, vorn_stats_add then
  // returns null.
  return {nullptr, 0, 0};
}

vorn_mycustom_counter *vorn_stats_add(vorn_stats &s, vorn_group g) {
  vorn_group_view v = vorn_stats_group(s, g);
  if (v.count >= v.capacity) return nullptr;
  switch (g) {
    case vorn_group::core: s.ncore_counters++; break;
    case vorn_group::mysql: s.nmysql_counters++; break;
    case vorn_group::custom: s.ncustom_counters++; break;
    case vorn_group::mycustoms: s.nmycustoms++; break;
    case vorn_group::memcache: s.nmemcache_counters++; break;
    case vorn_group::beanstalk: s.nbeanstalk_counters++; break;
    case vorn_group::redis: s.nredis_counters++; break;
  }
  // v still holds the count from before the bump, so this is the slot just claimed: a redis group
  // with 3 counters hands out slots[3] and now counts 4, and at 16 the check above returned null.
  return &v.slots[v.count];
}

int mycustom_set(vorn_mycustom_counter *counter, const char *cfg_string, mycustom_init init,
                 mycustom_reinit reinit, mycustom_update update, mycustom_delta delta,
                 mycustom_tobson tobson, mycustom_dump dump, mycustom_free free) {
  // A null text leaves the counter's configuration text as it was, while the operations are
  // replaced on every call.
  if (cfg_string) vorn_copy(counter->cfg_string, cfg_string);
  counter->init = init;
  counter->reinit = reinit;
  counter->update = update;
  counter->delta = delta;
  counter->tobson = tobson;
  counter->dump = dump;
  counter->free = free;
  return 1;
}

int vorn_counter_set(vorn_mycustom_counter *counter, const char *cfg_string, const vorn_counter_ops &ops) {
  // Because of the !counter->kind test, only the first matching entry in list order is taken, and
  // a kind set earlier is kept.
  for (const vorn_kind_entry *e = vorn_kinds(); e; e = e->next)
    if (e->kind->ops == &ops && !counter->kind) counter->kind = e->kind;
  return mycustom_set(counter, cfg_string, ops.init, ops.reinit, ops.update, ops.delta, ops.tobson, ops.dump,
                      ops.free);
}

// ---------------------------------------------------------------------------
// Kinds

namespace {
// A plain pointer is set before any constructor runs, so the kinds may
// register in any order during start-up.
vorn_kind_entry *kinds_head = nullptr;
}  // namespace

// Each entry is pushed at the head, so the list runs from the last-constructed entry back to the
// first.
vorn_kind_entry::vorn_kind_entry(const vorn_kind &k) : kind(&k), next(kinds_head) { kinds_head = this; }

const vorn_kind_entry *vorn_kinds() { return kinds_head; }

const vorn_kind *vorn_kind_for_key(std::string_view key) {
  const vorn_kind *best = nullptr;
  size_t best_len = 0;
  for (const vorn_kind_entry *e = kinds_head; e; e = e->next) {
    const vorn_kind &k = *e->kind;
    if (!k.key) continue;
    std::string_view kk(k.key);
    // An exact key returns at once, even after a prefix match was seen. Among prefixes the longest
    // wins, and equal lengths go to the later entry; "sphinx_main" matches the prefix "sphinx".
    if (!k.key_is_prefix) {
      if (key == kk) return &k;
    } else if (key.starts_with(kk) && kk.size() >= best_len) {
      best = &k;
      best_len = kk.size();
    }
  }
  return best;
}

const vorn_kind *vorn_kind_named(std::string_view name) {
  for (const vorn_kind_entry *e = kinds_head; e; e = e->next)
    if (name == e->kind->name) return e->kind;
  return nullptr;
}

const vorn_kind *vorn_core_kind(int slot) {
  for (const vorn_kind_entry *e = kinds_head; e; e = e->next)
    if (e->kind->core_slot == slot) return e->kind;
  return nullptr;
}

const vorn_counter_ops &vorn_core_ops(int slot) {
  static constexpr vorn_counter_ops none{};
  const vorn_kind *k = vorn_core_kind(slot);
  // none has every operation null, so callers always get a reference they can read without
  // checking for a missing kind.
  return k && k->ops ? *k->ops : none;
}
