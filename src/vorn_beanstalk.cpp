/*
 * Polls one beanstalkd server per counter with a single "stats" command over TCP and reports its
 * job and connection figures. beanstalk_init1 splits the configuration line into address and port.
 * beanstalk_update connects, sends the command and checks that the reply starts with "OK ", then
 * beanstalk_parse_stats fills the record through the stat_rows table of keys and members. The
 * field table then gives rates, BSON and the dump. ok is cleared at the start of each poll and set
 * only after a good reply.
 */
#include "vorn_beanstalk.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "vorn_complain.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using beanstalk_data = vorn_mycustom_data_beanstalk;

// ---------------------------------------------------------------------------
// Parsing

void beanstalk_parse_conf(const char *conf, char *id, char *ip, int *port) {
  vorn_copy_n(id, 256, conf);
  vorn_probe_address a = vorn_probe_split_address(conf);
  vorn_copy_n(ip, 256, a.host);
  *port = (int)strtol(std::string(a.port).c_str(), nullptr, 10);
}

bool beanstalk_check(const char *text, std::string &why) {
  // Checks stop at the first failure, which writes why.
  if (!vorn_probe_check_not_url(text, why)) return false;
  vorn_probe_address a = vorn_probe_split_address(text);
  if (a.host.starts_with("[")) {
    why = "a beanstalk line has no [container] form";
    return false;
  }
  return vorn_probe_check_host(a.host, why) && vorn_probe_check_port(a.port, why);
}

namespace {

// Maps a stats key, colon included, to the record member it fills.
struct stat_row {
  std::string_view key;
  uint64_t beanstalk_data::*field;
};
// Keys carry their colon because a line's first word is taken whole: "cmd-put: 42" gives the key
// "cmd-put:" and the value 42.
constexpr stat_row stat_rows[] = {
    {"uptime:", &beanstalk_data::uptime}, {"current-connections:", &beanstalk_data::connections},
    {"cmd-put:", &beanstalk_data::put},   {"cmd-delete:", &beanstalk_data::cdelete},
    {"job-timeouts:", &beanstalk_data::timeout}, {"total-jobs:", &beanstalk_data::jobs},
};

}  // namespace

// Each line's first word is looked up in stat_rows. Lines with other keys, the "OK" header and the
// "---" line match none and are passed over, and a member whose key is absent keeps its old value.
void beanstalk_parse_stats(std::string_view text, beanstalk_data &d) {
  vorn_for_lines(text, [&](std::string_view line) {
    std::string_view key = vorn_next_word(line);
    for (const stat_row &r : stat_rows)
      if (key == r.key) {
        d.*r.field = vorn_to_u64(vorn_next_word(line));
        // The keys are distinct, so the search stops at the first match.
        break;
      }
    return true;
  });
}

// ---------------------------------------------------------------------------
// Operations

int32_t beanstalk_init1(vorn_mycustom_counter *c) {
  if (!vorn_alloc_records<beanstalk_data>(c, true)) return 0;
  vorn_copy(c->report, "Beanstalk");
  auto *d = static_cast<beanstalk_data *>(c->data);
  // id and ip each receive at most 256 bytes, matching the record's fields.
  beanstalk_parse_conf(c->cfg_string, c->id, d->ip, &d->port);
  printf("Beanstalk %s init with ip = %s  port = %d \n", c->id, d->ip, d->port);
  return 1;
}

