/*
 * Gathers the operating-system report: the distribution name and version, the machine
 * architecture, the agent's resident memory, the machine's open files, and the machine's and the
 * agent's uptimes. os_update calls os_detect_release at the first update, once an hour after that,
 * and whenever the stored name is empty. It refreshes the /proc figures on every call. The record
 * lives in cnt->data from os_init until os_free, and os_rows with os_fields describe it to the
 * shared field code behind os_tobson and os_dump.
 */
#include "vorn_os.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_parse.h"
#include "vorn_readfile.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using os_data = vorn_mycustom_data_os;

// Returns 1 when text holds only digits and dots, as in "7.9.2009", and 0 at the first other
// character, such as the 'v' of "v7".
int isVer(const char *text) {
  for (; *text; text++)
    if (!((*text >= '0' && *text <= '9') || *text == '.')) return 0;
  return 1;
}

// Copies src to dst without any d, so "1.2.3" with d '.' becomes "123"; dst must hold strlen(src)
// + 1 bytes.
void strcpyfilter(const char *src, char *dst, char d) {
  for (; *src; src++)
    if (*src != d) *dst++ = *src;
  *dst = '\0';
}

namespace {

// unknown makes os_detect_release go on to its next release file.
enum class family { unknown, redhat, debian };

// The value after a "KEY=" prefix, double quotes removed, cut to 31.
void unquoted(std::string_view value, char (&out)[32]) {
  // Every quote is dropped, not only the outer pair.
  std::string v;
  for (char c : value)
    if (c != '"') v += c;
  vorn_copy(out, v);
}

// Reads KEY=value lines: ID picks the family, and NAME and VERSION_ID fill name and version. A
// NAME or VERSION_ID read before an unrecognised ID stays in the buffers.
family from_os_release(std::string_view text, char (&name)[32], char (&version)[32]) {
  family f = family::unknown;
  vorn_for_lines(text, [&](std::string_view line) {
    if (line.starts_with("ID=")) {
      char id[32];
      unquoted(line.substr(3), id);
      std::string_view w(id);
      if (w == "centos" || w == "fedora" || w == "amzn") {
        f = family::redhat;
      } else if (w == "ubuntu" || w == "debian") {
        f = family::debian;
      } else {
        f = family::unknown;
        return false;  // an unknown family ends the reading of this file
      }
    } else if (line.starts_with("NAME=")) {
      unquoted(line.substr(5), name);
    } else if (line.starts_with("VERSION_ID=")) {
      unquoted(line.substr(11), version);
    }
    return true;
  });
  return f;
}

// First line of a release or issue file: the first word names the
// distribution, the last word made of digits and dots is the version.
family from_first_line(std::string_view text, bool debian_too, char (&name)[32], char (&version)[32]) {
  // Only the first line counts; with no line feed, find gives npos and substr keeps the whole
  // text.
  std::string_view line = text.substr(0, text.find('\n'));
  size_t sp = line.find(' ');
  std::string_view first = line.substr(0, sp);
  family f = family::unknown;
  // debian_too is false for /etc/redhat-release, so an Ubuntu or Debian first word is taken only
  // from the issue files.
  if (first == "CentOS" || first == "Fedora" || first == "Amazon" || first == "Red")
    f = family::redhat;
  else if (debian_too && (first == "Ubuntu" || first == "Debian"))
    f = family::debian;
  if (f == family::unknown) return f;
  // The name is written only once a family is found, so an unrecognised line leaves what an
  // earlier file put there.
  vorn_copy(name, first);
  // Walks the words after the first, and each word of digits and dots replaces the version, so the
  // last one wins. For example, "CentOS Linux release 7.9.2009 (Core)" gives name CentOS and
  // version 7.9.2009.
  while (sp != std::string_view::npos) {
    line.remove_prefix(sp + 1);
    sp = line.find(' ');
    std::string word(line.substr(0, sp));
    if (isVer(word.c_str())) vorn_copy(version, word);
  }
  return f;
}

}  // namespace

