// libFuzzer target for the SQL result views: a result as the client's batch
// output (a line of column names, then one line per row, tab-separated,
// "NULL" for a null value) handed to every row parser of the MySQL,
// PostgreSQL and Sphinx probes, with and without the column names, and its
// values to the number and version readers.
// seeds: *.tsv

#include <string>
#include <vector>

#include "fuzz_util.h"
#include "vorn_mysql.h"
#include "vorn_postgre.h"
#include "vorn_sphinx.h"
#include "vorn_sql.h"

namespace {

std::vector<std::string> cells_of(std::string_view line) {
  std::vector<std::string> out;
  for (;;) {
    size_t t = line.find('\t');
    out.emplace_back(line.substr(0, t));
    if (t == std::string_view::npos) return out;
    line.remove_prefix(t + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text = fuzz_text(data, size);
  std::vector<std::vector<std::string>> lines;
  while (!text.empty() && lines.size() < 64) {
    size_t nl = text.find('\n');
    lines.push_back(cells_of(text.substr(0, nl)));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  if (lines.empty()) return 0;
  std::vector<const char *> names;
  for (const std::string &n : lines[0]) names.push_back(n.c_str());
  const unsigned width = (unsigned)names.size();

  vorn_mycustom_data_mysql my{};
  vorn_mycustom_data_postgre pg{};
  vorn_mycustom_data_sphinx sx{};
  for (size_t i = 1; i < lines.size(); i++) {
    lines[i].resize(width);
    std::vector<const char *> values;
    for (const std::string &c : lines[i]) values.push_back(c == "NULL" ? nullptr : c.c_str());
    for (const char *const *with : {(const char *const *)names.data(), (const char *const *)nullptr}) {
      vorn_sql_row row{values.data(), with, width};
      mysql_parse_status_row(row, my);
      mysql_parse_innodb_rows_row(row, my);
      mysql_parse_replica_row(row, my);
      postgre_parse_checkpoints_row(row, pg);
      postgre_parse_xact_row(row, pg);
      postgre_parse_state_row(row, pg);
      postgre_parse_waiting_row(row, pg);
      postgre_parse_slow_row(row, pg);
      sphinx_parse_status_row(row, sx);
    }
    for (const char *v : values) {
      vorn_sql_u64(v);
      vorn_sql_i64(v);
      vorn_version_info ver{};
      if (v) vorn_version_parse(v, &ver);
    }
  }
  return 0;
}