int32_t beanstalk_update(vorn_mycustom_counter *c) {
  auto *d = static_cast<beanstalk_data *>(c->data);
  if (!d) return 0;
  // Cleared first, so every failing return leaves ok at 0.
  d->ok = 0;
  vorn_probe_conn conn;
  vorn_probe_status s = conn.connect_tcp(d->ip, d->port);
  if (s != vorn_probe_status::ok) return vorn_counter_failed(c, "connect: %s", vorn_probe_strerror(s));
  // Static, so one buffer serves every beanstalk counter and every poll.
  static std::string reply;
  vorn_frame_counted frame;
  // The last argument caps the reply at 64 KiB.
  s = conn.request("stats\r\n", reply, frame, 64u << 10);  // a stats reply is about 1 KiB
  conn.close();
  if (s != vorn_probe_status::ok) return vorn_counter_failed(c, "stats: %s", vorn_probe_strerror(s));
  // A reply other than "OK <bytes>", such as an error line, fails with its first line as the
  // reason.
  if (!reply.starts_with("OK ")) return vorn_counter_failed(c, "stats refused: %s", vorn_probe_first_line(reply, {}).c_str());
  beanstalk_parse_stats(reply, *d);
  vorn_probe_shrink(reply);
  d->ok = 1;
  return vorn_counter_worked(c);
}

namespace {
using R = beanstalk_data;
using enum vorn_btype;
using enum vorn_measure;

// The .at numbers set the dump's order rather than the array's. put, cdelete and jobs share one
// line, then comes connections, then uptime and timeout on one line, which is why only some
// formats end in a newline. put, cdelete and timeout are per_minute, so delta turns their running
// totals into rates; ok has no dump format.
constexpr vorn_field beanstalk_rows[] = {
    vorn_f<&R::ok>("ok", int64, state, vorn_unit::none, "1: the poll worked"),
    vorn_f<&R::put>("put", int64, per_minute, vorn_unit::none, "jobs put into the queues (cmd-put)",
                    "  put/delete/jobs: {} ")
        .named("jobs_put")
        .at(1),
    vorn_f<&R::cdelete>("cdelete", int64, per_minute, vorn_unit::none, "delete commands (cmd-delete)", "{} ")
        .named("deletes")
        .at(2),
    vorn_f<&R::uptime>("uptime", int64, level, vorn_unit::seconds, "time since the server started",
                       "  uptime/timeout: {} ")
        .at(5),
    vorn_f<&R::timeout>("timeout", int64, per_minute, vorn_unit::none,
                        "jobs whose time to run ran out before they were done (job-timeouts)", "{}\n")
        .named("job_timeouts")
        .at(6),
    vorn_f<&R::connections>("connections", int64, level, vorn_unit::none, "connections open (current-connections)",
                            "  connections: {}\n")
        .at(4),
    vorn_f<&R::jobs>(nullptr, int64, level, vorn_unit::none, "jobs created since the server started (total-jobs)",
                     "{}\n")
        .at(3),
};

// The last argument is the heading printed before the rows, with report and id filled in.
constexpr vorn_field_table beanstalk_fields =
    vorn_by_id_table<R>("beanstalk", "Beanstalk", beanstalk_rows, "MyCustom {report} report {id} :\n");
}  // namespace

// The shared table code computes the per-minute rates from successive samples.
int32_t beanstalk_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(beanstalk_fields, c, interval, iteration);
}
int32_t beanstalk_tobson(vorn_mycustom_counter *c, bson *b) { return vorn_fields_tobson(beanstalk_fields, c, b); }
int32_t beanstalk_dump(vorn_mycustom_counter *c) { return vorn_fields_dump(beanstalk_fields, c); }

int32_t beanstalk_free(vorn_mycustom_counter *c) { return vorn_free_records(c); }

// The slots are filled by position; the second stays null.
const vorn_counter_ops beanstalk_ops = {beanstalk_init1, nullptr,         beanstalk_update, beanstalk_delta,
                                        beanstalk_tobson, beanstalk_dump, beanstalk_free};

// Registers the operations, the fields and beanstalk_check under "beanstalk", an exact key, in the
// beanstalk group.
static constexpr vorn_kind beanstalk_kind{.name = "beanstalk",
    .key = "beanstalk",
    .key_is_prefix = false,
    .group = vorn_group::beanstalk,
    .text_from = 0,
    .text_prefix = nullptr,
    .ops = &beanstalk_ops,
    .fields = &beanstalk_fields,
    .form = "beanstalk <ip>:<port>",
    .check = beanstalk_check};
VORN_REGISTER_KIND(beanstalk_kind);
