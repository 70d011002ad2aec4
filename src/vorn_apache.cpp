#include "vorn_apache.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bson.h"
#include "vorn_fields.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_http.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_rate.h"
#include "vorn_text.h"
#include "vorn_registry.h"

using apache_data = vorn_mycustom_data_apache;

// ---------------------------------------------------------------------------
// Configuration and status page

void apache_parse_conf(const char *conf, char (&id)[256], apache_data &d) {
  std::string text(conf ? conf : "");
  bool at = false, empty_pass = false;
  char before = '\0';
  for (char &c : text) {
    if (c == '@') {
      at = true;
      if (before == ':') empty_pass = true;
    }
    before = c;
    if (c == ':' || c == '@') c = ' ';
  }
  std::string_view rest(text);
  vorn_copy(id, vorn_next_word(rest));
  d.user[0] = d.pass[0] = '\0';
  if (at) {
    vorn_copy(d.user, vorn_next_word(rest));
    if (!empty_pass) vorn_copy(d.pass, vorn_next_word(rest));
  }
  vorn_copy(d.host, vorn_next_word(rest));
  std::string port(vorn_next_word(rest));
  d.port = (uint32_t)strtol(port.c_str(), nullptr, 10);
}

namespace {

// The number after a label, as "%llu" reads it: blanks skipped, then digits.
uint64_t figure_after(std::string_view line, size_t label) {
  line.remove_prefix(label);
  while (!line.empty() && vorn_is_blank(line.front())) line.remove_prefix(1);
  return vorn_to_u64(line);
}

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

int apache_parse_res(std::string_view raw, apache_data &d) {
  if (raw.find_first_not_of('\n') == std::string_view::npos) return 0;
  d.totalAccesses = d.busyWorkers = d.idleWorkers = 0;
  d.scWaiting = d.scReading = d.scKeepalive = d.scIdlecleanup = 0;
  d.scDns = d.scFinishing = d.scClosing = d.scLogging = 0;
  vorn_for_lines(raw, [&](std::string_view line) {
    if (line.starts_with("Total Accesses:")) {
      d.totalAccesses = figure_after(line, 15);
    } else if (line.starts_with("BusyWorkers:")) {
      d.busyWorkers = figure_after(line, 12);
    } else if (line.starts_with("IdleWorkers:")) {
      d.idleWorkers = figure_after(line, 12);
    } else if (line.starts_with("Scoreboard:")) {
      line.remove_prefix(11);
      count_scoreboard(vorn_next_word(line), d);
    }
    return true;
  });
  return 1;
}

std::string apache_request(const apache_data &d, bool slashed) {
  std::string r = slashed ? "GET /server-status/?auto HTTP/1.0\r\n" : "GET /server-status?auto HTTP/1.0\r\n";
  r += "User-Agent: vorn-client 0.6.17\r\nAuthorization: Basic ";
  r += d.auth64;
  r += "\r\n\r\n";
  return r;
}

// ---------------------------------------------------------------------------
// The counter

int32_t apache_init(vorn_mycustom_counter *cnt) {
  if (!vorn_alloc_records<apache_data>(cnt, true)) return vorn_free_records(cnt), 0;
  vorn_copy(cnt->report, "Apache");
  auto *d = static_cast<apache_data *>(cnt->data);
  apache_parse_conf(cnt->cfg_string, cnt->id, *d);
  d->auth64[0] = '\0';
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
  d->ok = 0;
  vorn_probe_conn conn;
  vorn_probe_status s = conn.connect_tcp(d->host, (int)d->port);
  if (s != vorn_probe_status::ok) {
    if (config.debug)
      printf("apache: could not bind socket or connect whatever: (%s)%d\nAPACHE ERRRR :\n", vorn_probe_strerror(s),
             (int)s);
    return 0;
  }
  static std::string raw;
  vorn_http_response resp;
  s = vorn_http_exchange(conn, apache_request(*d, config.apacheSlashed != 0), raw, resp);
  conn.close();
  if (s != vorn_probe_status::ok) {
    if (config.debug) printf("APACHE ERRRR : %s\n", vorn_probe_strerror(s));
    return 0;
  }
  if (config.debug && (resp.status < 200 || resp.status > 299))
    printf("apache %s: HTTP status %d, figures are 0\n", cnt->id, resp.status);
  // The header lines are read as the page's lines too: a page without the
  // figures (401, 404) still parses, with every figure 0.
  std::string text(resp.head);
  text += resp.body;
  if (!apache_parse_res(text, *d)) {
    if (config.debug) printf("APACHE ERRRR : empty response\n");
    return 0;
  }
  d->ok = 1;
  return 1;
}

int32_t apache_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_delta_step<apache_data>(cnt, iteration,
                                      [&](const apache_data &cur, const apache_data &prev, apache_data &d) {
                                        d.totalAccesses = vorn_rate(cur.totalAccesses, prev.totalAccesses, interval);
                                      });
}

