/*
 * Probes an nginx basic status page and fills a counter's record with the connection counts as
 * read and the requests total, which becomes a per-second rate. nginx_init parses the
 * configuration text into the record and precomputes the Basic authorization value. Each
 * nginx_update resolves the host or container, connects, sends the request built by nginx_request
 * and parses the answer with nginx_parse_res. The record's ok is cleared at the start of every
 * update and set only after a page with an "Active connections:" line was parsed. One field table
 * drives the rates, the BSON output and the dumps.
 */
#include "vorn_nginx.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorn_complain.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_http.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using nginx_data = vorn_mycustom_data_nginx;

// ---------------------------------------------------------------------------
// Configuration and status page

namespace {

// The words of "<id> [<user>:<password>@]<host>:<port>/<path> [<server>]"
// (blanks may stand for ':', '@' and '/'; "<user>:@" is an empty password),
// with every ':', '@' and '/' of text made a blank; views into text.
struct conf_words {
  std::string_view id, user, pass, host, port, uri, server;
};
// Rewrites text in place and returns views into it, so the text must outlive the result. After the
// id, user and password, the remaining words are taken in order as host, port, path and server.
conf_words words_of(std::string &text) {
  vorn_line_words l = vorn_line_words_of(text, "/");
  conf_words w{l.id, l.user, l.pass, {}, {}, {}, {}};
  w.host = vorn_next_word(l.rest);
  w.port = vorn_next_word(l.rest);
  w.uri = vorn_next_word(l.rest);
  w.server = vorn_next_word(l.rest);
  return w;
}

}  // namespace

void nginx_parse_conf(const char *conf, char (&id)[256], nginx_data &d) {
  // A local copy is needed because words_of blanks out separators and its views must stay valid
  // until every field is copied. A null conf parses as empty text.
  std::string text(conf ? conf : "");
  conf_words w = words_of(text);
  vorn_copy(id, w.id);
  vorn_copy(d.user, w.user);
  vorn_copy(d.pass, w.pass);
  vorn_copy(d.host, w.host);
  // strtol needs a terminated string, which a view is not, and a non-numeric port gives 0.
  d.port = (uint32_t)strtol(std::string(w.port).c_str(), nullptr, 10);
  vorn_copy(d.request_uri, w.uri);
  vorn_copy(d.server, w.server);
  // A host that names a container sets in_docker to 1 and fills the container name. Otherwise the
  // name is emptied so that no earlier text remains.
  d.in_docker = vorn_probe_container(w.host, d.docker_container_name, sizeof d.docker_container_name) ? 1 : 0;
  if (!d.in_docker) d.docker_container_name[0] = '\0';
}

// Checks run in order and the first one to fail explains itself in why. The text after the id must
// not be a URL, the next word's credentials must pass, and then the host, the port and a non-empty
// status path are checked.
bool nginx_check(const char *text, std::string &why) {
  std::string_view rest(text);
  vorn_next_word(rest);  // the id
  if (!vorn_probe_check_not_url(rest, why) || !vorn_probe_check_credentials(vorn_next_word(rest), false, why))
    return false;
  // The text is split again on a copy, because words_of rewrites what it reads.
  std::string conf(text);
  conf_words w = words_of(conf);
  if (!vorn_probe_check_host(w.host, why) || !vorn_probe_check_port(w.port, why)) return false;
  if (w.uri.empty()) why = "no status path after the port";
  return !w.uri.empty();
}

namespace {

// Reads the numbers of a line as "%llu" would, one after each label.
uint64_t number_at(std::string_view &line) {
  while (!line.empty() && vorn_is_blank(line.front())) line.remove_prefix(1);
  // Only the leading digits are removed, so the next call starts at the following blank. With no
  // digits nothing is consumed.
  size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') digits++;
  uint64_t v = vorn_to_u64(line);
  line.remove_prefix(digits);
  return v;
}

// Consumes label (blanks before it skipped); false when it is not there.
bool label(std::string_view &line, std::string_view text) {
  while (!line.empty() && vorn_is_blank(line.front())) line.remove_prefix(1);
  if (!line.starts_with(text)) return false;
  line.remove_prefix(text.size());
  return true;
}

}  // namespace

int nginx_parse_res(std::string_view raw, nginx_data &d) {
  // Empty text, or text of line feeds only, returns 0 before anything is reset, so the previous
  // figures stay in place.
  if (raw.find_first_not_of('\n') == std::string_view::npos) return 0;
  // After this reset, any figure whose line is missing reads 0.
  d.all = 0;
  d.active = d.reading = d.writing = d.keepalive = 0;
  int found = 0;
  // The totals heading sets this flag, because its numbers sit on the line after it.
  bool totals_next = false;
  vorn_for_lines(raw, [&](std::string_view line) {
    if (line.empty()) return true;  // runs of line feeds are one separator
    if (line.starts_with("Active connections:")) {
      // 19 is the length of "Active connections:".
      line.remove_prefix(19);
      d.active = number_at(line);
      found = 1;
    } else if (line.starts_with("server accepts handled requests")) {
      totals_next = true;
    } else if (totals_next) {
      // " <accepts> <handled> <requests>": only the requests are kept.
      number_at(line);
      number_at(line);
      d.all = (double)number_at(line);
      totals_next = false;
    } else if (line.starts_with("Reading:")) {
      line.remove_prefix(8);
      d.reading = number_at(line);
      // Waiting is read only after Writing was found on the same line.
      if (label(line, "Writing:")) {
        d.writing = number_at(line);
        if (label(line, "Waiting:")) d.keepalive = number_at(line);
      }
      totals_next = false;
    } else {
      totals_next = false;
    }
    return true;
  });
  // found depends only on the Active connections line, so a page without totals still counts as
  // parsed, with all at 0.
  return found;
}

