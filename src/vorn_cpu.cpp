/*
 * Reads CPU time counters from /proc/stat and the load average from /proc/loadavg, and turns the
 * tick counts of two samples into percentage shares. cpu_init allocates the current, previous and
 * delta records and counts the CPUs once. cpu_update refills the current record every cycle.
 * cpu_delta runs vorn_delta_step, which calls cpu_compute_delta only past iteration 0 and when
 * both samples are ok. The field table describes how the delta is reported and dumped, and the
 * kind registers the counter in core slot VORN_CORE_CPU.
 */
#include "vorn_cpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vorn_fields.h"
#include "vorn_registry.h"
#include "vorn_counter_data.h"
#include "vorn_parse.h"
#include "vorn_rate.h"
#include "vorn_readfile.h"
#include "vorn_text.h"

using cpu_data = vorn_mycustom_data_cpu;

// These are the columns after the "cpu" word in /proc/stat, in file order. Parsing and the delta
// both walk this array, so the order must match the file.
static uint64_t cpu_data::*const time_fields[9] = {&cpu_data::user,   &cpu_data::nice,    &cpu_data::system,
                                                    &cpu_data::idle,   &cpu_data::iowait,  &cpu_data::irq,
                                                    &cpu_data::softirq, &cpu_data::steal, &cpu_data::guest};

uint8_t cpu_count_cpus(std::string_view stat) {
  // Names already counted; /proc/stat lists each CPU once, the list only
  // guards against repeats.
  std::string seen;
  uint8_t n = 0;
  vorn_for_lines(stat, [&](std::string_view line) {
    std::string_view word = vorn_next_word(line);
    // The length test excludes the aggregate "cpu" line, so any longer word starting with "cpu",
    // such as cpu0, is counted.
    if (word.size() > 3 && word.starts_with("cpu")) {
      // Blanks around each name keep "cpu1" from matching inside " cpu10 ".
      std::string key(1, ' ');
      key.append(word);
      key.push_back(' ');
      if (seen.find(key) == std::string::npos) {
        seen += key;
        n++;
      }
    }
    return true;
  });
  return n;
}

void cpu_parse_stat(std::string_view stat, cpu_data &s) {
  vorn_for_lines(stat, [&](std::string_view line) {
    // Only the aggregate line is parsed; returning false stops the walk once it has been handled.
    if (vorn_next_word(line) != "cpu") return true;
    for (auto field : time_fields) {
      bool ok;
      uint64_t v = vorn_to_u64(vorn_next_word(line), &ok);
      // A missing or non-numeric column ends parsing, and the fields not reached keep their
      // earlier values.
      if (!ok) break;
      s.*field = v;
    }
    return false;
  });
}

void cpu_compute_delta(const cpu_data &cur, const cpu_data &prev, cpu_data &delta) {
  uint64_t diff[9], total = 0;
  for (int i = 0; i < 9; i++) total += diff[i] = vorn_diff(cur.*time_fields[i], prev.*time_fields[i]);
  // With a zero total, every diff is 0 as well, so each share becomes 0 instead of dividing by
  // zero.
  uint64_t divisor = total ? total : 1;
  // Integer division truncates, so diffs of 1, 1 and 1 (total 3) give 33 each and the shares sum
  // to 99, not 100.
  for (int i = 0; i < 9; i++) delta.*time_fields[i] = diff[i] * 100 / divisor;
  delta.cputot = total;
  delta.ok = 1;
}

float load_average() {
  std::string text;
  // A failed read reports a load of 0. strtof reads only the first number, which is the one-minute
  // average.
  if (!vorn_read_file("/proc/loadavg", text)) return 0;
  return strtof(text.c_str(), nullptr);
}

int32_t cpu_init(vorn_mycustom_counter *cnt) {
  // The allocation result is not used here; the pointer checks below decide the outcome instead.
  vorn_alloc_records<cpu_data>(cnt, true);
  vorn_copy(cnt->report, "cpu");
  auto *d = static_cast<cpu_data *>(cnt->data);
  if (!d || !cnt->data_prev || !cnt->data_delta) return 0;
  std::string text;
  if (!vorn_read_file("/proc/stat", text)) {
    d->ok = 0;
    d->ncpus = 0;
    return 0;
  }
  // The CPU count is taken only here; cpu_update never changes it.
  d->ncpus = cpu_count_cpus(text);
  d->ok = 1;
  return 1;
}

