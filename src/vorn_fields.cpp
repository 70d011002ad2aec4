/*
 * Turns a kind's field table into its report element, its debug dump and its generic delta.
 * vorn_fields_tobson picks the record (current sample or delta), reads its int ok at the table's
 * offset, and walks the rows through write_rows, where open and close rows make objects and each
 * getter's value is converted to the row's BSON type; list tables repeat that per entry.
 * vorn_fields_dump expands the header's placeholders, prints rows in dump_at order, then notes
 * int64 figures the report capped. vorn_fields_rates copies the sample into the delta, applies
 * each row's rater, stores ok there, then keeps the sample as the previous one.
 */
#include "vorn_fields.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "bson.h"

// snprintf cuts a name longer than key rather than overrunning it; the object opened here is left
// open for the caller to finish.
void vorn_bson_open_service(bson *b, const vorn_mycustom_counter *c) {
  char key[520];
  snprintf(key, sizeof key, "%s_%s", c->report, c->id);
  vorn_bson_append_start_object(b, key);
  vorn_bson_append_string(b, "report", c->report);
  vorn_bson_append_string(b, "id", c->id);
  vorn_bson_append_long(b, "ok", 1);
}

namespace {

// A count is never reported negative: an unsigned figure past the largest
// signed 64-bit value (a broken or hostile server, a counter near its end)
// is written as that value; the debug dump says so (capped_notes).
int64_t whole_of(uint64_t u) { return u <= (uint64_t)INT64_MAX ? (int64_t)u : INT64_MAX; }

// A real figure as a whole one, held within the signed 64-bit range (NaN
// is 0).
int64_t whole_of(double d) {
  // NaN is the only value unequal to itself, so this test catches it.
  if (!(d == d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;  // 2^63, the first double past it
  if (d <= -9223372036854775808.0) return INT64_MIN;
  // The checks above keep this cast within range; it truncates toward zero, so -3.7 gives -3 and
  // 1e19 gives INT64_MAX.
  return (int64_t)d;
}

// One row's figure into the report, as its type says; zero writes the
// type's 0 instead.
void write_value(bson *b, const vorn_field &f, const vorn_value &v, bool zero) {
  // Both forms are made from the one value so the row's type alone picks which is written; a text
  // value leaves both 0, and a string row fed a number writes "".
  int64_t whole = 0;
  double real = 0;
  if (!zero) {
    switch (v.k) {
      case vorn_value::kind::u64: whole = whole_of(v.u), real = (double)v.u; break;
      case vorn_value::kind::i64: whole = v.i, real = (double)v.i; break;
      case vorn_value::kind::dbl: whole = whole_of(v.d), real = v.d; break;
      default: break;
    }
  }
  switch (f.type) {
    case vorn_btype::int32: vorn_bson_append_int(b, f.key, (int32_t)whole); break;
    case vorn_btype::int64: vorn_bson_append_long(b, f.key, whole); break;
    case vorn_btype::dbl: vorn_bson_append_double(b, f.key, real); break;
    case vorn_btype::string: {
      std::string text = v.k == vorn_value::kind::text && !zero ? std::string(v.s, v.n) : std::string();
      vorn_bson_append_string(b, f.key, text.c_str());
      break;
    }
    case vorn_btype::open:
    case vorn_btype::close:
    case vorn_btype::array: break;
  }
}

void write_rows(bson *b, std::span<const vorn_field> fields, const void *record, bool failed_zeros) {
  for (const vorn_field &f : fields) {
    if (!f.key) continue;
    // The same condition gates the dump, so a row hidden here is hidden there too.
    if (f.when && !f.when(record)) continue;
    if (f.type == vorn_btype::open) {
      vorn_bson_append_start_object(b, f.key);
    } else if (f.type == vorn_btype::close) {
      vorn_bson_append_finish_object(b);
    } else if (f.get) {
      // With failed_zeros, rows marked kept_when_failed still carry their sampled value; every
      // other figure is written as its type's 0.
      write_value(b, f, f.get(record), failed_zeros && !f.always);
    }
  }
}

// The text of one figure as the dump shows it.
void append_value(std::string &out, const vorn_value &v) {
  char buf[64];
  switch (v.k) {
    case vorn_value::kind::u64: snprintf(buf, sizeof buf, "%llu", (unsigned long long)v.u); break;
    case vorn_value::kind::i64: snprintf(buf, sizeof buf, "%lld", (long long)v.i); break;
    case vorn_value::kind::dbl: snprintf(buf, sizeof buf, "%f", v.d); break;
    case vorn_value::kind::text: out.append(v.s, v.n); return;
    case vorn_value::kind::none: return;
  }
  out += buf;
}

// text with each "{}" replaced by the value.
void append_template(std::string &out, std::string_view text, const vorn_value *v) {
  // Each "{}" is replaced in turn; with no value (a heading) the marker is simply dropped. "
  // uptime: {}\n" with u64 42 gives "  uptime: 42\n".
  for (size_t at; (at = text.find("{}")) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    if (v) append_value(out, *v);
    text.remove_prefix(at + 2);
  }
  out.append(text);
}

void dump_rows(std::string &out, std::span<const vorn_field> fields, const void *record) {
  // Rows print in table order unless the table numbers its dump rows.
  uint16_t last = 0;
  // Rows never given at() sit at 0, so an unnumbered table makes one pass in table order; rows at
  // 0, 0 and 2 print the two unnumbered ones first, nothing at 1, then the third.
  for (const vorn_field &f : fields) last = f.dump && f.dump_at > last ? f.dump_at : last;
  for (uint16_t pos = 0; pos <= last; pos++) {
    for (const vorn_field &f : fields) {
      if (!f.dump || f.dump_at != pos) continue;
      if (f.when && !f.when(record)) continue;
      if (f.get) {
        vorn_value v = f.get(record);
        append_template(out, f.dump, &v);
      } else {
        append_template(out, f.dump, nullptr);
      }
    }
  }
}

// A line of the debug dump for each figure of a reported record that the
// report holds at its largest value.
void capped_notes(std::string &out, std::span<const vorn_field> fields, const void *record) {
  for (const vorn_field &f : fields) {
    // Only int64 rows holding an unsigned value past INT64_MAX are capped by whole_of, so only
    // those are noted.
    if (!f.key || !f.get || f.type != vorn_btype::int64 || (f.when && !f.when(record))) continue;
    vorn_value v = f.get(record);
    if (v.k != vorn_value::kind::u64 || v.u <= (uint64_t)INT64_MAX) continue;
    char line[200];
    snprintf(line, sizeof line, "\t%s is %llu, past the largest figure the report holds: reported as %lld\n", f.key,
             (unsigned long long)v.u, (long long)INT64_MAX);
    out += line;
  }
}

}  // namespace

int32_t vorn_fields_tobson(const vorn_field_table &t, const vorn_mycustom_counter *c, bson *b) {
  // Without report_sample the report reads the delta made by vorn_fields_rates; a missing record
  // writes nothing and still returns 1.
  const void *rec = t.report_sample ? c->data : c->data_delta;
  if (!rec) return 1;
  bool ok = vorn_record_ok(t, rec) != 0;
  // A list ignores the failed mode: its object is always written, empty when the record is not ok.
  if (t.element == vorn_element::list) {
    vorn_bson_append_start_object(b, t.object);
    int n = ok ? t.list->count(rec) : 0;
    for (int i = 0; i < n; i++) {
      const void *e = t.list->entry(rec, i);
      // reported filters the report only; the dump shows every entry.
      if (t.list->reported && !t.list->reported(e)) continue;
      vorn_bson_append_start_object(b, t.list->name(e));
      write_rows(b, t.fields, e, false);
      vorn_bson_append_finish_object(b);
    }
    vorn_bson_append_finish_object(b);
    return 1;
  }
  // Returning before any object opens leaves nothing for a failed poll; as_is writes the rows as
  // the record holds them.
  if (!ok && t.failed == vorn_failed::skip) return 1;
  if (t.element == vorn_element::by_id) vorn_bson_append_start_object(b, c->id);
  if (t.element == vorn_element::service) vorn_bson_open_service(b, c);
  write_rows(b, t.fields, rec, !ok && t.failed == vorn_failed::zeros);
  if (t.element == vorn_element::by_id || t.element == vorn_element::service) vorn_bson_append_finish_object(b);
  return 1;
}

int32_t vorn_fields_dump(const vorn_field_table &t, const vorn_mycustom_counter *c, const void *record) {
  // An explicit record wins; otherwise dump_sample picks the sample or the delta.
  const void *rec = record ? record : t.dump_sample ? c->data : c->data_delta;
  if (!rec) return 1;
  std::string out;
  std::string ok = std::to_string(vorn_record_ok(t, rec));
  std::string_view header(t.dump_header ? t.dump_header : "");
  // A '{' that starts none of the three placeholders is copied and scanning resumes after it.
  // "MyCustom {report} report {id}({ok}) :\n" with Redis, id a and ok 1 gives "MyCustom Redis
  // report a(1) :\n".
  while (!header.empty()) {
    size_t brace = header.find('{');
    out.append(header.substr(0, brace));
    // With no brace left, substr takes the whole remainder, which has just been appended.
    if (brace == std::string_view::npos) break;
    header.remove_prefix(brace);
    if (header.starts_with("{report}")) {
      out += c->report, header.remove_prefix(8);
    } else if (header.starts_with("{id}")) {
      out += c->id, header.remove_prefix(4);
    } else if (header.starts_with("{ok}")) {
      out += ok, header.remove_prefix(4);
    } else {
      out += '{', header.remove_prefix(1);
    }
  }
  if (t.element == vorn_element::list) {
    if (t.list->dump_heading) out += t.list->dump_heading;
    for (int i = 0, n = t.list->count(rec); i < n; i++) dump_rows(out, t.fields, t.list->entry(rec, i));
  } else {
    dump_rows(out, t.fields, rec);
  }
  // Cap notes come only when the table's own record is dumped, and only when the reported record
  // is ok.
  const void *reported = record ? nullptr : t.report_sample ? c->data : c->data_delta;
  if (reported && vorn_record_ok(t, reported)) {
    if (t.element != vorn_element::list)
      capped_notes(out, t.fields, reported);
    else
      for (int i = 0, n = t.list->count(reported); i < n; i++) capped_notes(out, t.fields, t.list->entry(reported, i));
  }
  fwrite(out.data(), 1, out.size(), stdout);
  return 1;
}

long long vorn_span_ms(const vorn_mycustom_counter *c, uint32_t interval) {
  // The measured span is used only when both times are known and rising: prev 10000 and sample
  // 12500 give 2500 ms; otherwise interval seconds, with 0 taken as 1 so the span is never 0.
  if (c->prev_sample_ms > 0 && c->sample_ms > c->prev_sample_ms) return c->sample_ms - c->prev_sample_ms;
  return (interval ? interval : 1) * 1000LL;
}

int32_t vorn_fields_rates(const vorn_field_table &t, vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration) {
  long long ms = vorn_span_ms(c, interval);
  void *cur = c->data, *prev = c->data_prev, *delta = c->data_delta;
  // A missing buffer skips the whole step, the previous sample included.
  if (!cur || !prev || !delta) return 1;
  // The delta starts as the sample so rows without a rater keep their sampled values.
  memcpy(delta, cur, t.record_size);
  // Iteration 0 has no earlier sample to compare with, and a rate needs both samples ok.
  int ok = iteration != 0 && vorn_record_ok(t, cur) && vorn_record_ok(t, prev) ? 1 : 0;
  if (ok)
    for (const vorn_field &f : t.fields)
      if (f.rate) f.rate(delta, cur, prev, f.measure, ms);
  // The delta's ok is set to this result whatever the sample's own ok, so a first or broken cycle
  // reads as failed to the report.
  memcpy(static_cast<char *>(delta) + t.ok_offset, &ok, sizeof ok);
  // Even a failed sample becomes the previous one, so rates need two good samples in a row.
  memcpy(prev, cur, t.record_size);
  return 1;
}

// Setting rows carry no clearer, so configuration figures survive the emptying.
void vorn_fields_clear(const vorn_field_table &t, void *record) {
  for (const vorn_field &f : t.fields)
    if (f.clear) f.clear(record);
}

const char *vorn_unit_name(vorn_unit u) {
  switch (u) {
    case vorn_unit::none: return "";
    case vorn_unit::bytes: return "bytes";
    case vorn_unit::kib: return "KiB";
    case vorn_unit::mib: return "MiB";
    case vorn_unit::mb: return "MB (10^6 bytes)";
    case vorn_unit::gb: return "GB (10^9 bytes)";
    case vorn_unit::bits: return "bits";
    case vorn_unit::pages: return "pages";
    case vorn_unit::sectors: return "sectors of 512 bytes";
    case vorn_unit::seconds: return "seconds";
    case vorn_unit::ms: return "milliseconds";
    case vorn_unit::percent: return "percent";
    case vorn_unit::ratio: return "ratio from 0 to 1";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

const char *vorn_measure_name(vorn_measure m) {
  switch (m) {
    case vorn_measure::level: return "level";
    case vorn_measure::per_second: return "rate per second";
    case vorn_measure::per_second_exact: return "rate per second, with its fraction";
    case vorn_measure::per_minute: return "rate per minute";
    case vorn_measure::level_change: return "change of a level per minute";
    case vorn_measure::total: return "running total";
    case vorn_measure::state: return "state";
    case vorn_measure::text: return "text";
    case vorn_measure::setting: return "setting";
  }
  return "";
}

const char *vorn_btype_name(vorn_btype t) {
  switch (t) {
    case vorn_btype::int32: return "32-bit integer";
    case vorn_btype::int64: return "64-bit integer";
    case vorn_btype::dbl: return "double";
    case vorn_btype::string: return "string";
    case vorn_btype::open: return "object";
    case vorn_btype::array: return "array";
    // A close row has no name of its own, so it gets "".
    case vorn_btype::close: break;
  }
  return "";
}
