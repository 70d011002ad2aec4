/*
 * Gathers memory and swap figures from /proc/meminfo and /proc/vmstat into one record for the core
 * "mem" counter. mem_init must run first to allocate the record. mem_update then reads both files
 * into one reused buffer, parses meminfo and then vmstat into the record, and sets its ok flag.
 * The field table describes how each record member is reported and dumped, and the delta, tobson
 * and dump entries hand that table to the shared field routines. The ops and kind at the end
 * register all of this under the name "mem".
 */
#include "vorn_mem.h"

#include <cstdio>
#include <string>

#include "vorn_fields.h"
#include "vorn_registry.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_parse.h"
#include "vorn_rate.h"
#include "vorn_readfile.h"
#include "vorn_text.h"

using mem_data = vorn_mycustom_data_mem;

// Calls f(key, value) for every line "key value ..." whose second word is a
// number.
template <typename F>
static void key_values(std::string_view text, F f) {
  vorn_for_lines(text, [&](std::string_view line) {
    std::string_view key = vorn_next_word(line);
    bool ok;
    uint64_t v = vorn_to_u64(vorn_next_word(line), &ok);
    // A line whose second word is not a number is passed over; returning true keeps the walk going
    // to the last line.
    if (ok) f(key, v);
    return true;
  });
}

// A key that does not appear in the text leaves its member of s as it was. Keys are matched with
// their trailing colon, as the file writes them.
void mem_parse_meminfo(std::string_view meminfo, bool slab_as_cached, mem_data &s) {
  uint64_t slab = 0, reclaimable = 0, unreclaimable = 0;
  key_values(meminfo, [&](std::string_view k, uint64_t v) {
    if (k == "MemTotal:") s.memtotal = v;
    else if (k == "MemFree:") s.memfree = v;
    else if (k == "Cached:") s.memcached = v;
    else if (k == "Buffers:") s.membuffers = v;
    else if (k == "SwapTotal:") s.swaptotal = v;
    else if (k == "SwapFree:") s.swapfree = v;
    else if (k == "Slab:") slab = v;
    else if (k == "SReclaimable:") reclaimable = v;
    else if (k == "SUnreclaim:") unreclaimable = v;
  });
  if (slab_as_cached) {
    // Without a Slab line, the two parts stand in for it. For example, SReclaimable 200 and
    // SUnreclaim 50 add 250 to cached.
    if (slab == 0) slab = reclaimable + unreclaimable;
    s.memcached += slab;
  }
  // Never a wrapped figure when the parts add up to more than the total.
  s.memused = vorn_diff(s.memtotal, s.memfree + s.memcached + s.membuffers);
  s.swapused = vorn_diff(s.swaptotal, s.swapfree);
}

void mem_parse_vmstat(std::string_view vmstat, mem_data &s) {
  // The two keys sit next to each other: the walk ends once both are read.
  int found = 0;
  vorn_for_lines(vmstat, [&](std::string_view line) {
    std::string_view key = vorn_next_word(line);
    // to points at the member this line's key fills, or is null for any other key.
    uint64_t *to = key == "pswpin" ? &s.swapin : key == "pswpout" ? &s.swapout : nullptr;
    bool ok;
    uint64_t v = vorn_to_u64(vorn_next_word(line), &ok);
    // A wanted key with a non-numeric value is not counted, so the walk goes on looking.
    if (to && ok) {
      *to = v;
      found++;
    }
    return found < 2;
  });
}

int32_t mem_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<mem_data>(cnt, true);
  // The report name the dump header shows in place of {report}.
  vorn_copy(cnt->report, "Mem");
  return 1;
}

int32_t mem_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mem_data *>(cnt->data);
  if (!d) return 0;
  // Static, so its storage is reused across calls; the vmstat read replaces the meminfo text.
  static std::string text;
  if (!vorn_read_file("/proc/meminfo", text)) {
    d->ok = 0;
    return 0;
  }
  mem_parse_meminfo(text, config.mem_slab_as_cached != 0, *d);
  if (!vorn_read_file("/proc/vmstat", text)) {
    // The meminfo figures already parsed stay in the record; only the ok flag marks the cycle as
    // failed.
    d->ok = 0;
    return 0;
  }
  mem_parse_vmstat(text, *d);
  d->ok = 1;
  return 1;
}

