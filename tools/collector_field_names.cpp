// The exposition's names, units and HELP texts, made from the agent's field
// tables: every counter kind lists each figure's report key, unit, meaning
// and whether it is a level, a rate per second or per minute, or the change
// of a level per minute. The rule, for a figure `name` (the row's name for
// metric names, else its key) of kind `kind`:
//
//   vorn_<kind>_<name>_<unit suffix>
//
// with the unit turned into its base unit (KiB, MiB, 512-byte sectors ->
// bytes, bits -> bytes, ms -> seconds, percent -> ratio), per-minute rates
// and changes into per-second ones, seconds per second into a ratio. Texts
// become labels of vorn_<kind>_info; a running total is a counter named
// `_total`. The report's header, the container table's element and the
// custom counters keep the collector's own rows (collector_metric_table.cpp).

#include <cctype>
#include <cstring>
#include <string>

#include "collector_metrics.h"
#include "vorn_fields.h"
#include "vorn_registry.h"

namespace vorn_collector {

namespace {

struct unit_rule {
  const char *suffix;  // the base unit's name
  double factor;       // one step of the agent's unit, in the base unit
  const char *words;   // for HELP
};

unit_rule rule_of(vorn_unit u) {
  switch (u) {
    case vorn_unit::none: return {"", 1, ""};
    case vorn_unit::bytes: return {"bytes", 1, "bytes"};
    case vorn_unit::kib: return {"bytes", 1024, "bytes"};
    case vorn_unit::mib: return {"bytes", 1024.0 * 1024, "bytes"};
    case vorn_unit::mb: return {"bytes", 1e6, "bytes"};
    case vorn_unit::gb: return {"bytes", 1e9, "bytes"};
    case vorn_unit::bits: return {"bytes", 1.0 / 8, "bytes"};
    case vorn_unit::pages: return {"pages", 1, "pages"};
    case vorn_unit::sectors: return {"bytes", 512, "bytes"};
    case vorn_unit::seconds: return {"seconds", 1, "seconds"};
    case vorn_unit::ms: return {"seconds", 1.0 / 1000, "seconds"};
    case vorn_unit::percent: return {"ratio", 1.0 / 100, "a share from 0 to 1"};
    case vorn_unit::ratio: return {"ratio", 1, "a share from 0 to 1"};
  }
  return {"", 1, ""};
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The table's meaning as a sentence, with the unit the family has in
// brackets.
std::string sentence(const char *meaning, const std::string &how) {
  std::string h = meaning ? meaning : "";
  if (!h.empty()) h[0] = (char)toupper((unsigned char)h[0]);
  if (!how.empty()) h += (h.empty() ? "(" : " (") + how + ")";
  return h + ".";
}

// The family, factor and HELP of one numeric row.
metric_row row_for(const vorn_field_table &t, const vorn_field &f, const std::string &section) {
  unit_rule u = rule_of(f.unit);
  std::string base = u.suffix, suffix, how = *u.words ? std::string(base == "ratio" ? "as " : "in ") + u.words : "";
  double factor = u.factor;
  switch (f.measure) {
    case vorn_measure::per_minute:
    case vorn_measure::level_change: factor /= 60; [[fallthrough]];
    case vorn_measure::per_second:
    case vorn_measure::per_second_exact:
      if (f.measure == vorn_measure::level_change) {
        suffix = base.empty() ? "change_per_second" : base + "_change_per_second";
        how = base.empty() ? "change per second" : "change per second, in " + std::string(u.words);
      } else if (base == "seconds") {
        suffix = "ratio";  // seconds per second
        how = "seconds per second";
      } else {
        suffix = base.empty() ? "per_second" : base + "_per_second";
        how = base.empty() ? "per second" : std::string(u.words) + " per second";
      }
      break;
    case vorn_measure::total: suffix = base.empty() ? "total" : base + "_total"; break;
    default: suffix = base;
  }
  std::string family = std::string("vorn_") + t.kind + "_" + (f.name ? f.name : f.key);
  if (!suffix.empty() && !ends_with(family, "_" + suffix)) family += "_" + suffix;
  // A running total is a counter; every other figure (levels, and the rates
  // and changes the agent computed) a gauge.
  family_type type = f.measure == vorn_measure::total ? family_type::counter : family_type::gauge;
  return {section, f.key, family, sentence(f.meaning, how), type, factor, "", false};
}

// The section of the report where a kind's element lies.
std::string section_of(const vorn_kind &k, const vorn_field_table &t, const std::vector<section_def> &sections) {
  switch (t.element) {
    case vorn_element::top: return "";
    case vorn_element::list: return t.object ? t.object : "";
    case vorn_element::service: return t.report ? t.report : "";
    case vorn_element::by_id:
      for (const section_def &s : sections)
        if (s.kind == k.name) return std::string(s.section);
      return {};
  }
  return {};
}

}  // namespace

field_table_rows rows_from_field_tables(const std::vector<section_def> &sections) {
  field_table_rows out;
  for (const vorn_kind_entry *e = vorn_kinds(); e; e = e->next) {
    const vorn_kind &k = *e->kind;
    if (!k.fields) continue;
    const vorn_field_table &t = *k.fields;
    // The custom counters' keys are the line's own (their names are labels):
    // the collector's rows and label rule for the "custom" array stay.
    if (k.group == vorn_group::custom) continue;
    std::string home = section_of(k, t, sections), section = home;
    if (t.element == vorn_element::by_id && home.empty()) continue;  // no array the collector knows
    if (!section.empty()) out.sections.push_back(section);
    for (const vorn_field &f : t.fields) {
      if (f.type == vorn_btype::open) {
        section = f.key;
        out.sections.push_back(section);
        continue;
      }
      if (f.type == vorn_btype::close) {
        section = home;
        continue;
      }
      if (!f.key || !*f.key || f.measure == vorn_measure::setting) continue;
      if (strcmp(f.key, "ok") == 0 && f.measure == vorn_measure::state) continue;  // the element's own flag
      if (f.measure == vorn_measure::text) {
        // A list entry's name is its label; other texts, labels of the
        // kind's info family.
        if (t.element == vorn_element::list && strcmp(f.key, "name") == 0) {
          out.labels.emplace_back(section, f.name ? f.name : "name");
          continue;
        }
        out.rows.push_back({section, f.key, std::string("vorn_") + t.kind + "_info",
                            std::string("The ") + t.kind + " counter's texts; always 1.", family_type::gauge, 1,
                            f.name ? f.name : f.key, false});
        continue;
      }
      out.rows.push_back(row_for(t, f, section));
    }
  }
  return out;
}

const metric_catalog &metric_catalog::builtin() {
  static const metric_catalog catalog = [] {
    const std::vector<section_def> &sections = report_sections();
    field_table_rows from_tables = rows_from_field_tables(sections);
    std::vector<metric_row> rows = from_tables.rows;
    // A section a table fills is the table's; at the top level, where the
    // report's header and several kinds meet, a figure is.
    for (const metric_row &r : rows_without_field_tables()) {
      bool covered = false;
      for (const std::string &s : from_tables.sections) covered = covered || s == r.section;
      for (const metric_row &t : from_tables.rows) covered = covered || (t.section == r.section && t.key == r.key);
      if (!covered) rows.push_back(r);
    }
    return metric_catalog(rows, sections, from_tables.labels);
  }();
  return catalog;
}

}  // namespace vorn_collector