int32_t cpu_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<cpu_data *>(cnt->data);
  if (!d) return 0;
  static std::string text;
  if (!vorn_read_file("/proc/stat", text)) {
    // The stale tick fields stay in place, and ok 0 makes the next delta unreportable.
    d->ok = 0;
    return 0;
  }
  // A load-average read failure gives 0 but does not clear ok.
  d->lavg = load_average();
  cpu_parse_stat(text, *d);
  d->ok = 1;
  return 1;
}

namespace {
// The delta's elapsed ticks are known only when both samples are.
struct cpu_record : vorn_whole_record<cpu_data> {
  // Zeroing cputot means that when the delta is not computed, it carries 0 ticks instead of the
  // cumulative count copied from the sample.
  static void start(cpu_data &delta, const cpu_data &cur) {
    delta = cur;
    delta.cputot = 0;
  }
};
}  // namespace

// The seconds argument is ignored because shares are ratios of ticks and do not depend on elapsed
// time.
int32_t cpu_delta(vorn_mycustom_counter *cnt, uint32_t, uint64_t iteration) {
  return vorn_delta_step<cpu_data, cpu_record>(cnt, iteration, cpu_compute_delta);
}

int32_t cpu_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

namespace {
using R = cpu_data;
using enum vorn_btype;
using enum vorn_measure;
constexpr const char *share = "share of the interval's CPU time, in percent of all cores together";
// lavg and ncpus reach the delta through start's copy of the current sample, not through
// cpu_compute_delta.
constexpr vorn_field cpu_rows[] = {
    vorn_f<&R::lavg>("lavg", dbl, level, vorn_unit::none, "load average over the last minute").kept_when_failed(),
    vorn_f<&R::ncpus>("ncpu", int64, level, vorn_unit::none, "number of CPUs").named("cpus").kept_when_failed(),
    vorn_open("cpu"),
    vorn_f<&R::ok>("ok", int64, state, vorn_unit::none, "1: two samples of /proc/stat were read"),
    vorn_f<&R::guest>("guest", int64, level, vorn_unit::percent, share, "\tguest = {}\n").named("guest_ratio"),
    vorn_f<&R::idle>("idle", int64, level, vorn_unit::percent, share, "\tidle = {}\n").named("idle_ratio"),
    vorn_f<&R::iowait>("iowait", int64, level, vorn_unit::percent, share, "\tiowait = {}\n").named("iowait_ratio"),
    vorn_f<&R::irq>("irq", int64, level, vorn_unit::percent, share, "\tirq = {}\n").named("irq_ratio"),
    vorn_f<&R::nice>("nice", int64, level, vorn_unit::percent, share, "\tnice = {}\n").named("nice_ratio"),
    vorn_f<&R::softirq>("softirq", int64, level, vorn_unit::percent, share, "\tsoftirq = {}\n").named("softirq_ratio"),
    vorn_f<&R::steal>("steal", int64, level, vorn_unit::percent, share, "\tsteal = {}\n").named("steal_ratio"),
    vorn_f<&R::system>("system", int64, level, vorn_unit::percent, share, "\tsystem = {}\n").named("system_ratio"),
    vorn_f<&R::user>("user", int64, level, vorn_unit::percent, share, "\tuser = {}\n").named("user_ratio"),
    vorn_close(),
};
}  // namespace

constexpr vorn_field_table cpu_fields{.kind = "cpu",
                                  .report = "cpu",
                                  .element = vorn_element::top,
                                  .object = nullptr,
                                  .failed = vorn_failed::zeros,
                                  .report_sample = false,
                                  .dump_sample = false,
                                  .dump_header = "MyCustom {report} report {id}({ok}) :\n",
                                  .record_size = sizeof(R),
                                  .ok_offset = offsetof(R, ok),
                                  .fields = cpu_rows,
                                  .list = nullptr};

int32_t cpu_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(cpu_fields, cnt, b); }
int32_t cpu_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(cpu_fields, cnt); }

// The slots are, in order, init, an unset slot, update, delta, tobson, dump and free.
const vorn_counter_ops cpu_ops = {cpu_init, nullptr, cpu_update, cpu_delta, cpu_tobson, cpu_dump, cpu_free};

static constexpr vorn_kind cpu_kind{.name = "cpu",
                                    .key = nullptr,
                                    .key_is_prefix = false,
                                    .group = vorn_group::core,
                                    .text_from = 0,
    .text_prefix = nullptr,
                                    .ops = &cpu_ops,
                                    .fields = &cpu_fields,
                                    .form = nullptr,
                                    .core_slot = VORN_CORE_CPU};
VORN_REGISTER_KIND(cpu_kind);