std::string nginx_request(const nginx_data &d, const char *host_header) {
  // Two blanks before the version, no blank after "Host:": the real server
  // takes both.
  std::string r = "GET /";
  // request_uri holds the path without its leading slash, since words_of turned '/' into a blank.
  // A path "nginx_status" gives "GET /nginx_status  HTTP/1.1".
  r += d.request_uri;
  r += "  HTTP/1.1\r\nHost:";
  r += host_header;
  r += "\r\nUser-Agent: vorn-client 0.6.17\r\nAuthorization: Basic ";
  r += d.auth64;
  r += "\r\n\r\n";
  return r;
}

// ---------------------------------------------------------------------------
// The counter

int32_t nginx_init(vorn_mycustom_counter *cnt) {
  // When allocation fails, whatever was set up is freed and init returns 0.
  if (!vorn_alloc_records<nginx_data>(cnt, true)) return vorn_free_records(cnt), 0;
  vorn_copy(cnt->report, "Nginx");
  auto *d = static_cast<nginx_data *>(cnt->data);
  nginx_parse_conf(cnt->cfg_string, cnt->id, *d);
  d->auth64[0] = '\0';
  // Authorization needs both a user and a non-empty password, so "user:@" leaves auth64 empty.
  if (d->user[0] && d->pass[0]) vorn_copy(d->auth64, vorn_http_basic(d->user, d->pass));
  // The encoding gives the password back: never printed.
  printf("Nginx %s init with %s %s %s %d %s %s\n", cnt->id, d->user, "***", d->host, (int)d->port, d->request_uri,
         d->auth64[0] ? "***" : "");
  return 1;
}

int32_t nginx_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<nginx_data *>(cnt->data);
  if (!d) return 0;
  // ok is cleared first so that every failing return below leaves the sample invalid.
  d->ok = 0;
  const char *ip = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!ip) return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  vorn_probe_conn conn;
  vorn_probe_status s = conn.connect_tcp(ip, (int)d->port);
  if (s != vorn_probe_status::ok) return vorn_counter_failed(cnt, "connect: %s", vorn_probe_strerror(s));
  // This is kept between calls so the response buffer is reused.
  static std::string raw;
  vorn_http_response resp;
  // nginx answers an empty Host with 400: without a server word the address
  // stands in.
  // The status page is four short lines.
  s = vorn_http_exchange(conn, nginx_request(*d, d->server[0] ? d->server : ip), raw, resp, 16u << 10);
  // The connection is closed before the outcome is checked, so it is released on every path after
  // a successful connect.
  conn.close();
  if (s != vorn_probe_status::ok) return vorn_counter_failed(cnt, "status page: %s", vorn_probe_strerror(s));
  std::string why;
  if (!vorn_http_status_ok(resp, why)) return vorn_counter_failed(cnt, "%s", why.c_str());
  // An HTTP answer that passed the status check but lacks the Active connections line is treated
  // as the wrong page.
  if (!nginx_parse_res(resp.body, *d))
    return vorn_counter_failed(cnt, "not a status page: no \"Active connections:\" line");
  d->ok = 1;
  return vorn_counter_worked(cnt);
}

namespace {
using R = nginx_data;
using enum vorn_btype;
using enum vorn_measure;

// all is a double marked per_second_exact, so the delta turns the running requests total into
// requests per second. The connection counts are levels.
constexpr vorn_field nginx_rows[] = {
    vorn_f<&R::all>("rps", dbl, per_second_exact, vorn_unit::none, "requests served (the page's requests total)",
                    "\tAll = {}\n")
        .named("requests"),
    vorn_f<&R::active>("active", int64, level, vorn_unit::none,
                       "client connections open, idle ones included (Active connections)", "\tActive = {}\n")
        .named("connections"),
    vorn_f<&R::reading>("reading", int64, level, vorn_unit::none, "connections whose request is being read (Reading)",
                        "\tReading = {}\n")
        .named("connections_reading"),
    vorn_f<&R::writing>("writing", int64, level, vorn_unit::none, "connections being answered (Writing)",
                        "\tWriting = {}\n")
        .named("connections_writing"),
    vorn_f<&R::keepalive>("keepalive", int64, level, vorn_unit::none,
                          "idle keep-alive connections waiting for a request (Waiting)", "\tKeepalive = {}\n")
        .named("connections_waiting"),
};

constexpr vorn_field_table nginx_fields = vorn_service_table<R>("nginx", "Nginx", nginx_rows);
}  // namespace

// Rates and validity come from the field table alone.
int32_t nginx_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(nginx_fields, cnt, interval, iteration);
}
int32_t nginx_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(nginx_fields, cnt, b); }
int32_t nginx_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(nginx_fields, cnt); }

int32_t nginx_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops nginx_ops = {nginx_init, nullptr, nginx_update, nginx_delta, nginx_tobson, nginx_dump, nginx_free};

// form shows the accepted configuration line, and nginx_check applies the same word rules as
// nginx_parse_conf.
static constexpr vorn_kind nginx_kind{.name = "nginx",
    .key = "nginx",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 7,
    .text_prefix = nullptr,
    .ops = &nginx_ops,
    .fields = &nginx_fields,
    .form = "nginx <id> [<user>:<password>@]<host>:<port>/<status path> [<Host header>]",
    .check = nginx_check};
VORN_REGISTER_KIND(nginx_kind);
