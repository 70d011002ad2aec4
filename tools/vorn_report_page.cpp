// vorn-report-page: writes the manual page vorn-report(7), the reference of
// every key of the report, from the field tables the agent's counter kinds
// declare. packaging/vorn-report.7 is its output; a test fails when the two
// differ (`cmake --build build --target report-page` writes it anew).

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_bson.h"
#include "vorn_fields.h"
#include "vorn_registry.h"
#include "vorn_version.h"

namespace {

// Text with troff's special characters escaped; a line never starts with a
// dot or an apostrophe.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else if (c == '"')
      out += "\\(dq";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string what_it_is(const vorn_field &f) {
  std::string unit = vorn_unit_name(f.unit);
  std::string out = vorn_btype_name(f.type);
  if (f.type == vorn_btype::array) return out;
  out += ", ";
  out += vorn_measure_name(f.measure);
  if (f.unit == vorn_unit::ratio)
    out += ", a " + unit;
  else if (!unit.empty())
    out += ", in " + unit;
  return out;
}

void rows(const vorn_field_table &t) {
  for (const vorn_field &f : t.fields) {
    if (!f.key || f.type == vorn_btype::close) continue;
    if (f.type == vorn_btype::open) {
      printf(".PP\nIn the object \\fB%s\\fR:\n", roff(f.key).c_str());
      continue;
    }
    std::string meaning = f.meaning ? f.meaning : "";
    if (!meaning.empty()) {
      meaning[0] = (char)toupper((unsigned char)meaning[0]);
      if (meaning.back() != '.' && meaning.back() != ')') meaning += '.';
    }
    printf(".TP\n.B %s\n%s.\n%s%s\n", roff(f.key).c_str(), roff(what_it_is(f)).c_str(), roff(meaning).c_str(),
           f.when ? " Not in every object." : "");
  }
}

std::string where(const vorn_kind &k) {
  const vorn_field_table &t = *k.fields;
  switch (t.element) {
    case vorn_element::top: return "At the top of the report.";
    case vorn_element::list:
      return std::string("The object \\fB") + roff(t.object) + "\\fR holds one object per entry, named after it.";
    case vorn_element::by_id:
      return std::string("The array \\fB") + vorn_group_array(k.group) + "\\fR holds one object per \\fB" +
             roff(k.key ? k.key : k.name) + "\\fR line, named after the line's id.";
    case vorn_element::service:
      return std::string("The array \\fB") + vorn_group_array(k.group) + "\\fR holds one object per \\fB" +
             roff(k.key ? k.key : k.name) + "\\fR line, named \\(dq" + roff(t.report[0] ? t.report : "<report>") +
             "_<id>\\(dq.";
  }
  return "";
}

}  // namespace

int main() {
  printf(".\\\" Made by vorn-report-page from the agent's field tables: do not edit.\n");
  printf(".TH VORN-REPORT 7 \"\" \"vorn %s\" \"vorn\"\n", VORN_VERSION);
  printf(".SH NAME\nvorn-report \\- what the figures of a vorn report are\n");
  printf(".SH DESCRIPTION\n"
         "Once per interval the agent sends one BSON document to its collector. This page lists every key of "
         "it: its BSON type, what the figure is and its unit.\n"
         ".TP\n.B level\nThe figure as the sample found it: connections now, bytes in use, an average over the "
         "interval.\n"
         ".TP\n.B rate per second, rate per minute\nThe change of a cumulative count between the two last samples, "
         "divided by the time between them. A count that went down (a restart, a reset) gives 0 for that "
         "interval.\n"
         ".TP\n.B change of a level per minute\nThe change of a level (such as a number of connections) between "
         "the two last samples, per minute: negative when the level fell. It is not the level.\n"
         ".TP\n.B state\nA flag (1 or 0) or a coded state; the text says which code is which.\n"
         ".TP\n.B text, setting\nA name, a version, or a value of the configuration.\n"
         ".PP\nA probe whose poll failed writes no object for that interval: no figure is ever a zero standing for "
         "a failure. Rates need two samples: the first report after start, and the first after a failure, holds no "
         "object for that probe.\n");
  printf(".SH \"THE REPORT\"\n");
  rows(vorn_report_fields);

  std::vector<const vorn_kind *> kinds;
  for (const vorn_kind_entry *e = vorn_kinds(); e; e = e->next)
    if (e->kind->fields) kinds.push_back(e->kind);
  std::sort(kinds.begin(), kinds.end(), [](const vorn_kind *a, const vorn_kind *b) {
    int sa = a->core_slot < 0 ? 100 : a->core_slot, sb = b->core_slot < 0 ? 100 : b->core_slot;
    return sa != sb ? sa < sb : std::string_view(a->name) < b->name;
  });
  const vorn_field_table *done = nullptr;
  for (const vorn_kind *k : kinds) {
    if (k->fields == done) continue;  // a kind that is another's line in short
    done = k->fields;
    printf(".SH \"%s\"\n", roff(k->name).c_str());
    if (k->form) printf("Configured by: \\fB%s\\fR\n.br\n", roff(k->form).c_str());
    printf("%s\n", where(*k).c_str());
    rows(*k->fields);
  }
  printf(".SH \"SEE ALSO\"\n.BR vorn (8),\n.BR vorn.conf (5),\n.BR vorn-collector (1)\n");
  return 0;
}
