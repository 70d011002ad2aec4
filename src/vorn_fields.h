#pragma once
// Field tables. Each counter kind lists its figures once, in one table: the
// report key, where the figure is in the kind's record, the BSON type it is
// written as, what it is (a level, a rate per second or per minute, the
// change of a level), its unit, a line for people, and its line in the
// debug dump. The kind's report element, its dump and (where the kind's
// rates are plain) its delta are made from the table; so are the report
// reference and the collector's metric names.
//
//   using R = vorn_mycustom_data_redis;
//   constexpr vorn_field redis_rows[] = {
//       vorn_f<&R::ok>("ok", vorn_btype::int64, vorn_measure::state, vorn_unit::none, "1: the poll worked"),
//       vorn_f<&R::uptime>("uptime", vorn_btype::int64, vorn_measure::level, vorn_unit::seconds,
//                          "seconds since the server started", "  uptime: {}\n"),
//       ...};
//   constexpr vorn_field_table redis_fields{.kind = "redis", ..., .fields = redis_rows};
//
// A row's dump text is printed with "{}" replaced by the value (whole
// numbers as they are, fractions with six decimals, texts as they are).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "mycustom.h"
#include "vorn_rate.h"

// How a figure is written into the report.
enum class vorn_btype : uint8_t {
  int32,
  int64,
  dbl,
  string,
  open,   // starts an object named by the row's key (no value)
  close,  // ends the object the last open row started
  array,  // an array or object a kind writes itself (described, never written from a row)
};

// What a figure is.
enum class vorn_measure : uint8_t {
  level,             // as sampled: connections now, bytes in use, an average over the interval
  per_second,        // change of a cumulative count, per second (whole numbers)
  per_second_exact,  // change of a cumulative count, per second, with its fraction
  per_minute,        // change of a cumulative count, per minute
  level_change,      // change of a level, per minute (negative when it fell)
  total,             // a running total as the server counts it: it only grows, until a restart or a reset
  state,             // a flag or a coded state (ok, running, link up, health)
  text,              // a name or a version
  setting,           // from the configuration line (host, port), shown in the dump only
};

// The unit one of the figure's steps counts.
enum class vorn_unit : uint8_t {
  none,     // a plain number: a count of things (commands, connections, keys), or a code
  bytes,
  kib,      // 1024 bytes
  mib,      // 1024 KiB
  mb,       // 10^6 bytes
  gb,       // 10^9 bytes
  bits,
  pages,    // memory pages
  sectors,  // 512 bytes
  seconds,
  ms,
  percent,  // 0 to 100
  ratio,    // 0 to 1
};

// A figure read out of a record.
struct vorn_value {
  enum class kind : uint8_t { none, u64, i64, dbl, text } k = kind::none;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
  const char *s = nullptr;
  size_t n = 0;  // length of s

  static vorn_value of_u64(uint64_t v) { return {kind::u64, v, 0, 0, nullptr, 0}; }
  static vorn_value of_i64(int64_t v) { return {kind::i64, 0, v, 0, nullptr, 0}; }
  static vorn_value of_dbl(double v) { return {kind::dbl, 0, 0, v, nullptr, 0}; }
  static vorn_value of_text(const char *s, size_t n) { return {kind::text, 0, 0, 0, s, n}; }
};

using vorn_getter = vorn_value (*)(const void *record);
using vorn_rater = void (*)(void *delta, const void *cur, const void *prev, vorn_measure m, long long ms);
using vorn_clearer = void (*)(void *record);
using vorn_condition = bool (*)(const void *record);

struct vorn_field {
  const char *key;        // report key; null: a dump-only row
  vorn_btype type;        // how it is written
  vorn_measure measure;
  vorn_unit unit;
  const char *meaning;    // one line for people
  const char *dump;       // dump text with "{}" for the value; null: not in the dump
  uint16_t dump_at;       // position in the dump when it differs from the table's order
  const char *name;       // snake_case name of the figure for metric names; null: the key
  vorn_getter get;        // null: a heading, or an open/close row
  vorn_rater rate;        // the generic delta's step for a rate; null: the sample's value is kept
  vorn_clearer clear;     // empties the figure before a new sample is read
  vorn_condition when;    // written and dumped only when this holds; null: always
  bool always;            // written as sampled even when the sample failed (with vorn_failed::zeros)

  constexpr vorn_field only_when(vorn_condition c) const {
    vorn_field f = *this;
    f.when = c;
    return f;
  }
  constexpr vorn_field named(const char *n) const {
    vorn_field f = *this;
    f.name = n;
    return f;
  }
  constexpr vorn_field at(uint16_t pos) const {
    vorn_field f = *this;
    f.dump_at = pos;
    return f;
  }
  constexpr vorn_field kept_when_failed() const {
    vorn_field f = *this;
    f.always = true;
    return f;
  }
  // A computed figure: the member it is made from, emptied before a sample.
  template <auto M>
  constexpr vorn_field clears() const;
};

