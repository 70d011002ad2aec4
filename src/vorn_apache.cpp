/*
 * Configures, polls and reports one Apache server per counter. apache_init reads the configuration
 * line into the counter's record and builds the Basic credentials. apache_update connects over
 * TCP, sends a GET for the "?auto" status page and parses its body into the record. The field
 * table then turns that record into rates, BSON and the text dump, and apache_check vets a
 * configuration line before it is used. The record's ok flag is cleared at the start of each poll
 * and set only when the page parsed; the kind at the end registers all of this under the "apache"
 * key.
 */
#include "vorn_apache.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorn_complain.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_http.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using apache_data = vorn_mycustom_data_apache;

// ---------------------------------------------------------------------------
// Configuration and status page

namespace {

// The words of "<id> [<user>:<password>@]<host>:<port>" (blanks may stand for
// ':' and '@'; "<user>:@" is an empty password), with every ':' and '@' of
// text made a blank; views into text.
struct conf_words {
  std::string_view id, user, pass, host, port;
};
// The views point into text, which vorn_line_words_of rewrites, so they hold only while text lives
// unchanged. Host and port are the next two words after the credentials.
conf_words words_of(std::string &text) {
  vorn_line_words l = vorn_line_words_of(text);
  conf_words w{l.id, l.user, l.pass, {}, {}};
  w.host = vorn_next_word(l.rest);
  w.port = vorn_next_word(l.rest);
  return w;
}

}  // namespace

// Every word is copied out before the local text dies. An absent conf reads as empty, which leaves
// the fields empty and the port 0.
void apache_parse_conf(const char *conf, char (&id)[256], apache_data &d) {
  std::string text(conf ? conf : "");
  conf_words w = words_of(text);
  vorn_copy(id, w.id);
  vorn_copy(d.user, w.user);
  vorn_copy(d.pass, w.pass);
  vorn_copy(d.host, w.host);
  // strtol needs a terminated string, hence the copy. A port that is not a number gives 0, and
  // "8080x" gives 8080.
  d.port = (uint32_t)strtol(std::string(w.port).c_str(), nullptr, 10);
}

// The raw words are checked first (no URL, credentials well formed), then the split host and port.
// The first failing check writes why and stops the rest.
bool apache_check(const char *text, std::string &why) {
  std::string_view rest(text);
  vorn_next_word(rest);  // the id
  if (!vorn_probe_check_not_url(rest, why) || !vorn_probe_check_credentials(vorn_next_word(rest), false, why))
    return false;
  // words_of rewrites its text, so it gets a copy of the const input.
  std::string conf(text);
  conf_words w = words_of(conf);
  if (w.host.starts_with("[")) {
    why = "an apache line has no [container] form";
    return false;
  }
  return vorn_probe_check_host(w.host, why) && vorn_probe_check_port(w.port, why);
}

namespace {

// The number after a label, as "%llu" reads it: blanks skipped, then digits.
uint64_t figure_after(std::string_view line, size_t label) {
  // label is the label's length with its colon, e.g. 15 for "Total Accesses:", so "Total Accesses:
  // 1234" yields 1234.
  line.remove_prefix(label);
  while (!line.empty() && vorn_is_blank(line.front())) line.remove_prefix(1);
  return vorn_to_u64(line);
}

// Adds one to a state's count for each of its letters; '_', '.' and any other character are passed
// over. For example, "_WWK.R" gives Waiting 2, Keepalive 1 and Reading 1.
void count_scoreboard(std::string_view word, apache_data &d) {
  for (char c : word) {
    switch (c) {
      case 'W': d.scWaiting++; break;
      case 'R': d.scReading++; break;
      case 'K': d.scKeepalive++; break;
      case 'I': d.scIdlecleanup++; break;
      case 'D': d.scDns++; break;
      case 'G': d.scFinishing++; break;
      case 'C': d.scClosing++; break;
      case 'L': d.scLogging++; break;
      default: break;
    }
  }
}

}  // namespace