int32_t apache_tobson(vorn_mycustom_counter *cnt, bson *b) {
  const auto *d = static_cast<const apache_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  vorn_bson_open_service(b, cnt);
  vorn_bson_append_long(b, "bW", (int64_t)d->busyWorkers);
  vorn_bson_append_long(b, "iW", (int64_t)d->idleWorkers);
  vorn_bson_append_long(b, "tA", (int64_t)d->totalAccesses);
  vorn_bson_append_long(b, "sc_W", (int64_t)d->scWaiting);
  vorn_bson_append_long(b, "sc_R", (int64_t)d->scReading);
  vorn_bson_append_long(b, "sc_K", (int64_t)d->scKeepalive);
  vorn_bson_append_long(b, "sc_I", (int64_t)d->scIdlecleanup);
  vorn_bson_append_long(b, "sc_D", (int64_t)d->scDns);
  vorn_bson_append_long(b, "sc_F", (int64_t)d->scFinishing);
  vorn_bson_append_long(b, "sc_C", (int64_t)d->scClosing);
  vorn_bson_append_long(b, "sc_L", (int64_t)d->scLogging);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t apache_dump(vorn_mycustom_counter *cnt) {
  const auto *d = static_cast<const apache_data *>(cnt->data_delta);
  if (!d) return 1;
  auto line = [](const char *fmt, uint64_t v) { printf(fmt, (unsigned long long)v); };
  printf("MyCustom %s report %s(%d) :\n", cnt->report, cnt->id, d->ok);
  line("\tBusyWorkers = %llu\n", d->busyWorkers);
  line("\tIdleWorkers = %llu\n", d->idleWorkers);
  line("\tTotal Accesses = %llu\n", d->totalAccesses);
  printf("\tScoreboard main\n");
  line("\t\tWaiting for Connection = %llu\n", d->scWaiting);
  line("\t\tReading Request = %llu\n", d->scReading);
  line("\t\tKeepalive (read) = %llu\n", d->scKeepalive);
  printf("\tScoreboard other\n");
  line("\t\tIdle cleanup of worker = %llu\n", d->scIdlecleanup);
  line("\t\tDNS Lookup = %llu\n", d->scDns);
  line("\t\tGracefully finishing = %llu\n", d->scFinishing);
  line("\t\tClosing connection = %llu\n", d->scClosing);
  line("\t\tLogging = %llu\n", d->scLogging);
  return 1;
}

int32_t apache_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops apache_ops = {apache_init, nullptr,     apache_update, apache_delta,
                                     apache_tobson, apache_dump, apache_free};

static constexpr vorn_kind apache_kind{.name = "apache",
    .key = "apache",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 8,
    .text_prefix = nullptr,
    .ops = &apache_ops,
    .fields = nullptr,
    .form = "apache <id> [<user>:<password>@]<host>:<port>"};
VORN_REGISTER_KIND(apache_kind);