int32_t mem_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

namespace {
using R = mem_data;
using enum vorn_btype;
using enum vorn_measure;
// Each row binds one record member to its report name, type, measure, unit, description and dump
// line. The rows are bracketed by vorn_open("mem") and vorn_close(). Levels are in KiB, and swap
// in and out are per-second rates in pages.
constexpr vorn_field mem_rows[] = {
    vorn_open("mem"),
    vorn_f<&R::ok>("ok", int64, state, vorn_unit::none, "1: /proc/meminfo was read"),
    vorn_f<&R::memtotal>(nullptr, int64, level, vorn_unit::kib, "memory in all", "\tMEM total = {}\n"),
    vorn_f<&R::memfree>("free", int64, level, vorn_unit::kib, "memory in no use", "\tMEM free = {}\n").named("free"),
    vorn_f<&R::memused>("used", int64, level, vorn_unit::kib,
                        "memory in use: all of it less free, page cache and buffers", "\tMEM used = {}\n"),
    vorn_f<&R::membuffers>("buffers", int64, level, vorn_unit::kib, "memory in block device buffers",
                           "\tMEM buffers = {}\n"),
    vorn_f<&R::memcached>("cached", int64, level, vorn_unit::kib,
                          "memory in the page cache (with the reclaimable slab when mem_slab_as_cached is set)",
                          "\tMEM cached = {}\n"),
    vorn_f<&R::swaptotal>(nullptr, int64, level, vorn_unit::kib, "swap space in all", "\tSwap total = {}\n"),
    vorn_f<&R::swapfree>("swapfree", int64, level, vorn_unit::kib, "swap space in no use", "\tSwap free = {}\n")
        .named("swap_free"),
    vorn_f<&R::swapused>("swapused", int64, level, vorn_unit::kib, "swap space in use", "\tSwap used = {}\n")
        .named("swap_used"),
    vorn_f<&R::swapin>("swapin", int64, per_second, vorn_unit::pages, "pages swapped in", "\tSwap in = {}\n")
        .named("swapped_in"),
    vorn_f<&R::swapout>("swapout", int64, per_second, vorn_unit::pages, "pages swapped out", "\tSwap out = {}\n")
        .named("swapped_out"),
    vorn_close(),
};
// ok_offset lets the shared routines find the record's ok flag. failed, report_sample and
// dump_sample choose how a failed or sampled record is handled.
constexpr vorn_field_table mem_fields{.kind = "mem",
                                   .report = "mem",
                                   .element = vorn_element::top,
                                   .object = nullptr,
                                   .failed = vorn_failed::zeros,
                                   .report_sample = false,
                                   .dump_sample = true,
                                   .dump_header = "MyCustom {report} report {id}({ok}) :\n",
                                   .record_size = sizeof(R),
                                   .ok_offset = offsetof(R, ok),
                                   .fields = mem_rows,
                                   .list = nullptr};
}  // namespace

int32_t mem_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  // The interval is scaled by 1000 in 64-bit arithmetic, so a 60 gives 60000 with no 32-bit
  // overflow.
  return vorn_fields_delta(mem_fields, cnt, interval * 1000LL, iteration);
}
int32_t mem_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(mem_fields, cnt, b); }
int32_t mem_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(mem_fields, cnt); }

// The entries run in the order init, an empty second slot, update, delta, tobson, dump and free.
const vorn_counter_ops mem_ops = {mem_init, nullptr, mem_update, mem_delta, mem_tobson, mem_dump, mem_free};

// Registered in the core group at slot VORN_CORE_MEM, with no key or text prefix.
static constexpr vorn_kind mem_kind{.name = "mem",
                                    .key = nullptr,
                                    .key_is_prefix = false,
                                    .group = vorn_group::core,
                                    .text_from = 0,
    .text_prefix = nullptr,
                                    .ops = &mem_ops,
                                    .fields = &mem_fields,
                                    .form = nullptr,
                                    .core_slot = VORN_CORE_MEM};
VORN_REGISTER_KIND(mem_kind);

