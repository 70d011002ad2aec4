/*
 * Probes a PHP-FPM pool by sending a FastCGI request for its status page and turning the reply
 * into counter figures. fpm_init parses the configuration into the counter's record, and it must
 * run before fpm_update, which reads that record. fpm_update opens a UNIX socket or a TCP
 * connection, sends the bytes fcgi_build_request builds, and lets fcgi_frame decide where the
 * reply ends. fcgi_frame feeds fcgi_response_reader, which runs the byte-level record state
 * machine (header, then content, then padding) and collects STDOUT. The CGI Status header is
 * checked, the status lines are parsed into the record, and the fpm_rows table drives the rate,
 * BSON and dump operations.
 */
#include "vorn_fpm.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorn_complain.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_fields.h"
#include "vorn_http.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_registry.h"
#include "vorn_text.h"

using fpm_data = vorn_mycustom_data_fpm;

// ---------------------------------------------------------------------------
// Configuration and status page

namespace {

// The words of "<id> <host>:<port> <status path>" or "<id> <word>:<socket
// path> <status path>" (blanks may stand for ':' and '@'), with every ':'
// and '@' of text made a blank; views into text.
struct conf_words {
  // Views into the string given to words_of, so they are only valid while it lives unchanged; any
  // word the text lacks is empty.
  std::string_view id, host, port_or_socket, status_path;
};
conf_words words_of(std::string &text) {
  for (char &c : text)
    if (c == '@' || c == ':') c = ' ';
  std::string_view rest(text);
  conf_words w;
  w.id = vorn_next_word(rest);
  w.host = vorn_next_word(rest);
  w.port_or_socket = vorn_next_word(rest);
  w.status_path = vorn_next_word(rest);
  return w;
}

// Any word that is_valid_int rejects, including an empty one, is treated as a socket path by the
// callers.
bool is_port(std::string_view word) { return is_valid_int(std::string(word).c_str()) != 0; }

}  // namespace

// A null conf is read as empty text, which leaves every field empty. Only one of port and socket
// is set, and fpm_update chooses UNIX or TCP by whether socket is empty.
void fpm_parse_conf(const char *conf, char (&id)[256], fpm_data &d) {
  std::string text(conf ? conf : "");
  conf_words w = words_of(text);
  vorn_copy(id, w.id);
  vorn_copy(d.host, w.host);
  vorn_copy(d.status_path, w.status_path);
  if (is_port(w.port_or_socket)) {
    d.port = (uint32_t)strtol(std::string(w.port_or_socket).c_str(), nullptr, 10);
    d.socket[0] = '\0';
  } else {
    d.port = 0;
    vorn_copy(d.socket, w.port_or_socket);
  }
  // When no container is found for the host, the name is emptied, so a stale name from an earlier
  // parse cannot be printed or used.
  d.in_docker = vorn_probe_container(w.host, d.docker_container_name, sizeof d.docker_container_name) ? 1 : 0;
  if (!d.in_docker) d.docker_container_name[0] = '\0';
}

// The checks run in order: no URL after the id, then a port or socket word, then host and port or
// socket path validity, then a status path starting with '/'. why holds the first failure.
bool fpm_check(const char *text, std::string &why) {
  std::string_view rest(text);
  vorn_next_word(rest);  // the id
  if (!vorn_probe_check_not_url(rest, why)) return false;
  // words_of overwrites ':' and '@' in its argument, so it works on a copy and text stays
  // untouched.
  std::string conf(text);
  conf_words w = words_of(conf);
  if (w.port_or_socket.empty()) {
    why = "no port nor socket path after the address";
    return false;
  }
  // The word before a socket path is not used.
  if (is_port(w.port_or_socket) ? !vorn_probe_check_host(w.host, why) || !vorn_probe_check_port(w.port_or_socket, why)
                                : !vorn_probe_check_unix_path(w.port_or_socket, why))
    return false;
  if (!w.status_path.starts_with("/")) {
    why = w.status_path.empty() ? "no status path" : "the status path does not start with '/'";
    return false;
  }
  return true;
}

