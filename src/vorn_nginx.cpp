#include "vorn_nginx.h"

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
#include "vorn_complain.h"

using nginx_data = vorn_mycustom_data_nginx;

// ---------------------------------------------------------------------------
// Configuration and status page

void nginx_parse_conf(const char *conf, char (&id)[256], nginx_data &d) {
  std::string text(conf ? conf : "");
  bool at = false, empty_pass = false;
  char before = '\0';
  for (char &c : text) {
    if (c == '@') at = true;
    if ((c == '@' || c == '/') && before == ':') empty_pass = true;
    before = c;
    if (c == ':' || c == '@' || c == '/') c = ' ';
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
  vorn_copy(d.request_uri, vorn_next_word(rest));
  vorn_copy(d.server, vorn_next_word(rest));
  std::string_view host(d.host);
  d.in_docker = 0;
  if (host.size() > 1 && host[0] == '[' && host[1] != ']') {
    host.remove_prefix(1);
    vorn_copy(d.docker_container_name, host.substr(0, host.find(']')));
    d.in_docker = 1;
  }
}

namespace {

// Reads the numbers of a line as "%llu" would, one after each label.
uint64_t number_at(std::string_view &line) {
  while (!line.empty() && vorn_is_blank(line.front())) line.remove_prefix(1);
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
  if (raw.find_first_not_of('\n') == std::string_view::npos) return 0;
  d.all = 0;
  d.active = d.reading = d.writing = d.keepalive = 0;
  int found = 0;
  bool totals_next = false;
  vorn_for_lines(raw, [&](std::string_view line) {
    if (line.empty()) return true;  // runs of line feeds are one separator
    if (line.starts_with("Active connections:")) {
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
  return found;
}

std::string nginx_request(const nginx_data &d, const char *host_header) {
  // Two blanks before the version, no blank after "Host:": the real server
  // takes both.
  std::string r = "GET /";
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
  if (!vorn_alloc_records<nginx_data>(cnt, true)) return vorn_free_records(cnt), 0;
  vorn_copy(cnt->report, "Nginx");
  auto *d = static_cast<nginx_data *>(cnt->data);
  nginx_parse_conf(cnt->cfg_string, cnt->id, *d);
  d->auth64[0] = '\0';
  if (d->user[0] && d->pass[0]) vorn_copy(d->auth64, vorn_http_basic(d->user, d->pass));
  // The encoding gives the password back: never printed.
  printf("Nginx %s init with %s %s %s %d %s %s\n", cnt->id, d->user, "***", d->host, (int)d->port, d->request_uri,
         d->auth64[0] ? "***" : "");
  return 1;
}

int32_t nginx_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<nginx_data *>(cnt->data);
  if (!d) return 0;
  d->ok = 0;
  const char *ip = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!ip) {
    return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  }
  vorn_probe_conn conn;
  vorn_probe_status s = conn.connect_tcp(ip, (int)d->port);
  if (s != vorn_probe_status::ok) {
    if (config.debug)
      printf("nginx: could not bind socket or connect whatever: (%s)%d\nNGINX ERRRR :\n", vorn_probe_strerror(s),
             (int)s);
    return 0;
  }
  static std::string raw;
  vorn_http_response resp;
  // nginx answers an empty Host with 400: without a server word the address
  // stands in.
  s = vorn_http_exchange(conn, nginx_request(*d, d->server[0] ? d->server : ip), raw, resp);
  conn.close();
  if (s != vorn_probe_status::ok) {
    if (config.debug) printf("NGINX ERRRR : %s\n", vorn_probe_strerror(s));
    return 0;
  }
  if (!nginx_parse_res(resp.body, *d)) {
    if (config.debug) printf("NGINX ERRRR : HTTP status %d, no \"Active connections:\" line\n", resp.status);
    return 0;
  }
  d->ok = 1;
  return 1;
}

int32_t nginx_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_delta_step<nginx_data>(cnt, iteration, [&](const nginx_data &cur, const nginx_data &prev, nginx_data &d) {
    d.all = vorn_rate_exact((uint64_t)cur.all, (uint64_t)prev.all, interval);
  });
}

int32_t nginx_tobson(vorn_mycustom_counter *cnt, bson *b) {
  const auto *d = static_cast<const nginx_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  vorn_bson_open_service(b, cnt);
  vorn_bson_append_double(b, "rps", d->all);
  vorn_bson_append_long(b, "active", (int64_t)d->active);
  vorn_bson_append_long(b, "reading", (int64_t)d->reading);
  vorn_bson_append_long(b, "writing", (int64_t)d->writing);
  vorn_bson_append_long(b, "keepalive", (int64_t)d->keepalive);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t nginx_dump(vorn_mycustom_counter *cnt) {
  const auto *d = static_cast<const nginx_data *>(cnt->data_delta);
  if (!d) return 1;
  printf("MyCustom %s report %s(%d) :\n", cnt->report, cnt->id, d->ok);
  printf("\tAll = %f\n", d->all);
  printf("\tActive = %llu\n", (unsigned long long)d->active);
  printf("\tReading = %llu\n", (unsigned long long)d->reading);
  printf("\tWriting = %llu\n", (unsigned long long)d->writing);
  printf("\tKeepalive = %llu\n", (unsigned long long)d->keepalive);
  return 1;
}

int32_t nginx_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops nginx_ops = {nginx_init, nullptr, nginx_update, nginx_delta, nginx_tobson, nginx_dump, nginx_free};

static constexpr vorn_kind nginx_kind{.name = "nginx",
    .key = "nginx",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 7,
    .text_prefix = nullptr,
    .ops = &nginx_ops,
    .fields = nullptr,
    .form = "nginx <id> [<user>:<password>@]<host>:<port>/<status path> [<Host header>]"};
VORN_REGISTER_KIND(nginx_kind);
