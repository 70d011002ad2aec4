/*
 * Samples /proc/diskstats for devices chosen from /sys/block and turns two samples into per-second
 * rates, with average service time and busy share. disk_update keeps a cached device list,
 * rescanning /sys/block when it is stale or the diskstats names change, adds those names to the
 * sample and fills their counters; disk_delta pairs the current and previous samples by name and
 * takes the interval length in ms from the CPU counter's delta. The cache is file-level state that
 * disk_init resets. A field table and list accessor describe the record for reports and dumps.
 */
#include "vorn_disk.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vorn_clock.h"
#include "vorn_core.h"
#include "vorn_counter_data.h"
#include "vorn_cpu.h"
#include "vorn_fields.h"
#include "vorn_named_list.h"
#include "vorn_parse.h"
#include "vorn_rate.h"
#include "vorn_readfile.h"
#include "vorn_text.h"

using disk_data = vorn_mycustom_data_disk;

// Examples: a removable "sdb" is reported, a removable entry not starting with "sd" is not, a
// fixed device of any name is, and an entry without a device link never is.
bool disk_is_reported(const char *name, bool has_device_link, bool removable) {
  if (!has_device_link) return false;
  return strncmp(name, "sd", 2) == 0 || !removable;
}

bool disk_add_device(disk_data &s, const char *name) {
  return vorn_named_add(s.mibdisk_list, s.ndevs, name) != nullptr;
}

// Each line is major, minor, name, then counters; lines for unlisted devices are skipped, and a
// device already filled keeps its first line's values. A line "8 0 sda 100 5 800 40 …" gives
// rbytes 100, sRead 800, rticks 40.
void disk_parse_diskstats(std::string_view text, disk_data &s) {
  vorn_for_lines(text, [&](std::string_view line) {
    vorn_next_word(line);  // major
    vorn_next_word(line);  // minor
    mibdisk *e = vorn_named_find(s.mibdisk_list, s.ndevs, vorn_next_word(line));
    if (!e || e->ok) return true;
    // Fields 4 to 13: reads, merged, sectors read, ms reading, writes,
    // merged, sectors written, ms writing, in flight, ms doing I/O.
    uint64_t f[10];
    for (uint64_t &v : f) v = vorn_to_u64(vorn_next_word(line));
    e->rbytes = f[0];
    e->sRead = f[2];
    e->rticks = f[3];
    e->wbytes = f[4];
    e->sWritten = f[6];
    e->wticks = f[7];
    e->tticks = f[9];
    e->ok = 1;
    return true;
  });
}

// Converts cputot ticks to ms and spreads them over the CPUs: 800 ticks at 100 Hz on 4 CPUs give
// 800 × 1000 / 100 / 4 = 2000 ms. Zero CPUs or a non-positive tick rate give 0.
double disk_mstot(uint64_t cputot, unsigned ncpus, long hertz) {
  if (ncpus == 0 || hertz <= 0) return 0;
  return (double)((float)(cputot * 1000) / (float)hertz) / ncpus;
}

void disk_compute_delta(const disk_data &cur, const disk_data &prev, disk_data &delta, uint32_t interval,
                        double mstot) {
  uint32_t secs = interval ? interval : 1;
  delta.ndevs = 0;
  // Devices only in the current sample are skipped, as is any device once the delta list is full.
  for (int i = 0; i < cur.ndevs; i++) {
    const mibdisk &c = cur.mibdisk_list[i];
    const mibdisk *p = vorn_named_find(prev.mibdisk_list, prev.ndevs, c.device);
    mibdisk *added = p ? vorn_named_add(delta.mibdisk_list, delta.ndevs, c.device) : nullptr;
    if (!added) continue;
    mibdisk &d = *added;
    d.rbytes = vorn_rate(c.rbytes, p->rbytes, secs);
    d.wbytes = vorn_rate(c.wbytes, p->wbytes, secs);
    d.rticks = vorn_rate(c.rticks, p->rticks, secs);
    d.wticks = vorn_rate(c.wticks, p->wticks, secs);
    d.tticks = vorn_rate(c.tticks, p->tticks, secs);
    d.sRead = vorn_rate(c.sRead, p->sRead, secs);
    d.sWritten = vorn_rate(c.sWritten, p->sWritten, secs);
    uint64_t ops = d.rbytes + d.wbytes;
    // Busy ms per operation: a tticks rate of 50 ms/s over 25 operations/s gives avio 2 ms; no
    // operations gives 0.
    d.avio = ops ? (float)((double)d.tticks / (double)ops) : 0.0f;
    // No CPU ticks measured: no interval length to relate to, busy is 0.
    d.busy = mstot > 0 ? (float)((double)(d.tticks * secs * 100) / mstot) : 0.0f;
    // A device is ok only when both samples found its diskstats line.
    d.ok = c.ok && p->ok;
  }
  // The delta is ok even when no device paired.
  delta.ok = 1;
}

