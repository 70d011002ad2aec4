/*
 * Reads /proc/net/sockstat into the socket counter's record. socket_update reads the file,
 * socket_parse_sockstat picks the TCP and UDP lines, and numbers_after_labels stores the number
 * after each label. The field table describes the record for the report and the dump. The kind
 * registers as the built-in counter of the socket core slot, with no configuration key and no
 * reinit or delta operation.
 */
#include "vorn_socket.h"

#include <cstdio>
#include <string>

#include "vorn_fields.h"
#include "vorn_registry.h"
#include "vorn_counter_data.h"
#include "vorn_parse.h"
#include "vorn_readfile.h"
#include "vorn_text.h"

using socket_data = vorn_mycustom_data_socket;

// The numbers after the labels of a sockstat line, in order; a number
// missing from the line leaves its field alone.
static void numbers_after_labels(std::string_view line, uint32_t *const *fields, int n) {
  vorn_next_word(line);  // "TCP:" / "UDP:"
  for (int i = 0; i < n; i++) {
    // Labels are skipped unread, so numbers are taken by position: "TCP: inuse 5 orphan 0 tw 2
    // alloc 7 mem 1" gives 5, 0 and 2 for the three fields in the order passed.
    vorn_next_word(line);  // label
    bool ok;
    uint64_t v = vorn_to_u64(vorn_next_word(line), &ok);
    // The first word that is not a number stops the line: fields before it keep the new values,
    // and the rest keep their old ones.
    if (!ok) return;
    *fields[i] = (uint32_t)v;
  }
}

void socket_parse_sockstat(std::string_view text, socket_data &s) {
  vorn_for_lines(text, [&](std::string_view line) {
    // The prefixes include the colon, so a line such as "UDPLITE:" is not taken as UDP; any other
    // line is ignored.
    if (line.starts_with("TCP:")) {
      uint32_t *const f[] = {&s.tcp_inuse, &s.tcp_orphan, &s.tcp_tw};
      numbers_after_labels(line, f, 3);
    } else if (line.starts_with("UDP:")) {
      uint32_t *const f[] = {&s.udp_inuse};
      numbers_after_labels(line, f, 1);
    }
    return true;
  });
}

int32_t socket_init(vorn_mycustom_counter *cnt) {
  // Returns 1 whatever the allocation gave; socket_update then returns 0 for as long as cnt->data
  // is null.
  vorn_alloc_records<socket_data>(cnt, false);
  vorn_copy(cnt->report, "socket");
  return 1;
}

int32_t socket_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<socket_data *>(cnt->data);
  if (!d) return 0;
  // Static, so the same buffer is reused across updates instead of being allocated each time.
  static std::string text;
  if (!vorn_read_file("/proc/net/sockstat", text)) {
    // The figures of the last good read stay in the record; only ok marks this sample as failed.
    d->ok = 0;
    return 0;
  }
  // Parsing goes into the existing record, so a value missing from this read keeps the one before
  // it.
  socket_parse_sockstat(text, *d);
  d->ok = 1;
  return 1;
}

int32_t socket_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

namespace {
using R = socket_data;
using enum vorn_btype;
using enum vorn_measure;
// Rows sit between vorn_open and vorn_close, and each names a record member, its type, measure,
// unit, description and dump line.
constexpr vorn_field socket_rows[] = {
    vorn_open("socket"),
    vorn_f<&R::ok>("ok", int64, state, vorn_unit::none, "1: /proc/net/sockstat was read"),
    vorn_f<&R::tcp_inuse>("tcp_inuse", int32, level, vorn_unit::none, "TCP sockets in use", "\ttcp_inuse = {}\n")
        .named("tcp_in_use"),
    vorn_f<&R::tcp_tw>("tcp_tw", int32, level, vorn_unit::none, "TCP sockets in TIME-WAIT", "\ttcp_tw = {}\n")
        .named("tcp_time_wait"),
    vorn_f<&R::tcp_orphan>("tcp_orphan", int32, level, vorn_unit::none, "TCP sockets no process holds",
                           "\ttcp_orphan = {}\n"),
    vorn_f<&R::udp_inuse>("udp_inuse", int32, level, vorn_unit::none, "UDP sockets in use", "\tudp_inuse = {}\n")
        .named("udp_in_use"),
    vorn_close(),
};
constexpr vorn_field_table socket_fields{.kind = "socket",
                                   .report = "socket",
                                   .element = vorn_element::top,
                                   .object = nullptr,
                                   .failed = vorn_failed::zeros,
                                   .report_sample = true,
                                   .dump_sample = true,
                                   .dump_header = "MyCustom {report} report {id}({ok}) :\n",
                                   .record_size = sizeof(R),
                                   .ok_offset = offsetof(R, ok),
                                   .fields = socket_rows,
                                   .list = nullptr};
}  // namespace

int32_t socket_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(socket_fields, cnt, b); }
int32_t socket_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(socket_fields, cnt); }

const vorn_counter_ops socket_ops = {socket_init, nullptr,      socket_update, nullptr,
                                     socket_tobson, socket_dump, socket_free};

// With a null key, vorn_kind_for_key skips this kind, and it is found only through its core slot
// by vorn_core_kind.
static constexpr vorn_kind socket_kind{.name = "socket",
                                    .key = nullptr,
                                    .key_is_prefix = false,
                                    .group = vorn_group::core,
                                    .text_from = 0,
    .text_prefix = nullptr,
                                    .ops = &socket_ops,
                                    .fields = &socket_fields,
                                    .form = nullptr,
                                    .core_slot = VORN_CORE_SOCKET};
VORN_REGISTER_KIND(socket_kind);