int apache_parse_res(std::string_view page, apache_data &d) {
  // Every figure is zeroed first, so a line the page lacks reads 0 and the scoreboard counts start
  // fresh instead of adding to the last poll's.
  d.totalAccesses = d.busyWorkers = d.idleWorkers = 0;
  d.scWaiting = d.scReading = d.scKeepalive = d.scIdlecleanup = 0;
  d.scDns = d.scFinishing = d.scClosing = d.scLogging = 0;
  int found = 0;
  vorn_for_lines(page, [&](std::string_view line) {
    // The lengths passed on are those of the prefixes matched: 15, 12, 12 and 11 characters.
    if (line.starts_with("Total Accesses:")) {
      d.totalAccesses = figure_after(line, 15);
    } else if (line.starts_with("BusyWorkers:")) {
      d.busyWorkers = figure_after(line, 12);
      // Only this line marks the body as a status page; the other lines are optional.
      found = 1;
    } else if (line.starts_with("IdleWorkers:")) {
      d.idleWorkers = figure_after(line, 12);
    } else if (line.starts_with("Scoreboard:")) {
      line.remove_prefix(11);
      // Only the first word after the label is counted, the scoreboard being one unbroken string.
      count_scoreboard(vorn_next_word(line), d);
    }
    return true;
  });
  return found;
}

std::string apache_request(const apache_data &d, bool slashed) {
  // The two paths differ only in the slash before "?auto", chosen by the config's apacheSlashed
  // flag. HTTP/1.0 lets the server end the connection after its one reply.
  std::string r = slashed ? "GET /server-status/?auto HTTP/1.0\r\n" : "GET /server-status?auto HTTP/1.0\r\n";
  r += "User-Agent: vorn-client 0.6.17\r\nAuthorization: Basic ";
  // auth64 holds the base64 credentials set at init, or is empty when no user and password were
  // given.
  r += d.auth64;
  r += "\r\n\r\n";
  return r;
}

// ---------------------------------------------------------------------------
// The counter

int32_t apache_init(vorn_mycustom_counter *cnt) {
  // On a failed allocation the records are freed at once and 0 is returned.
  if (!vorn_alloc_records<apache_data>(cnt, true)) return vorn_free_records(cnt), 0;
  vorn_copy(cnt->report, "Apache");
  auto *d = static_cast<apache_data *>(cnt->data);
  apache_parse_conf(cnt->cfg_string, cnt->id, *d);
  d->auth64[0] = '\0';
  // Credentials are encoded only when both user and password are non-empty, so a "user:@" line
  // sends none.
  if (d->user[0] && d->pass[0])
    vorn_copy(d->auth64, vorn_http_basic(d->user, d->pass));
  // The encoding gives the password back: never printed.
  printf("Apache %s init with %s %s %s %d %s\n", cnt->id, d->user, "***", d->host, (int)d->port,
         d->auth64[0] ? "***" : "");
  return 1;
}

int32_t apache_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<apache_data *>(cnt->data);
  if (!d) return 0;
  // Cleared first, so every failing return below leaves ok at 0.
  d->ok = 0;
  vorn_probe_conn conn;
  vorn_probe_status s = conn.connect_tcp(d->host, (int)d->port);
  if (s != vorn_probe_status::ok) return vorn_counter_failed(cnt, "connect: %s", vorn_probe_strerror(s));
  // Static, so one buffer serves every Apache counter and every poll, keeping its memory between
  // calls.
  static std::string raw;
  vorn_http_response resp;
  // A few KiB, with a scoreboard of one character per worker slot.
  s = vorn_http_exchange(conn, apache_request(*d, config.apacheSlashed != 0), raw, resp, 256u << 10);
  // Closed as soon as the exchange ends, before any parsing, so no failing path below leaves the
  // connection open.
  conn.close();
  if (s != vorn_probe_status::ok) return vorn_counter_failed(cnt, "status page: %s", vorn_probe_strerror(s));
  std::string why;
  // A 401 or 404 page holds no figures.
  if (!vorn_http_status_ok(resp, why)) return vorn_counter_failed(cnt, "%s", why.c_str());
  // A page that passed the status check but has no "BusyWorkers:" line fails here rather than
  // reporting all zeros.
  if (!apache_parse_res(resp.body, *d)) return vorn_counter_failed(cnt, "not a status page: no \"BusyWorkers:\" line");
  d->ok = 1;
  return vorn_counter_worked(cnt);
}