namespace {

// The number after a status line's label, as "%llu" reads it: blanks
// skipped, then digits; 0 when there are none.
uint64_t figure_after(std::string_view line, size_t label) {
  // label is the label's length. Example: "accepted conn:   12" with label 14 yields 12.
  line.remove_prefix(label);
  while (!line.empty() && vorn_is_blank(line.front())) line.remove_prefix(1);
  return vorn_to_u64(line);
}

}  // namespace

// Every figure is reset first, so a line missing from this page reads 0 rather than keeping the
// last sample's value. The result is 1 only if an "accepted conn:" line was seen, and if it
// repeats, the last one wins.
int fpm_parse_res(std::string_view raw, fpm_data &d) {
  d.accepted = 0;
  d.active = d.idle = d.total = d.lqueue = d.max_children = 0;
  struct label {
    std::string_view text;
    // A pointer to member lets one loop fill whichever field a label names.
    uint64_t fpm_data::*field;
  };
  static constexpr label labels[] = {
      {"active processes:", &fpm_data::active},   {"idle processes:", &fpm_data::idle},
      {"total processes:", &fpm_data::total},     {"listen queue len:", &fpm_data::lqueue},
      {"max children reached:", &fpm_data::max_children},
  };
  int found = 0;
  vorn_for_lines(raw, [&](std::string_view line) {
    if (line.starts_with("accepted conn:")) {
      // 14 is the length of "accepted conn:".
      d.accepted = (double)figure_after(line, 14);
      found = 1;
      return true;
    }
    for (const label &l : labels) {
      if (line.starts_with(l.text)) {
        d.*l.field = figure_after(line, l.text.size());
        break;
      }
    }
    return true;
  });
  return found;
}

// Only the header block is scanned: the first empty line or the first Status header ends the scan.
// status_line points into reply, so reply must outlive the result.
vorn_http_response fpm_cgi_status(std::string_view reply) {
  vorn_http_response r;
  r.status = 200;
  vorn_for_lines(reply, [&](std::string_view line) {
    // Stripping the CR lets CRLF lines compare, and lets the blank line that ends the headers be
    // seen as empty.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return false;  // the end of the headers
    // A line must be longer than "Status:" itself, so a bare "Status:" leaves the status at 200.
    if (line.size() > 7 && strncasecmp(line.data(), "Status:", 7) == 0) {
      std::string_view code = line.substr(7);
      while (!code.empty() && vorn_is_blank(code.front())) code.remove_prefix(1);
      r.status = (int)vorn_to_u64(code);
      r.status_line = line;
      return false;
    }
    return true;
  });
  return r;
}

// ---------------------------------------------------------------------------
// FastCGI request

fcgi_header create_header(uint8_t type, uint16_t request_id) {
  // Zero-initialised, so the content length, padding and reserved bytes stay 0 unless the caller
  // sets them. The id goes high byte first, so id 1 gives hi 0 and lo 1.
  fcgi_header h{};
  h.version = FCGI_VERSION_1;
  h.type = type;
  h.request_id_hi = (uint8_t)(request_id >> 8);
  h.request_id_lo = (uint8_t)(request_id & 0xff);
  return h;
}

fcgi_begin_request create_begin_request(uint16_t request_id) {
  fcgi_begin_request r{};
  r.header = create_header(FCGI_BEGIN_REQUEST, request_id);
  // The body is small enough that its size fits in the low length byte, so the high byte stays 0.
  r.header.content_len_lo = sizeof r.body;
  r.body.role_hi = (uint8_t)(FCGI_RESPONDER >> 8);
  r.body.role_lo = (uint8_t)(FCGI_RESPONDER & 0xff);
  r.body.flags = 0;
  return r;
}

namespace {

// Lengths use one byte up to 127 and four bytes otherwise. Example: 200 gives 0x80 0x00 0x00 0xC8.
void put_length(std::string &out, size_t n) {
  if (n <= 127) {
    out += (char)n;
    return;
  }
  out += (char)(0x80 | ((n >> 24) & 0x7f));
  out += (char)((n >> 16) & 0xff);
  out += (char)((n >> 8) & 0xff);
  out += (char)(n & 0xff);
}

// Appends the struct's bytes as they lie in memory, so its members must be laid out as the wire
// header's bytes in order.
void put_header(std::string &out, const fcgi_header &h) { out.append(reinterpret_cast<const char *>(&h), sizeof h); }

}  // namespace