namespace {
struct device_scan;
void forget_devices();
}  // namespace

int32_t disk_init(vorn_mycustom_counter *cnt) {
  // Clearing the cache makes a reinitialised counter rescan /sys/block at its first update.
  forget_devices();
  vorn_alloc_records<disk_data>(cnt, true);
  vorn_copy(cnt->report, "disk");
  return 1;
}

// True only when the file's first byte is '1'; an unreadable file counts as not removable.
static bool read_flag(const std::string &path) {
  char c = 0;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return false;
  bool one = fread(&c, 1, 1, f) == 1 && c == '1';
  fclose(f);
  return one;
}

namespace {

// The reported devices from /sys/block: listed at the first update, again
// every minute, and at once when /proc/diskstats names another set of
// devices (a disk added or removed).
struct device_scan {
  std::vector<std::string> names;
  // Time of the last successful scan from vorn_now_ms; a scan older than 60000 ms is redone.
  long long at_ms = 0;
  uint64_t diskstats_names = 0;  // hash of the names /proc/diskstats had then
  // False until a scan succeeds, and again after a failed one, forcing a rescan.
  bool done = false;
};
device_scan scan;

void forget_devices() { scan = device_scan{}; }

// Hashes only the third word of each line, with a space after each name, so the set or order of
// devices changes the result while the counter values do not.
uint64_t names_hash(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  vorn_for_lines(text, [&](std::string_view line) {
    vorn_next_word(line);
    vorn_next_word(line);
    for (char c : vorn_next_word(line)) h = (h ^ (unsigned char)c) * 1099511628211ULL;
    h = (h ^ ' ') * 1099511628211ULL;
    return true;
  });
  return h;
}

// Clears the list first, so a failure leaves no names; returns false only when /sys/block cannot
// be opened. Dot entries and entries without a device link are skipped, and at most 255 names are
// kept.
bool scan_devices() {
  scan.names.clear();
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/sys/block"), closedir);
  if (!dir) return false;
  while (struct dirent *e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/sys/block/") + e->d_name;
    char link[512];
    bool has_link = readlink((base + "/device").c_str(), link, sizeof link) > 0;
    if (!has_link) continue;
    if (!disk_is_reported(e->d_name, true, read_flag(base + "/removable"))) continue;
    if (scan.names.size() >= VORN_MAX_DISKS) break;
    scan.names.emplace_back(e->d_name);
  }
  return true;
}

}  // namespace

int32_t disk_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<disk_data *>(cnt->data);
  if (!d) return 0;
  // The device list is rebuilt in scan order on every update.
  d->ndevs = 0;
  // The buffer is reused from call to call.
  static std::string text;
  if (!vorn_read_file("/proc/diskstats", text)) {
    d->ok = 0;
    return 0;
  }
  uint64_t names = names_hash(text);
  long long now = vorn_now_ms();
  if (!scan.done || names != scan.diskstats_names || now - scan.at_ms >= 60000) {
    if (!scan_devices()) {
      scan.done = false;
      d->ok = 0;
      return 0;
    }
    scan.done = true;
    scan.at_ms = now;
    scan.diskstats_names = names;
  }
  for (const std::string &n : scan.names)
    if (!disk_add_device(*d, n.c_str())) break;
  disk_parse_diskstats(text, *d);
  d->ok = 1;
  return 1;
}

int32_t disk_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  // The CPU counter's delta of this same cycle tells how long it lasted.
  const auto *cpu = static_cast<const vorn_mycustom_data_cpu *>(stats.core_counters[VORN_CORE_CPU].data_delta);
  // Without a CPU delta mstot is 0, which makes every busy share 0.
  double mstot = cpu ? disk_mstot(cpu->cputot, cpu->ncpus, sysconf(_SC_CLK_TCK)) : 0;
  return vorn_delta_step<disk_data, vorn_list_record<disk_data, &disk_data::mibdisk_list>>(cnt, iteration, [&](const disk_data &cur, const disk_data &prev, disk_data &d) {
    disk_compute_delta(cur, prev, d, interval, mstot);
  });
}

