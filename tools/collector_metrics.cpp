/*
 * Builds the lookup that maps a report section and key to an exposition family, a scale and a
 * label. The constructor numbers the sections in the order they are listed, maps each name to its
 * number in by_name, and keeps section_def views whose strings point into the entries. It gives
 * each distinct family name one index into families_ and files each row's key in its section's
 * flat_map. A lookup is then one probe for the section and one for the key. The tables are filled
 * only in the constructor and read by the const lookups afterwards.
 */
#include "collector_metrics.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace vorn_collector {

namespace {

// Keys are short: their length and up to eight bytes from each end, mixed.
uint64_t text_hash(std::string_view s) {
  // For keys of 8 bytes or more, head holds the first 8 bytes and tail the last 8. A shorter key,
  // such as "cpu", is copied whole into both. For "", n is 0 and nothing is copied.
  uint64_t head = 0, tail = 0;
  size_t n = s.size() < 8 ? s.size() : 8;
  memcpy(&head, s.data(), n);
  memcpy(&tail, s.data() + s.size() - n, n);
  // The length is mixed in so that keys with equal end bytes but different lengths still differ.
  uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ s.size()) * 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

// A lookup by text that is built once and read on every report: open
// addressing over a power-of-two table, keys compared only on a hash match.
template <typename V>
class flat_map {
 public:
  V &add(std::string_view key) {
    // A key already present returns its existing value, so a later assignment overwrites it. In
    // the constructor, a key listed twice for one section keeps its last row.
    if (V *v = find_mutable(key)) return *v;
    keys_.emplace_back(key);
    values_.emplace_back();
    // The table is rebuilt after every add, which is quadratic but runs only while the catalog is
    // built. The returned reference stays valid only until the next add, because values_ may
    // reallocate.
    rehash();
    return values_.back();
  }
  // find_mutable does not modify the map, so the const_cast only lets both lookups share one probe
  // loop.
  const V *find(std::string_view key) const { return const_cast<flat_map *>(this)->find_mutable(key); }
  std::vector<V> &values() { return values_; }

 private:
  V *find_mutable(std::string_view key) {
    // An empty map has no slots. Returning here avoids indexing an empty vector with mask 0.
    if (slots_.empty()) return nullptr;
    uint64_t h = text_hash(key);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const slot &s = slots_[i];
      // An empty slot ends the probe. Since the table holds at least three slots per key, one
      // always exists and the loop terminates.
      if (s.index < 0) return nullptr;
      if (s.hash == h && keys_[(size_t)s.index] == key) return &values_[(size_t)s.index];
    }
  }
  void rehash() {
    size_t size = 8;
    while (size < keys_.size() * 3) size *= 2;
    slots_.assign(size, slot{});
    mask_ = size - 1;
    for (size_t k = 0; k < keys_.size(); k++) {
      uint64_t h = text_hash(keys_[k]);
      size_t i = h & mask_;
      while (slots_[i].index >= 0) i = (i + 1) & mask_;
      // Keys are reinserted in index order with linear probing, the same sequence find_mutable
      // follows.
      slots_[i] = {h, (int32_t)k};
    }
  }
  struct slot {
    uint64_t hash = 0;
    int32_t index = -1;
  };
  std::vector<std::string> keys_;
  std::vector<V> values_;
  std::vector<slot> slots_;
  size_t mask_ = 0;
};

}  // namespace

struct metric_catalog::index {
  struct section_entry {
    std::string name, label, service, kind;
    element_shape shape;
    flat_map<metric_def> keys;
  };
  // A section's id is its position in the sections list given to the constructor.
  std::vector<section_entry> entries;  // by section id
  std::vector<section_def> defs;       // by section id
  flat_map<uint16_t> by_name;
};

metric_catalog::metric_catalog(const std::vector<metric_row> &rows, const std::vector<section_def> &sections,
                               const std::vector<std::pair<std::string, std::string>> &labels)
    : index_(std::make_unique<index>()) {
  index &x = *index_;
  x.entries.reserve(sections.size());
  for (const section_def &s : sections) {
    // Section names must be unique, because an id is assigned per name.
    if (x.by_name.find(s.section)) throw std::invalid_argument("a section listed twice");
    x.by_name.add(s.section) = (uint16_t)x.entries.size();
    x.entries.push_back({std::string(s.section), std::string(s.label), std::string(s.service), std::string(s.kind),
                         s.shape, {}});
    // When several overrides name the same section, the last one wins.
    for (const auto &[section, label] : labels)
      if (section == s.section) x.entries.back().label = label;
  }
  // The views point into the entries, which no longer move.
  for (size_t i = 0; i < x.entries.size(); i++) {
    const index::section_entry &e = x.entries[i];
    // defs is filled only after every entry is pushed, and entries was reserved to the section
    // count beforehand, so the string_views taken here do not dangle as long as entries is not
    // resized later.
    x.defs.push_back({e.name, e.shape, e.label, e.service, e.kind, (uint16_t)i});
  }
  std::unordered_map<std::string, uint16_t> family_ids;
  for (const metric_row &r : rows) {
    // The first row naming a family fixes its type. A later row only supplies help if the first
    // left it empty.
    auto [at, added] = family_ids.try_emplace(r.family, (uint16_t)families_.size());
    if (added) {
      // Family indices are uint16_t, so the count is capped below UINT16_MAX.
      if (families_.size() >= UINT16_MAX) throw std::length_error("too many metric families");
      families_.push_back({r.family, r.help, r.type});
    } else if (families_[at->second].help.empty()) {
      families_[at->second].help = r.help;
    }
    const uint16_t *section = x.by_name.find(r.section);
    // Every row must name a listed section, or construction fails.
    if (!section) throw std::invalid_argument("metric row in an unknown section");
    // A scale that is one over a whole number is kept as that divisor.
    double inverse = r.scale > 0 ? 1.0 / r.scale : 0;
    // A scale of 0.01 has an inverse of 100, so it is stored as multiply 1 and divide 100.
    // Likewise 1/8 becomes divide 8, and 1/60 becomes divide 60. A scale of 1024 or 1 is not below
    // 1 and stays a multiplier. The tolerance is relative to the inverse.
    bool whole = r.scale > 0 && r.scale < 1 && std::fabs(inverse - std::round(inverse)) < 1e-9 * inverse;
    // A repeated key in the same section overwrites the earlier row's definition.
    x.entries[*section].keys.add(r.key) =
        metric_def{at->second, whole ? 1.0 : r.scale, whole ? std::round(inverse) : 1.0, r.label, r.skip_negative};
  }
}

metric_catalog::~metric_catalog() = default;

const metric_def *metric_catalog::metric_for(std::string_view section, std::string_view key) const {
  const section_def *s = section_for(section);
  return s ? metric_for(*s, key) : nullptr;
}

const metric_def *metric_catalog::metric_for(const section_def &section, std::string_view key) const {
  // section.id indexes this catalog's entries, so the section_def must come from this catalog's
  // section_for.
  return index_->entries[section.id].keys.find(key);
}

const section_def *metric_catalog::section_for(std::string_view section) const {
  const uint16_t *id = index_->by_name.find(section);
  return id ? &index_->defs[*id] : nullptr;
}

}  // namespace vorn_collector