// Example: name REQUEST_METHOD (14 bytes) with value GET (3 bytes) appends 1+1+14+3 = 19 bytes.
size_t serialize_name_value(std::string &out, const fcgi_name_value &nv) {
  size_t before = out.size();
  size_t name = strlen(nv.name), value = strlen(nv.value);
  put_length(out, name);
  put_length(out, value);
  out.append(nv.name, name);
  out.append(nv.value, value);
  return out.size() - before;
}

std::string fcgi_build_request(std::string_view status_path) {
  constexpr uint16_t id = 1;
  std::string path(status_path);
  // The SCRIPT_NAME and REQUEST_URI entries point into path, which must stay alive until content
  // is built.
  const fcgi_name_value params[] = {
      {"SCRIPT_FILENAME", "/vorn_asking_for_status"},
      {"SCRIPT_NAME", path.c_str()},
      {"REQUEST_URI", path.c_str()},
      {"REQUEST_METHOD", "GET"},
  };
  std::string content;
  for (const fcgi_name_value &nv : params) serialize_name_value(content, nv);

  std::string out;
  // 32 covers the 16-byte BEGIN_REQUEST record and the two 8-byte PARAMS headers.
  out.reserve(32 + content.size());
  fcgi_begin_request begin = create_begin_request(id);
  out.append(reinterpret_cast<const char *>(&begin), sizeof begin);
  fcgi_header h = create_header(FCGI_PARAMS, id);
  h.content_len_hi = (uint8_t)(content.size() >> 8);
  h.content_len_lo = (uint8_t)(content.size() & 0xff);
  put_header(out, h);
  out += content;
  // The empty PARAMS record has content length 0 and closes the parameter stream. No STDIN record
  // follows.
  put_header(out, create_header(FCGI_PARAMS, id));
  return out;
}

// ---------------------------------------------------------------------------
// FastCGI record parser

int fcgi_process_header(uint8_t ch, fcgi_record &rec) {
  // The state names the next header byte. The enum's header states must be consecutive and in wire
  // order for the increment to step through them; past reserved, a byte is ignored.
  switch (rec.state) {
    case fcgi_state_version: rec.header.version = ch; break;
    case fcgi_state_type: rec.header.type = ch; break;
    case fcgi_state_request_id_hi: rec.header.request_id_hi = ch; break;
    case fcgi_state_request_id_lo: rec.header.request_id_lo = ch; break;
    case fcgi_state_content_len_hi: rec.header.content_len_hi = ch; break;
    case fcgi_state_content_len_lo: rec.header.content_len_lo = ch; break;
    case fcgi_state_padding_len: rec.header.padding_len = ch; break;
    case fcgi_state_reserved: rec.header.reserved = ch; break;
    default: return 1;
  }
  rec.state = (fcgi_state)(rec.state + 1);
  return 1;
}

// offset counts content and padding together. Example: length 5 and padding 3 arriving as 6 bytes
// then 2: the first call takes 5 content bytes and 1 padding byte, reaches offset 6 of 8 and
// returns 1; the second reaches 8 and returns 2.
int fcgi_process_content(const char *&beg, const char *end, fcgi_record &rec) {
  if (rec.state == fcgi_state_content_begin) {
    rec.length = fcgi_content_length(rec.header);
    rec.offset = 0;
    rec.content.clear();
    rec.state = fcgi_state_content_proc;
  }
  size_t avail = (size_t)(end - beg);
  uint32_t whole = rec.length + rec.header.padding_len;
  if (rec.state == fcgi_state_content_proc) {
    size_t want = rec.length - rec.offset;
    size_t take = want < avail ? want : avail;
    rec.content.append(beg, take);
    beg += take;
    avail -= take;
    rec.offset += (uint32_t)take;
    if (rec.offset < rec.length) return 1;
    rec.state = fcgi_state_padding;
  }
  if (rec.state == fcgi_state_padding) {
    size_t want = whole - rec.offset;
    size_t take = want < avail ? want : avail;
    beg += take;
    rec.offset += (uint32_t)take;
    if (rec.offset < whole) return 1;
    rec.state = fcgi_state_done;
  }
  return rec.state == fcgi_state_done ? 2 : 1;
}