// ---------------------------------------------------------------------------
// Rows

template <typename>
struct vorn_member_of;
template <typename R, typename T>
struct vorn_member_of<T R::*> {
  using record = R;
  using type = T;
};

template <typename T>
vorn_value vorn_value_of(const T &v) {
  if constexpr (std::is_same_v<T, bool>) {
    return vorn_value::of_u64(v ? 1 : 0);
  } else if constexpr (std::is_floating_point_v<T>) {
    return vorn_value::of_dbl((double)v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return vorn_value::of_i64((int64_t)v);
  } else if constexpr (std::is_integral_v<T>) {
    return vorn_value::of_u64((uint64_t)v);
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    return vorn_value::of_text(v, strnlen(v, std::extent_v<T>));
  } else {
    static_assert(sizeof(T) == 0, "a field table row needs a number or a text member");
  }
}

template <auto M>
vorn_value vorn_get_member(const void *record) {
  using I = vorn_member_of<decltype(M)>;
  return vorn_value_of(static_cast<const typename I::record *>(record)->*M);
}

// The generic delta's step for one member: its rate over ms milliseconds as
// the measure says, with the went-down rule.
template <auto M>
void vorn_rate_member(void *delta, const void *cur, const void *prev, vorn_measure m, long long ms) {
  using I = vorn_member_of<decltype(M)>;
  using R = typename I::record;
  using T = typename I::type;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    uint64_t c = (uint64_t)(static_cast<const R *>(cur)->*M), p = (uint64_t)(static_cast<const R *>(prev)->*M);
    T &d = static_cast<R *>(delta)->*M;
    switch (m) {
      case vorn_measure::per_second: d = (T)vorn_rate_ms(c, p, ms); break;
      case vorn_measure::per_minute: d = (T)vorn_rate_per_minute_ms(c, p, ms); break;
      case vorn_measure::level_change: d = (T)vorn_level_change_per_minute_ms(c, p, ms); break;
      default: break;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (m == vorn_measure::per_second_exact)
      static_cast<R *>(delta)->*M =
          (T)vorn_rate_exact_ms((uint64_t)(static_cast<const R *>(cur)->*M), (uint64_t)(static_cast<const R *>(prev)->*M), ms);
  }
}

template <auto M>
void vorn_clear_member(void *record) {
  using I = vorn_member_of<decltype(M)>;
  using T = typename I::type;
  T &v = static_cast<typename I::record *>(record)->*M;
  if constexpr (std::is_array_v<T>) {
    memset(v, 0, sizeof v);
  } else {
    v = T{};
  }
}

template <auto M>
constexpr vorn_field vorn_field::clears() const {
  vorn_field f = *this;
  f.clear = &vorn_clear_member<M>;
  return f;
}

constexpr bool vorn_is_rate(vorn_measure m) {
  return m == vorn_measure::per_second || m == vorn_measure::per_second_exact || m == vorn_measure::per_minute ||
         m == vorn_measure::level_change;
}

// A figure held in member M of the record.
template <auto M>
constexpr vorn_field vorn_f(const char *key, vorn_btype type, vorn_measure measure, vorn_unit unit, const char *meaning,
                            const char *dump = nullptr) {
  return {key,
          type,
          measure,
          unit,
          meaning,
          dump,
          0,
          nullptr,
          &vorn_get_member<M>,
          vorn_is_rate(measure) ? &vorn_rate_member<M> : nullptr,
          measure == vorn_measure::setting ? nullptr : &vorn_clear_member<M>,
          nullptr,
          false};
}

// A figure computed from the record by get (kept as the kind's delta left
// it).
constexpr vorn_field vorn_fc(vorn_getter get, const char *key, vorn_btype type, vorn_measure measure, vorn_unit unit,
                             const char *meaning, const char *dump = nullptr) {
  return {key, type, measure, unit, meaning, dump, 0, nullptr, get, nullptr, nullptr, nullptr, false};
}

// A key a kind writes itself, described for the reference and the
// collector (no getter: the generated report and dump skip it).
constexpr vorn_field vorn_described(const char *key, vorn_btype type, vorn_measure measure, vorn_unit unit,
                                    const char *meaning) {
  return {key, type, measure, unit, meaning, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, false};
}

// A line of the dump with no figure.
constexpr vorn_field vorn_heading(const char *text) {
  return {nullptr, vorn_btype::string, vorn_measure::text, vorn_unit::none, nullptr, text, 0, nullptr,
          nullptr, nullptr,        nullptr,            nullptr,         false};
}

// An object of the report around the rows between the two.
constexpr vorn_field vorn_open(const char *key) {
  return {key, vorn_btype::open, vorn_measure::state, vorn_unit::none, nullptr, nullptr, 0, nullptr,
          nullptr, nullptr, nullptr, nullptr, false};
}
constexpr vorn_field vorn_close() {
  return {"", vorn_btype::close, vorn_measure::state, vorn_unit::none, nullptr, nullptr, 0, nullptr,
          nullptr, nullptr, nullptr, nullptr, false};
}

// A condition on a member: true when it is not zero.
template <auto M>
bool vorn_if_set(const void *record) {
  using I = vorn_member_of<decltype(M)>;
  return (static_cast<const typename I::record *>(record)->*M) != 0;
}

// ---------------------------------------------------------------------------
// Tables

// Where a kind's element goes in the report.
enum class vorn_element : uint8_t {
  top,      // the rows straight into the report (open and close rows make objects)
  by_id,    // an object named after the counter's id
  service,  // an object "<report>_<id>" that starts with "report", "id" and "ok" 1
  list,     // an object named `object` holding one object per entry, named after it
};

// What the report holds when the sample failed (its ok is 0).
enum class vorn_failed : uint8_t {
  skip,   // nothing (a list: the object, empty)
  zeros,  // every row, with 0 for each figure
  as_is,  // every row as the record holds it
};

// The entries of a list record (disks, interfaces, mounts).
struct vorn_list {
  int (*count)(const void *record);
  const void *(*entry)(const void *record, int i);
  const char *(*name)(const void *entry);
  vorn_condition reported;   // whether an entry is written to the report (the dump shows every one)
  const char *dump_heading;  // printed once before the entries; may be null
};

struct vorn_field_table {
  const char *kind;          // the kind's name ("redis")
  const char *report;        // the counter's report word ("Redis")
  vorn_element element;
  const char *object;        // a list's object name ("disks")
  vorn_failed failed;
  bool report_sample;        // the report reads the current sample (a kind without a delta)
  bool dump_sample;          // the dump prints the current sample
  // The dump's first line: {report}, {id} and {ok} are replaced.
  const char *dump_header;
  size_t record_size;
  size_t ok_offset;          // where the record's int ok is
  std::span<const vorn_field> fields;
  const vorn_list *list;
};

// The table of a service probe whose record R has an int ok: its element
// "<report>_<id>" of the "mycustoms" array (report, id, ok 1, then the rows)
// from the delta record, nothing for a failed poll, and a dump that starts
// "MyCustom <report> report <id>(<ok>) :".
template <typename R>
constexpr vorn_field_table vorn_service_table(const char *kind, const char *report, std::span<const vorn_field> rows) {
  return {.kind = kind,
          .report = report,
          .element = vorn_element::service,
          .object = nullptr,
          .failed = vorn_failed::skip,
          .report_sample = false,
          .dump_sample = false,
          .dump_header = "MyCustom {report} report {id}({ok}) :\n",
          .record_size = sizeof(R),
          .ok_offset = offsetof(R, ok),
          .fields = rows,
          .list = nullptr};
}

// The table of a probe whose record R has an int ok and whose element is
// "<id>" inside its "<report>" object (Redis, Memcached, Beanstalkd, MySQL):
// nothing for a failed poll; the dump starts with dump_header.
template <typename R>
constexpr vorn_field_table vorn_by_id_table(const char *kind, const char *report, std::span<const vorn_field> rows,
                                            const char *dump_header) {
  vorn_field_table t = vorn_service_table<R>(kind, report, rows);
  t.element = vorn_element::by_id;
  t.dump_header = dump_header;
  return t;
}

inline int vorn_record_ok(const vorn_field_table &t, const void *record) {
  int ok;
  memcpy(&ok, static_cast<const char *>(record) + t.ok_offset, sizeof ok);
  return ok;
}

// The counter's element of the report, as the table says.
int32_t vorn_fields_tobson(const vorn_field_table &t, const vorn_mycustom_counter *c, bson *b);
// The counter's dump: of record, or (null) of the record the table names.
int32_t vorn_fields_dump(const vorn_field_table &t, const vorn_mycustom_counter *c, const void *record = nullptr);
// The time between the counter's two last samples, in milliseconds (interval
// seconds until it has two): what its rates divide by, so a late cycle or a
// slow probe polled before it never bends them.
long long vorn_span_ms(const vorn_mycustom_counter *c, uint32_t interval);

// The delta of a flat record: the sample, with every rate row's figure
// turned into its rate over the counter's own span between samples;
// reportable only when this sample and the previous one are ok and it is not
// the first iteration. The sample then becomes the previous one. interval is
// the delta operation's.
int32_t vorn_fields_rates(const vorn_field_table &t, vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration);
// Empties every figure of a sample (settings stay), so that a figure the
// next reply lacks reads 0.
void vorn_fields_clear(const vorn_field_table &t, void *record);

// Opens a service probe's element of the "mycustoms" array: a document named
// "<report>_<id>" that starts with "report", "id" and "ok" 1.
void vorn_bson_open_service(bson *b, const vorn_mycustom_counter *c);

// Names for people: "KiB", "rate per minute", "64-bit integer".
const char *vorn_unit_name(vorn_unit u);
const char *vorn_measure_name(vorn_measure m);
const char *vorn_btype_name(vorn_btype t);
