/*
 * Samples a Sphinx search daemon over the MySQL protocol through the MySQL client library.
 * sphinx_init splits the configuration text into the id and the record. Each sphinx_update copies
 * the record into a job, and the helper op runs that job through sphinx_poll, which connects
 * afresh, reads SHOW STATUS into the figures and sets ok. sphinx_delta turns the figures into
 * per-minute rates through the field table and works out the fractional query wall time itself.
 */
#include "vorn_sphinx.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "vorn_complain.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_helper.h"
#include "vorn_mysql.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using sphinx_data = vorn_mycustom_data_sphinx;
// The record is copied whole into a job and passed along as bytes, so it can hold no pointers or
// owning members.
static_assert(std::is_trivially_copyable_v<sphinx_data>, "a poll's record crosses processes as it is");

void sphinx_parse_conf(std::string_view conf, char (&id)[256], sphinx_data &d) {
  vorn_db_conf c = vorn_db_conf_split(conf);
  vorn_copy(id, c.id);
  vorn_copy(d.user, c.user);
  vorn_copy(d.pass, c.pass);
  vorn_copy(d.host, c.host);
  // The last piece is a string_view, so it is copied into a string to give vorn_sql_i64 terminated
  // text; the result is cast to 32 bits.
  d.port = (uint32_t)vorn_sql_i64(std::string(c.last).c_str());
}

bool sphinx_parse_status_row(const vorn_sql_row &row, sphinx_data &d) {
  const char *value = row.at(1);
  // A row with a null value marks the whole sample incomplete. A row with no name, or with a name
  // not listed below, is ignored.
  if (!value) return false;
  const char *name = row.at(0);
  if (!name) return true;
  std::string_view n(name);
  uint64_t v = vorn_sql_u64(value);
  if (n == "connections") d.C = v;
  else if (n == "command_search") d.C_S = v;
  else if (n == "command_update") d.C_U = v;
  else if (n == "queries") d.Q = v;
  else if (n == "query_wall") {
    // Parsed with strtod so the fraction is kept: "12.75" gives 12.75, while text with no leading
    // number leaves end at value and stores 0.0.
    char *end = nullptr;
    double w = strtod(value, &end);
    d.Q_W = end == value ? 0.0 : w;
  }
  return true;
}

bool sphinx_check(const char *text, std::string &why) {
  // Only the user:password@host:port form is accepted, with no socket path and no container host.
  return vorn_db_check(text, {.socket = false, .container = false}, why);
}

int32_t sphinx_init(vorn_mycustom_counter *cnt) {
  if (!vorn_alloc_records<sphinx_data>(cnt, true)) return 0;
  vorn_copy(cnt->report, "Sphinx");
  // cfg_string starts at character 8 of the line, so "sphinx_main u:p@db1:9306" arrives as "main
  // u:p@db1:9306".
  sphinx_parse_conf(cnt->cfg_string, cnt->id, *static_cast<sphinx_data *>(cnt->data));
  return 1;
}

// Each poll opens its own connection and nothing is held between polls, so there is nothing to
// reset.
int32_t sphinx_reinit(vorn_mycustom_counter *) { return 1; }

namespace {

// A poll as the MySQL client library's helper runs it.
struct sphinx_job {
  sphinx_data d;
  vorn_mysql_timeouts timeouts;
};

// Every client-library call of an update, in the helper, on a connection of
// its own: the daemon counts connections, and the probe's own has always
// been one of them, so the connection is not kept.
bool sphinx_poll(void *job, vorn_helper_call &call) {
  sphinx_job &j = *static_cast<sphinx_job *>(job);
  sphinx_data &d = j.d;
  std::string &why = call.why;
  // Cleared first, so every early return below leaves the sample marked failed.
  d.ok = 0;
  if (!vorn_mysql_library(why)) return false;
  vorn_mysql_conn conn;
  auto error = [&] { return vorn_probe_first_line(conn.error(), d.pass); };
  if (!conn.connect(d.host, d.user, d.pass, d.port, nullptr, j.timeouts, call.wait_ms))
    return vorn_sql_fail(why, "Failed to connect to sphinx(%s:***@%s:%d): Error: %s", d.user, d.host, (int)d.port,
                         error().c_str());
  // complete is and-ed once per row, so a single null value fails the whole sample even though the
  // other rows were stored.
  bool complete = true;
  // No status is no sample, not an unchanged one.
  if (!conn.query("SHOW STATUS;", [&](const vorn_sql_row &r) { complete &= sphinx_parse_status_row(r, d); }))
    return vorn_sql_fail(why, "SHOW STATUS failed: %s", error().c_str());
  if (!complete) return vorn_sql_fail(why, "SHOW STATUS gave a counter without a value");
  d.ok = 1;
  return true;
}

constexpr vorn_helper_op sphinx_op{"sphinx", vorn_library::mysql, sizeof(sphinx_job), sphinx_poll, nullptr};
VORN_REGISTER_HELPER_OP(sphinx_op);

}  // namespace