int32_t disk_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

namespace {
using R = disk_data;
using E = mibdisk;
using enum vorn_btype;
using enum vorn_measure;
// Each row binds one mibdisk member to its reported name, type, measure and unit; the counts and
// times are per-second rates from disk_compute_delta, while avio and busy are levels.
constexpr vorn_field disk_rows[] = {
    vorn_f<&E::ok>("ok", int64, state, vorn_unit::none, "1: the device was read twice", "\tok = {}\n").at(1),
    vorn_f<&E::device>("name", string, vorn_measure::text, vorn_unit::none, "the block device", "\tdev = {}\n")
        .named("device")
        .at(2),
    vorn_f<&E::rbytes>("rbytes", int64, per_second, vorn_unit::none, "reads completed (operations, not bytes)",
                       "\tops read = {}\n")
        .named("reads")
        .at(3),
    vorn_f<&E::wbytes>("wbytes", int64, per_second, vorn_unit::none, "writes completed (operations, not bytes)",
                       "\tops write = {}\n")
        .named("writes")
        .at(4),
    vorn_f<&E::rticks>("rticks", int64, per_second, vorn_unit::ms, "time spent reading").named("read_time"),
    vorn_f<&E::wticks>("wticks", int64, per_second, vorn_unit::ms, "time spent writing").named("write_time"),
    vorn_f<&E::tticks>("tticks", int64, per_second, vorn_unit::ms, "time the device was busy").named("io_time"),
    vorn_f<&E::sRead>("sread", int64, per_second, vorn_unit::sectors, "sectors read", "\tsectors read = {}\n")
        .named("read")
        .at(5),
    vorn_f<&E::sWritten>("swrite", int64, per_second, vorn_unit::sectors, "sectors written",
                         "\tsectors write = {}\n")
        .named("written")
        .at(6),
    vorn_f<&E::avio>("avio", dbl, level, vorn_unit::ms, "average time of one operation over the interval",
                     "\tavio = {}\n")
        .named("operation_time")
        .at(7),
    vorn_f<&E::busy>("busy", dbl, level, vorn_unit::percent, "share of the interval the device was busy",
                     "\tbusy = {}\n")
        .named("busy")
        .at(8),
};
// Only devices with ok set are reported, that is those read in both samples.
constexpr vorn_list disk_list{
    .count = [](const void *r) { return (int)static_cast<const R *>(r)->ndevs; },
    .entry = [](const void *r, int i) -> const void * { return &static_cast<const R *>(r)->mibdisk_list[i]; },
    .name = [](const void *e) { return static_cast<const E *>(e)->device; },
    .reported = [](const void *e) { return static_cast<const E *>(e)->ok != 0; },
    .dump_heading = nullptr};
// ok_offset lets the generic code read the record's ok flag without knowing its type.
constexpr vorn_field_table disk_fields{.kind = "disk",
                                   .report = "disk",
                                   .element = vorn_element::list,
                                   .object = "disks",
                                   .failed = vorn_failed::skip,
                                   .report_sample = false,
                                   .dump_sample = false,
                                   .dump_header = "MyCustom {report} report {id}({ok}) :\n",
                                   .record_size = sizeof(R),
                                   .ok_offset = offsetof(R, ok),
                                   .fields = disk_rows,
                                   .list = &disk_list};
}  // namespace

int32_t disk_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(disk_fields, cnt, b); }
int32_t disk_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(disk_fields, cnt); }

const vorn_counter_ops disk_ops = {disk_init, nullptr, disk_update, disk_delta, disk_tobson, disk_dump, disk_free};

static constexpr vorn_kind disk_kind{.name = "disk",
                                    .key = nullptr,
                                    .key_is_prefix = false,
                                    .group = vorn_group::core,
                                    .text_from = 0,
    .text_prefix = nullptr,
                                    .ops = &disk_ops,
                                    .fields = &disk_fields,
                                    .form = nullptr,
                                    .core_slot = VORN_CORE_DISK};
VORN_REGISTER_KIND(disk_kind);