int fcgi_process_record(const char *&beg, const char *end, fcgi_record &rec) {
  // This relies on every header state ordering below the content states.
  while (rec.state <= fcgi_state_reserved) {
    if (beg == end) return 1;
    fcgi_process_header((uint8_t)*beg++, rec);
  }
  // A record without content or padding is complete with its header.
  return fcgi_process_content(beg, end, rec);
}

// The bad and ended states stick, so later calls return at once, and bytes after END_REQUEST are
// not read. rec_ is reset after each complete record, so the next one starts at the version byte.
fcgi_response_reader::result fcgi_response_reader::feed(std::string_view bytes) {
  if (bad_) return result::bad;
  if (ended_) return result::ended;
  const char *beg = bytes.data(), *end = bytes.data() + bytes.size();
  while (beg != end) {
    if (fcgi_process_record(beg, end, rec_) != 2) {
      // A wrong version is rejected as soon as the first byte of a partial record is read, without
      // waiting for the rest.
      if (rec_.state > fcgi_state_version && rec_.header.version != FCGI_VERSION_1) {
        bad_ = true;
        return result::bad;
      }
      break;
    }
    if (rec_.header.version != FCGI_VERSION_1) {
      bad_ = true;
      return result::bad;
    }
    records_++;
    uint8_t type = rec_.header.type;
    if (type == FCGI_STDOUT) {
      has_stdout_ = true;
      stdout_ += rec_.content;
    }
    rec_ = fcgi_record{};
    if (type == FCGI_END_REQUEST) {
      ended_ = true;
      // end_ counts from the first byte ever fed. Example: with 100 bytes fed earlier and
      // END_REQUEST ending 16 bytes into this piece, end_ is 116.
      end_ = fed_ + (size_t)(beg - bytes.data());
      fed_ += bytes.size();
      return result::ended;
    }
  }
  fed_ += bytes.size();
  return result::more;
}

// r is everything received so far, and only the part past fed is new to the reader. The result is
// the reply's length once it is complete, -1 when it is not FastCGI or was cut short, and 0 while
// more may come.
long fcgi_frame::operator()(std::string_view r, bool eof) {
  fcgi_response_reader::result got = reader.feed(r.substr(fed));
  fed = r.size();
  if (got == fcgi_response_reader::result::ended) return (long)reader.end_offset();
  if (got == fcgi_response_reader::result::bad) return -1;
  if (!eof) return 0;
  // The application closed: a reply of whole records, or one cut short.
  return reader.at_boundary() && reader.records() > 0 ? (long)r.size() : -1;
}

// ---------------------------------------------------------------------------
// The counter

int32_t fpm_init(vorn_mycustom_counter *cnt) {
  // On allocation failure, whatever was allocated is freed and 0 is returned through the comma
  // expression.
  if (!vorn_alloc_records<fpm_data>(cnt, true)) return vorn_free_records(cnt), 0;
  vorn_copy(cnt->report, "FPM");
  auto *d = static_cast<fpm_data *>(cnt->data);
  fpm_parse_conf(cnt->cfg_string, cnt->id, *d);
  printf("FPM %s init with host: %s port: %d  status: %s socket: %s\n", cnt->id, d->host, (int)d->port,
         d->status_path, d->socket);
  return 1;
}