// Both values start as "unknown". Each later file is read only while no family has been
// recognised, and a file the reader cannot read is skipped.
void os_detect_release(const vorn_file_reader &read, char (&name)[32], char (&version)[32]) {
  vorn_copy(name, "unknown");
  vorn_copy(version, "unknown");
  std::string text;
  family f = family::unknown;
  if (read("/etc/os-release", text)) f = from_os_release(text, name, version);
  if (f == family::unknown && read("/etc/redhat-release", text)) f = from_first_line(text, false, name, version);
  if (f == family::unknown && read("/etc/issue", text)) f = from_first_line(text, true, name, version);
  if (f == family::unknown && read("/etc/issue,net", text)) f = from_first_line(text, true, name, version);
  // Exact-match renames to short names: NAME "CentOS Linux" becomes CentOS, and a first word "Red"
  // becomes RHEL. Any other name is kept as read.
  static constexpr std::pair<const char *, const char *> names[] = {{"Debian GNU/Linux", "Debian"},
                                                                    {"CentOS Linux", "CentOS"},
                                                                    {"Amazon Linux AMI", "AmazonLinux"},
                                                                    {"Amazon", "AmazonLinux"},
                                                                    {"Red", "RHEL"}};
  for (auto [from, to] : names)
    if (strcmp(name, from) == 0) vorn_copy(name, to);
}

// The first word of statm is skipped, and the second counts resident pages. Pages times page size
// over 1024 gives KiB, so 250 pages of 4096 bytes are 1000 KiB. The product is taken in 64 bits
// and cut to 32 bits at the end.
uint32_t os_parse_statm(std::string_view statm, long page_size) {
  vorn_next_word(statm);
  uint64_t resident = vorn_to_u64(vorn_next_word(statm));
  return (uint32_t)(resident * (uint64_t)page_size / 1024);
}

// Always returns 1; os_update treats a null cnt->data as nothing to do.
int32_t os_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<os_data>(cnt, false);  // a new record: the release is read again
  vorn_copy(cnt->report, "Os");
  return 1;
}

int32_t os_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<os_data *>(cnt->data);
  if (!d) return 1;
  // The release and the machine change with an upgrade at most: read at the
  // first update and once an hour after.
  static long long release_read_ms = 0;
  long long now = vorn_now_ms();
  // release_read_ms is static, so the hour is counted across every os_update call in the process,
  // not per counter.
  if (release_read_ms == 0 || now - release_read_ms >= 3600000 || !d->os_name.text[0]) {
    release_read_ms = now;
    char name[32], version[32];
    os_detect_release(vorn_read_file, name, version);
    struct utsname u;
    // If uname fails, the previous architecture text stays.
    if (uname(&u) == 0) vorn_copy_n(d->os_bit.text, 32, u.machine);
    vorn_copy_n(d->os_name.text, 32, name);
    vorn_copy_n(d->os_version.text, 32, version);
  }
  // text is reused between updates. The page size from sysconf is the unit statm counts in.
  static std::string text;
  // Unreadable files keep the figures of the last update.
  if (vorn_read_file("/proc/self/statm", text)) d->vorn_memory_used = os_parse_statm(text, sysconf(_SC_PAGESIZE));
  // file-nr starts with the allocated file handles, and vorn_to_u64 stops at the first non-digit,
  // so only that figure is kept.
  if (vorn_read_file("/proc/sys/fs/file-nr", text)) d->open_files = vorn_to_u64(text);
  if (vorn_read_file("/proc/uptime", text)) {
    // The first figure of /proc/uptime is seconds with a fraction, so "12345.67 ..." gives 12345.
    d->uptime_sec = (long)strtod(text.c_str(), nullptr);
    // The start-up figure is rounded by the kernel; never report a negative age.
    d->vorn_uptime_sec = d->uptime_sec > config.uptime_at_startup ? d->uptime_sec - config.uptime_at_startup : 0;
  } else {
    // Unlike memory and open files, an unreadable uptime zeroes both ages.
    d->uptime_sec = d->vorn_uptime_sec = 0;
  }
  // ok is set even when some /proc file could not be read.
  d->ok = 1;
  return 1;
}