int32_t sphinx_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<sphinx_data *>(cnt->data);
  if (!d) return 0;
  // Zero-initialised, then given the current record, which carries the connection settings, and
  // the configured MySQL timeouts.
  sphinx_job job{};
  job.d = *d;
  job.timeouts = vorn_mysql_timeouts_configured();
  return vorn_helper_update(cnt, sphinx_op, job);
}

namespace {
using R = sphinx_data;
using enum vorn_btype;
using enum vorn_measure;

constexpr vorn_field sphinx_rows[] = {
    vorn_f<&R::C>("C", int64, per_minute, vorn_unit::none, "connections the daemon accepted (connections)",
                  "\tconnections = {}\n")
        .named("connections"),
    vorn_f<&R::C_S>("C_S", int64, per_minute, vorn_unit::none, "search commands (command_search)",
                    "\tcommands_search = {}\n")
        .named("search_commands"),
    vorn_f<&R::C_U>("C_U", int64, per_minute, vorn_unit::none, "update commands (command_update)",
                    "\tcommands_update = {}\n")
        .named("update_commands"),
    vorn_f<&R::Q>("Q", int64, per_minute, vorn_unit::none, "queries (queries)", "\tqueries = {}\n").named("queries"),
    vorn_f<&R::Q_W>("Q_W", dbl, per_minute, vorn_unit::seconds,
                    "wall time spent in queries (query_wall), with its fraction; 0 when it went down",
                    "\tquery_wall = {}\n")
        .named("query_wall_time"),
};

constexpr vorn_field_table sphinx_fields = vorn_service_table<R>("sphinx", "Sphinx", sphinx_rows);
}  // namespace

// The plain delta, and query_wall by hand: seconds with a fraction, whose
// growth per minute keeps its fraction (the plain delta's rates are whole
// numbers); 0 when it went down or is not a number.
int32_t sphinx_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  vorn_records<sphinx_data> r = vorn_records_of<sphinx_data>(cnt);
  // No records yet means there is nothing to compute, and that is not treated as an error.
  if (!r) return 1;
  // Taken from the raw samples before the plain rates run over the records.
  double grown = r.cur->Q_W - r.prev->Q_W;
  vorn_fields_rates(sphinx_fields, cnt, interval, iteration);
  // For example, Q_W going from 100.5 to 103.5 over a 120000 ms span gives 3.0 × 60 / 120 = 1.5
  // seconds per minute; a drop gives 0.
  if (r.delta->ok) r.delta->Q_W = grown > 0 ? grown * 60.0 / ((double)vorn_span_ms(cnt, interval) / 1000.0) : 0.0;
  return 1;
}

int32_t sphinx_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(sphinx_fields, cnt, b); }
int32_t sphinx_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(sphinx_fields, cnt); }
int32_t sphinx_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops sphinx_ops = {sphinx_init,   sphinx_reinit, sphinx_update, sphinx_delta,
                                     sphinx_tobson, sphinx_dump,   sphinx_free};

// With text_from 8, the text skips "sphinx_". Reading any sphinx line sets config.mysql_on, the
// flag the MySQL probe uses.
static constexpr vorn_kind sphinx_kind{.name = "sphinx",
    .key = "sphinx",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 8,
    .text_prefix = nullptr,
    .ops = &sphinx_ops,
    .fields = &sphinx_fields,
    .form = "sphinx_<id> <user>:<password>@<host>:<port>",
    .check = sphinx_check,
    .flag = &config.mysql_on};
VORN_REGISTER_KIND(sphinx_kind);