int32_t fpm_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<fpm_data *>(cnt->data);
  if (!d) return 0;
  // ok is cleared first, so every failure return leaves it 0.
  d->ok = 0;
  vorn_probe_conn conn;
  vorn_probe_status s;
  // A socket path takes precedence, and the port is then ignored.
  if (d->socket[0]) {
    s = conn.connect_unix(d->socket);
    if (s != vorn_probe_status::ok)
      return vorn_counter_failed(cnt, "fpm socket connect failed: %s: %s", d->socket, vorn_probe_strerror(s));
  } else {
    const char *ip = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
    if (!ip) return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
    s = conn.connect_tcp(ip, (int)d->port);
    if (s != vorn_probe_status::ok)
      return vorn_counter_failed(cnt, "cannot connect to %s:%u: %s", ip, d->port, vorn_probe_strerror(s));
  }
  // One buffer serves every fpm counter and every update.
  static std::string raw;
  fcgi_frame frame;
  s = conn.request(fcgi_build_request(d->status_path), raw, frame, VORN_FPM_REPLY_CAP);
  conn.close();
  if (s != vorn_probe_status::ok) return vorn_counter_failed(cnt, "status request: %s", vorn_probe_strerror(s));
  // Only STDOUT records reach the page; other record types are dropped by the reader.
  const std::string &page = frame.reader.stdout_text();
  std::string why;
  // A wrong status path is "Status: 404 Not Found" with "File not found.".
  if (!vorn_http_status_ok(fpm_cgi_status(page), why)) return vorn_counter_failed(cnt, "%s", why.c_str());
  if (!fpm_parse_res(page, *d)) return vorn_counter_failed(cnt, "not a status page: no \"accepted conn:\" line");
  d->ok = 1;
  return vorn_counter_worked(cnt);
}

namespace {
using R = fpm_data;
using enum vorn_btype;
using enum vorn_measure;

// accepted is cumulative and becomes a per-second rate in fpm_delta. The other figures go out as
// sampled, with max_children marked as a running total.
constexpr vorn_field fpm_rows[] = {
    vorn_f<&R::accepted>("accepted", dbl, per_second_exact, vorn_unit::none,
                         "connections the pool accepted (accepted conn)", "\taccepted = {}\n")
        .named("accepted_connections"),
    vorn_f<&R::active>("active", int64, level, vorn_unit::none, "processes serving a request (active processes)",
                       "\tactive = {}\n")
        .named("active_processes"),
    vorn_f<&R::idle>("idle", int64, level, vorn_unit::none, "processes waiting for a request (idle processes)",
                     "\tidle = {}\n")
        .named("idle_processes"),
    vorn_f<&R::total>("total", int64, level, vorn_unit::none, "processes of the pool (total processes)",
                      "\ttotal = {}\n")
        .named("processes"),
    vorn_f<&R::lqueue>("lqueue", int64, level, vorn_unit::none,
                       "size of the pool's listen queue: how many connections may wait, not how many wait "
                       "(listen queue len)",
                       "\tlqueue = {}\n")
        .named("listen_queue_size"),
    vorn_f<&R::max_children>("max_children", int64, vorn_measure::total, vorn_unit::none,
                             "times the pool has reached its process limit since it started (max children reached)",
                             "\tmax_children = {}\n")
        .named("max_children_reached"),
};

constexpr vorn_field_table fpm_fields = vorn_service_table<R>("fpm", "FPM", fpm_rows);
}  // namespace

int32_t fpm_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_fields_rates(fpm_fields, cnt, interval, iteration);
}
int32_t fpm_tobson(vorn_mycustom_counter *cnt, bson *b) { return vorn_fields_tobson(fpm_fields, cnt, b); }
int32_t fpm_dump(vorn_mycustom_counter *cnt) { return vorn_fields_dump(fpm_fields, cnt); }

int32_t fpm_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

// The order follows vorn_counter_ops, and the second operation is not provided.
const vorn_counter_ops fpm_ops = {fpm_init, nullptr, fpm_update, fpm_delta, fpm_tobson, fpm_dump, fpm_free};

static constexpr vorn_kind fpm_kind{.name = "fpm",
    .key = "fpm",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 5,
    .text_prefix = nullptr,
    .ops = &fpm_ops,
    .fields = &fpm_fields,
    .form = "fpm <id> <host>:<port>|unix:<socket path> <status path>",
    .check = fpm_check};
// Registers the kind at static initialisation, so configuration lines with the fpm key reach
// fpm_check and fpm_ops.
VORN_REGISTER_KIND(fpm_kind);
