#include "collector_metrics.h"

#include <cmath>
#include <stdexcept>
#include <unordered_map>

namespace vorn_collector {

namespace {

struct text_hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return (size_t)h;
  }
};

template <typename V>
using text_map = std::unordered_map<std::string, V, text_hash, std::equal_to<>>;

}  // namespace

struct metric_catalog::index {
  struct section_entry {
    section_def def;
    std::string name, label, service;
    text_map<metric_def> keys;
  };
  text_map<section_entry> sections;
};

metric_catalog::metric_catalog(const std::vector<metric_row> &rows, const std::vector<section_def> &sections)
    : index_(std::make_unique<index>()) {
  for (const section_def &s : sections) {
    index::section_entry &e = index_->sections[std::string(s.section)];
    e.name = s.section;
    e.label = s.label;
    e.service = s.service;
    e.def = {e.name, s.shape, e.label, e.service};
  }
  text_map<uint16_t> family_ids;
  for (const metric_row &r : rows) {
    auto [at, added] = family_ids.try_emplace(std::string(r.family), (uint16_t)families_.size());
    if (added) {
      if (families_.size() >= UINT16_MAX) throw std::length_error("too many metric families");
      families_.push_back({std::string(r.family), std::string(r.help), r.type});
    } else if (families_[at->second].help.empty()) {
      families_[at->second].help = r.help;
    }
    auto s = index_->sections.find(r.section);
    if (s == index_->sections.end()) throw std::invalid_argument("metric row in an unknown section");
    // A scale that is one over a whole number is kept as that divisor.
    double inverse = r.scale > 0 ? 1.0 / r.scale : 0;
    bool whole = r.scale > 0 && r.scale < 1 && std::fabs(inverse - std::round(inverse)) < 1e-9 * inverse;
    s->second.keys[std::string(r.key)] =
        metric_def{at->second, whole ? 1.0 : r.scale, whole ? std::round(inverse) : 1.0, std::string(r.label),
                   r.skip_negative};
  }
}

metric_catalog::~metric_catalog() = default;

const metric_def *metric_catalog::metric_for(std::string_view section, std::string_view key) const {
  auto s = index_->sections.find(section);
  if (s == index_->sections.end()) return nullptr;
  auto k = s->second.keys.find(key);
  return k == s->second.keys.end() ? nullptr : &k->second;
}

const section_def *metric_catalog::section_for(std::string_view section) const {
  auto s = index_->sections.find(section);
  return s == index_->sections.end() ? nullptr : &s->second.def;
}

}  // namespace vorn_collector