int32_t os_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

namespace {
using R = os_data;
using enum vorn_btype;
using enum vorn_measure;

// Gives the field code a reader for one fixed-text member; strnlen stops at the buffer's size, so
// text without a terminator is not read past its end.
template <vorn_fixed_str R::*M>
vorn_value text_of(const void *r) {
  const char *t = (static_cast<const R *>(r)->*M).text;
  return vorn_value::of_text(t, strnlen(t, sizeof(vorn_fixed_str)));
}

// Each row ties a record member to its report name, type, kind of figure, unit, description and
// dump line.
constexpr vorn_field os_rows[] = {
    vorn_f<&R::ok>("ok", int64, state, vorn_unit::none, "1: the figures below were read"),
    vorn_fc(text_of<&R::os_bit>, "os_bit", string, vorn_measure::text, vorn_unit::none,
            "the machine's architecture, as uname names it (x86_64)", "\tOS bit = {}\n")
        .at(1),
    vorn_fc(text_of<&R::os_name>, "os_name", string, vorn_measure::text, vorn_unit::none, "the distribution's name",
            "\tOS name = {}\n")
        .at(2),
    vorn_fc(text_of<&R::os_version>, "os_version", string, vorn_measure::text, vorn_unit::none,
            "the distribution's version", "\tOS version = {}\n")
        .at(3),
    vorn_f<&R::vorn_memory_used>("vorn_memory_used", int64, level, vorn_unit::kib,
                                 "resident memory of the agent's main process", "\tOS vorn mem used = {}\n")
        .named("agent_resident_memory")
        .at(5),
    vorn_f<&R::open_files>("open_files", int64, level, vorn_unit::none, "files open on the whole machine",
                           "\tOS open files = {}\n")
        .at(4),
    vorn_f<&R::uptime_sec>("uptime_sec", int64, level, vorn_unit::seconds, "time since the machine started",
                           "\tOS uptime = {}\n")
        .named("uptime")
        .at(6),
    vorn_f<&R::vorn_uptime_sec>("vorn_uptime_sec", int64, level, vorn_unit::seconds, "time since the agent started",
                                "\tOS vorn uptime = {}\n")
        .named("agent_uptime")
        .at(7),
};

// record_size and ok_offset let the shared code walk the record and find its ok flag without
// knowing its type.
constexpr vorn_field_table os_fields{.kind = "os",
                                     .report = "os",
                                     .element = vorn_element::top,
                                     .object = nullptr,
                                     .failed = vorn_failed::as_is,
                                     .report_sample = true,
                                     .dump_sample = true,
                                     .dump_header = "MyCustom {report} report {id}({ok}) :\n",
                                     .record_size = sizeof(R),
                                     .ok_offset = offsetof(R, ok),
                                     .fields = os_rows,
                                     .list = nullptr};
}  // namespace

int32_t os_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(os_fields, cnt, b); }
int32_t os_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(os_fields, cnt); }

// The slots are init, reinit, update, delta, tobson, dump and free; os leaves reinit and delta
// empty.
const vorn_counter_ops os_ops = {os_init, nullptr, os_update, nullptr, os_tobson, os_dump, os_free};

static constexpr vorn_kind os_kind{.name = "os",
                                   .key = nullptr,
                                   .key_is_prefix = false,
                                   .group = vorn_group::core,
                                   .text_from = 0,
    .text_prefix = nullptr,
                                   .ops = &os_ops,
                                   .fields = &os_fields,
                                   .form = nullptr,
                                   .core_slot = VORN_CORE_OS};
VORN_REGISTER_KIND(os_kind);
