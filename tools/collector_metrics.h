#pragma once
// What one figure of a vorn report becomes in the Prometheus exposition:
// the single lookup the decoder asks, and the label rule of every part of
// the report.
//
// A report is a tree: top-level figures, sections ("cpu", "mem", ...), and
// sections whose elements carry a name ("mounts" by mount point, "disks" by
// device, the service arrays by service id). For every figure the decoder
// asks metric_for(section, key) and gets a family (name, HELP, type), the
// factor that turns the agent's unit into the family's base unit, and, for a
// text figure, the label it becomes on the section's "_info" family.
//
// The rows come from one table (collector_metric_table.cpp); this interface
// is what the rest of the collector sees, so the rows can come from the
// agent's own field tables instead without touching the decoder or the
// renderer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_collector {

enum class family_type : uint8_t { gauge, counter };

struct family {
  std::string name;  // "vorn_memory_free_bytes"
  std::string help;  // one line, unescaped
  family_type type;
};

// One figure of the report as the exposition shows it.
struct metric_def {
  uint16_t family;           // index into metric_catalog::families()
  double multiply, divide;   // report figure x multiply / divide = exposed value (a
                             // division keeps 7 % = 0.07 exact where x 0.01 would not)
  std::string label;         // not empty: a text figure, exposed as this label of an info family
  bool skip_negative;        // a negative figure means "not measured"
};

// How a section's elements are told apart.
enum class element_shape : uint8_t {
  plain,    // one element: the section's figures ("cpu", "mem", the top level)
  named,    // a document of documents keyed by their name ("mounts", "disks", "net", "docker")
  service,  // an array of one kind of service, each keyed by its id ("redises")
  mixed,    // an array of services of any kind, each saying its kind in "report" and its id
            // in "id" ("mycustoms"); the kind names the element's own section
  custom,   // an array of custom counters, each with its "report" and "name"
};

struct section_def {
  std::string_view section;  // the key in the report ("" for the top level), or a service kind
                             // as an element of "mycustoms" names it ("Apache")
  element_shape shape;
  std::string_view label;    // named: the label the element's key becomes ("mountpoint")
  std::string_view service;  // service kinds: the value of the "service" label ("redis")
  std::string_view kind = {};  // services one per id ("redises"): the agent's kind ("redis")
  uint16_t id = 0;           // the catalog's own number for the section
};

// One row of a figure table: where the figure sits, what it becomes.
struct metric_row {
  std::string section;  // report section; for "mycustoms" elements their "report" value
  std::string key;
  std::string family;   // full name with its unit suffix
  std::string help;
  family_type type;
  double scale;         // report figure x scale = the value in the family's unit
  std::string label;    // text figure: its label on `family` (an "_info" family)
  bool skip_negative = false;
};

// The report's sections and how their elements are labelled
// (collector_metric_table.cpp).
const std::vector<section_def> &report_sections();

// The figures of the agent's counter kinds, made from their field tables
// (collector_field_names.cpp, which reads the agent's kinds): the rows, and
// the sections they cover. A list kind's element label comes from its
// table too (the text row of the entry's name).
struct field_table_rows {
  std::vector<metric_row> rows;
  std::vector<std::string> sections;
  std::vector<std::pair<std::string, std::string>> labels;  // section, label name
};
field_table_rows rows_from_field_tables(const std::vector<section_def> &sections);

// The figures of the kinds that have no field table yet
// (collector_metric_table.cpp).
const std::vector<metric_row> &rows_without_field_tables();

class metric_catalog {
 public:
  // The catalog of the agent's field tables, and of the collector's own
  // rows for kinds that have none yet.
  static const metric_catalog &builtin();

  // `labels` overrides the label of named sections.
  metric_catalog(const std::vector<metric_row> &rows, const std::vector<section_def> &sections,
                 const std::vector<std::pair<std::string, std::string>> &labels = {});
  ~metric_catalog();
  metric_catalog(const metric_catalog &) = delete;
  metric_catalog &operator=(const metric_catalog &) = delete;

  // The figure `key` of `section` ("" for the top level; a service's kind,
  // "Apache", for an element of "mycustoms"), or null when it is not exposed.
  const metric_def *metric_for(std::string_view section, std::string_view key) const;
  // The same for a section already looked up (the decoder's path: one
  // lookup per element instead of one per figure).
  const metric_def *metric_for(const section_def &section, std::string_view key) const;

  // The label rule of a section (a top-level key, or a service kind as an
  // element of "mycustoms" names it), or null when it is not exposed.
  const section_def *section_for(std::string_view section) const;

  const std::vector<family> &families() const { return families_; }

 private:
  struct index;
  std::vector<family> families_;
  std::unique_ptr<index> index_;
};

}  // namespace vorn_collector
