/*
 * Samples per-interface byte counters from /proc/net/dev and turns two samples into per-second
 * rates, which are reported in bits. net_update reads the file into a reused buffer. net_parse_dev
 * then rebuilds the sample's interface list and stamps each entry with the sample's ok from before
 * the update. net_compute_delta pairs current and previous entries by device name. The field table
 * and list accessors expose the delta's entries and skip any whose ok is 0, and the kind
 * registration ties the ops and fields to the name "net".
 */
#include "vorn_net.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_named_list.h"
#include "vorn_parse.h"
#include "vorn_rate.h"
#include "vorn_readfile.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using net_data = vorn_mycustom_data_net;

int excluded_interface(const char *name) {
  return in_excludelist(name, config.interface_exclude_masks, config.interface_exclude_masks_count);
}

void net_parse_dev(std::string_view text, net_data &s) {
  // This is read before anything changes. net_update sets s.ok to 1 only after this returns, so on
  // the first successful read every entry gets 0.
  int was_ok = s.ok;
  s.ndevs = 0;
  // /proc/net/dev begins with two heading lines, and this countdown skips them.
  int header = 2;
  vorn_for_lines(text, [&](std::string_view line) {
    if (header > 0) return header--, true;
    // "  eth0: 123 ..." or "eth0:123 ...": the name ends at the first colon.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view head = line.substr(0, colon);
    std::string name(vorn_next_word(head));
    std::string_view rest = line.substr(colon + 1);
    // Blank names, excluded interfaces and a repeat of a name already listed are passed over, so
    // the first occurrence of a name wins.
    if (name.empty() || excluded_interface(name.c_str()) || vorn_named_find(s.mibnet_list, s.ndevs, name)) return true;
    mibnet *e = vorn_named_add(s.mibnet_list, s.ndevs, name);
    // When no entry can be added, the line callback answers false instead of true.
    if (!e) return false;
    e->ok = was_ok;
    uint64_t f[9];
    // These are the first nine numbers after the colon: eight receive columns, then the transmit
    // bytes. For "eth0: 1000 5 0 0 0 0 0 0 2000 7 ..." rbytes is 1000 and sbytes is 2000.
    for (uint64_t &v : f) v = vorn_to_u64(vorn_next_word(rest));
    e->rbytes = f[0];
    e->sbytes = f[8];
    return true;
  });
}

// An interface that appeared since the previous sample has no partner and is left out. One that
// vanished is never visited.
void net_compute_delta(const net_data &cur, const net_data &prev, net_data &delta, uint32_t interval) {
  delta.ndevs = 0;
  for (int i = 0; i < cur.ndevs; i++) {
    const mibnet &c = cur.mibnet_list[i];
    const mibnet *p = vorn_named_find(prev.mibnet_list, prev.ndevs, c.device);
    if (!p) continue;
    mibnet *d = vorn_named_add(delta.mibnet_list, delta.ndevs, c.device);
    // Filling stops once the delta list takes no more entries.
    if (!d) break;
    d->rbytes = vorn_rate(c.rbytes, p->rbytes, interval);
    d->sbytes = vorn_rate(c.sbytes, p->sbytes, interval);
    // A rate entry is valid only when both samples marked that interface valid.
    d->ok = c.ok && p->ok;
  }
  // The delta itself is always marked valid, even when it ends up with no interfaces.
  delta.ok = 1;
}

int32_t net_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<net_data>(cnt, true);
  vorn_copy(cnt->report, "net");
  return 1;
}

int32_t net_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<net_data *>(cnt->data);
  if (!d) return 0;
  // This is kept between calls so the file buffer is reused by every update.
  static std::string text;
  if (!vorn_read_file("/proc/net/dev", text)) {
    // On a failed read the list is left as it was but the sample is marked invalid, so the next
    // successful parse stamps its entries with 0.
    d->ok = 0;
    return 0;
  }
  // Parsing before ok is set to 1 is what lets each entry carry the sample's earlier state.
  net_parse_dev(text, *d);
  d->ok = 1;
  return 1;
}

int32_t net_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_delta_step<net_data, vorn_list_record<net_data, &net_data::mibnet_list>>(cnt, iteration, [&](const net_data &cur, const net_data &prev, net_data &d) {
    net_compute_delta(cur, prev, d, interval);
  });
}

int32_t net_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

namespace {
using R = net_data;
using E = mibnet;
using enum vorn_btype;
using enum vorn_measure;

// The delta holds bytes per second; the report gives bits.
template <uint64_t E::*M>
vorn_value bits_of(const void *e) {
  // For example, 125000 bytes per second becomes 1000000 bits per second.
  return vorn_value::of_u64((static_cast<const E *>(e)->*M) * 8);
}

// rbytes and sbytes each appear twice: once converted to bits through bits_of, and once as plain
// bytes with dump format strings.
constexpr vorn_field net_rows[] = {
    vorn_f<&E::ok>("ok", int64, state, vorn_unit::none, "1: the interface was read twice", "\tok = {}\n").at(1),
    vorn_f<&E::device>("name", string, vorn_measure::text, vorn_unit::none, "the network interface", "\tdev = {}\n")
        .named("interface")
        .at(2),
    vorn_fc(bits_of<&E::rbytes>, "rbytes", int64, per_second, vorn_unit::bits, "received").named("received"),
    vorn_fc(bits_of<&E::sbytes>, "sbytes", int64, per_second, vorn_unit::bits, "transmitted").named("transmitted"),
    vorn_f<&E::rbytes>(nullptr, int64, per_second, vorn_unit::bytes, "received", "\tbytes read = {}\n").at(3),
    vorn_f<&E::sbytes>(nullptr, int64, per_second, vorn_unit::bytes, "transmitted", "\tbytes write = {}\n").at(4),
};
constexpr vorn_list net_list{
    .count = [](const void *r) { return (int)static_cast<const R *>(r)->ndevs; },
    .entry = [](const void *r, int i) -> const void * { return &static_cast<const R *>(r)->mibnet_list[i]; },
    .name = [](const void *e) { return static_cast<const E *>(e)->device; },
    .reported = [](const void *e) { return static_cast<const E *>(e)->ok != 0; },
    .dump_heading = "\tNet interfaces:\n"};
// ok_offset points at the record's own ok, which is separate from each entry's ok.
constexpr vorn_field_table net_fields{.kind = "net",
                                   .report = "net",
                                   .element = vorn_element::list,
                                   .object = "net",
                                   .failed = vorn_failed::skip,
                                   .report_sample = false,
                                   .dump_sample = false,
                                   .dump_header = "MyCustom {report} report {id}({ok}) :\n",
                                   .record_size = sizeof(R),
                                   .ok_offset = offsetof(R, ok),
                                   .fields = net_rows,
                                   .list = &net_list};
}  // namespace

int32_t net_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(net_fields, cnt, b); }
int32_t net_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(net_fields, cnt); }

const vorn_counter_ops net_ops = {net_init, nullptr, net_update, net_delta, net_tobson, net_dump, net_free};

static constexpr vorn_kind net_kind{.name = "net",
                                    .key = nullptr,
                                    .key_is_prefix = false,
                                    .group = vorn_group::core,
                                    .text_from = 0,
    .text_prefix = nullptr,
                                    .ops = &net_ops,
                                    .fields = &net_fields,
                                    .form = nullptr,
                                    .core_slot = VORN_CORE_NET};
VORN_REGISTER_KIND(net_kind);