namespace {
using R = apache_data;
using enum vorn_btype;
using enum vorn_measure;

// The rows are in the order the dump prints them, with the two headings grouping the scoreboard
// counts. Each row names the record member, a short key, how the value is measured, a description
// and the dump line. totalAccesses is the one per_second row, so delta turns its running total
// into requests per second.
constexpr vorn_field apache_rows[] = {
    vorn_f<&R::busyWorkers>("bW", int64, level, vorn_unit::none, "workers serving a request (BusyWorkers)",
                            "\tBusyWorkers = {}\n")
        .named("busy_workers"),
    vorn_f<&R::idleWorkers>("iW", int64, level, vorn_unit::none, "workers waiting for a request (IdleWorkers)",
                            "\tIdleWorkers = {}\n")
        .named("idle_workers"),
    vorn_f<&R::totalAccesses>("tA", int64, per_second, vorn_unit::none, "requests served (Total Accesses)",
                              "\tTotal Accesses = {}\n")
        .named("accesses"),
    vorn_heading("\tScoreboard main\n"),
    // The dump's labels are its old ones: 'W' is a worker sending its
    // reply; one waiting for a connection shows '_', which is not counted.
    vorn_f<&R::scWaiting>("sc_W", int64, level, vorn_unit::none, "workers sending a reply (scoreboard 'W')",
                          "\t\tWaiting for Connection = {}\n")
        .named("workers_sending_reply"),
    vorn_f<&R::scReading>("sc_R", int64, level, vorn_unit::none, "workers reading a request (scoreboard 'R')",
                          "\t\tReading Request = {}\n")
        .named("workers_reading_request"),
    vorn_f<&R::scKeepalive>("sc_K", int64, level, vorn_unit::none,
                            "workers holding a keep-alive connection, waiting for its next request (scoreboard 'K')",
                            "\t\tKeepalive (read) = {}\n")
        .named("workers_keepalive"),
    vorn_heading("\tScoreboard other\n"),
    vorn_f<&R::scIdlecleanup>("sc_I", int64, level, vorn_unit::none, "workers in idle cleanup (scoreboard 'I')",
                              "\t\tIdle cleanup of worker = {}\n")
        .named("workers_idle_cleanup"),
    vorn_f<&R::scDns>("sc_D", int64, level, vorn_unit::none, "workers looking up a client's name (scoreboard 'D')",
                      "\t\tDNS Lookup = {}\n")
        .named("workers_dns_lookup"),
    vorn_f<&R::scFinishing>("sc_F", int64, level, vorn_unit::none, "workers finishing gracefully (scoreboard 'G')",
                            "\t\tGracefully finishing = {}\n")
        .named("workers_finishing"),
    vorn_f<&R::scClosing>("sc_C", int64, level, vorn_unit::none, "workers closing a connection (scoreboard 'C')",
                          "\t\tClosing connection = {}\n")
        .named("workers_closing"),
    vorn_f<&R::scLogging>("sc_L", int64, level, vorn_unit::none, "workers writing to a log (scoreboard 'L')",
                          "\t\tLogging = {}\n")
        .named("workers_logging"),
};

constexpr vorn_field_table apache_fields = vorn_service_table<R>("apache", "Apache", apache_rows);
}  // namespace

// The shared table code computes each row's rate or level; interval and iteration are passed
// straight through.
int32_t apache_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(apache_fields, cnt, interval, iteration);
}
int32_t apache_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(apache_fields, cnt, b); }
int32_t apache_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(apache_fields, cnt); }

int32_t apache_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

// The slots are filled by position; the second is left null.
const vorn_counter_ops apache_ops = {apache_init, nullptr,     apache_update, apache_delta,
                                     apache_tobson, apache_dump, apache_free};

// Ties the operations, the field table and apache_check to the "apache" key. key_is_prefix is set
// here, unlike for beanstalk.
static constexpr vorn_kind apache_kind{.name = "apache",
    .key = "apache",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 8,
    .text_prefix = nullptr,
    .ops = &apache_ops,
    .fields = &apache_fields,
    .form = "apache <id> [<user>:<password>@]<ip>:<port>",
    .check = apache_check};
VORN_REGISTER_KIND(apache_kind);
