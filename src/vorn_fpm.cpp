#include "vorn_fpm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bson.h"
#include "vorn_fields.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_rate.h"
#include "vorn_text.h"
#include "vorn_registry.h"
#include "vorn_complain.h"

using fpm_data = vorn_mycustom_data_fpm;

// ---------------------------------------------------------------------------
// Configuration and status page

void fpm_parse_conf(const char *conf, char (&id)[256], fpm_data &d) {
  std::string text(conf ? conf : "");
  for (char &c : text)
    if (c == '@' || c == ':') c = ' ';
  std::string_view rest(text);
  vorn_copy(id, vorn_next_word(rest));
  vorn_copy(d.host, vorn_next_word(rest));
  std::string word(vorn_next_word(rest));
  vorn_copy(d.status_path, vorn_next_word(rest));
  if (is_valid_int(word.c_str())) {
    d.port = (uint32_t)strtol(word.c_str(), nullptr, 10);
    d.socket[0] = '\0';
  } else {
    d.port = 0;
    vorn_copy(d.socket, word);
  }
  std::string_view host(d.host);
  d.in_docker = 0;
  if (host.size() > 1 && host[0] == '[' && host[1] != ']') {
    host.remove_prefix(1);
    vorn_copy(d.docker_container_name, host.substr(0, host.find(']')));
    d.in_docker = 1;
  }
}

namespace {

// The number after a status line's label, as "%llu" reads it: blanks
// skipped, then digits; 0 when there are none.
uint64_t figure_after(std::string_view line, size_t label) {
  line.remove_prefix(label);
  while (!line.empty() && vorn_is_blank(line.front())) line.remove_prefix(1);
  return vorn_to_u64(line);
}

}  // namespace

int fpm_parse_res(std::string_view raw, fpm_data &d) {
  if (raw.find_first_not_of('\n') == std::string_view::npos) return 0;
  d.accepted = 0;
  d.active = d.idle = d.total = d.lqueue = d.max_children = 0;
  struct label {
    std::string_view text;
    uint64_t fpm_data::*field;
  };
  static constexpr label labels[] = {
      {"active processes:", &fpm_data::active},   {"idle processes:", &fpm_data::idle},
      {"total processes:", &fpm_data::total},     {"listen queue len:", &fpm_data::lqueue},
      {"max children reached:", &fpm_data::max_children},
  };
  vorn_for_lines(raw, [&](std::string_view line) {
    if (line.starts_with("accepted conn:")) {
      d.accepted = (double)figure_after(line, 14);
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
  return 1;
}

// ---------------------------------------------------------------------------
// FastCGI request

fcgi_header create_header(uint8_t type, uint16_t request_id) {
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
  r.header.content_len_lo = sizeof r.body;
  r.body.role_hi = (uint8_t)(FCGI_RESPONDER >> 8);
  r.body.role_lo = (uint8_t)(FCGI_RESPONDER & 0xff);
  r.body.flags = 0;
  return r;
}

namespace {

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

void put_header(std::string &out, const fcgi_header &h) { out.append(reinterpret_cast<const char *>(&h), sizeof h); }

}  // namespace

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
  const fcgi_name_value params[] = {
      {"SCRIPT_FILENAME", "/vorn_asking_for_status"},
      {"SCRIPT_NAME", path.c_str()},
      {"REQUEST_URI", path.c_str()},
      {"REQUEST_METHOD", "GET"},
  };
  std::string content;
  for (const fcgi_name_value &nv : params) serialize_name_value(content, nv);

  std::string out;
  out.reserve(32 + content.size());
  fcgi_begin_request begin = create_begin_request(id);
  out.append(reinterpret_cast<const char *>(&begin), sizeof begin);
  fcgi_header h = create_header(FCGI_PARAMS, id);
  h.content_len_hi = (uint8_t)(content.size() >> 8);
  h.content_len_lo = (uint8_t)(content.size() & 0xff);
  put_header(out, h);
  out += content;
  put_header(out, create_header(FCGI_PARAMS, id));
  return out;
}

// ---------------------------------------------------------------------------
// FastCGI record parser

int fcgi_process_header(uint8_t ch, fcgi_record &rec) {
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
  while (rec.state <= fcgi_state_reserved) {
    if (beg == end) return 1;
    fcgi_process_header((uint8_t)*beg++, rec);
  }
  // A record without content or padding is complete with its header.
  return fcgi_process_content(beg, end, rec);
}

fcgi_response_reader::result fcgi_response_reader::feed(std::string_view bytes) {
  if (bad_) return result::bad;
  if (ended_) return result::ended;
  const char *beg = bytes.data(), *end = bytes.data() + bytes.size();
  while (beg != end) {
    if (fcgi_process_record(beg, end, rec_) != 2) {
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
      end_ = fed_ + (size_t)(beg - bytes.data());
      fed_ += bytes.size();
      return result::ended;
    }
  }
  fed_ += bytes.size();
  return result::more;
}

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
  d->ok = 0;
  vorn_probe_conn conn;
  vorn_probe_status s;
  if (d->socket[0]) {
    s = conn.connect_unix(d->socket);
    if (s != vorn_probe_status::ok) {
      if (config.debug) printf("fpm socket connect failed: %s: %s\n", d->socket, vorn_probe_strerror(s));
      return 1;
    }
  } else {
    const char *ip = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
    if (!ip) return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
    s = conn.connect_tcp(ip, (int)d->port);
    if (s != vorn_probe_status::ok) {
      if (config.debug) printf("fpm: cannot connect to %s:%u: %s\n", ip, d->port, vorn_probe_strerror(s));
      return 1;
    }
  }
  static std::string raw;
  fcgi_frame frame;
  s = conn.request(fcgi_build_request(d->status_path), raw, frame, VORN_FPM_REPLY_CAP);
  conn.close();
  if (s != vorn_probe_status::ok) {
    if (config.debug) printf("fpm %s: %s\n", cnt->id, vorn_probe_strerror(s));
    return 1;
  }
  if (frame.reader.has_stdout()) fpm_parse_res(frame.reader.stdout_text(), *d);
  d->ok = 1;
  return 1;
}

int32_t fpm_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_delta_step<fpm_data>(cnt, iteration, [&](const fpm_data &cur, const fpm_data &prev, fpm_data &d) {
    d.accepted = vorn_rate_exact((uint64_t)cur.accepted, (uint64_t)prev.accepted, interval);
  });
}

int32_t fpm_tobson(vorn_mycustom_counter *cnt, bson *b) {
  const auto *d = static_cast<const fpm_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  vorn_bson_open_service(b, cnt);
  vorn_bson_append_double(b, "accepted", d->accepted);
  vorn_bson_append_long(b, "active", (int64_t)d->active);
  vorn_bson_append_long(b, "idle", (int64_t)d->idle);
  vorn_bson_append_long(b, "total", (int64_t)d->total);
  vorn_bson_append_long(b, "lqueue", (int64_t)d->lqueue);
  vorn_bson_append_long(b, "max_children", (int64_t)d->max_children);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t fpm_dump(vorn_mycustom_counter *cnt) {
  const auto *d = static_cast<const fpm_data *>(cnt->data_delta);
  if (!d) return 1;
  printf("MyCustom %s report %s(%d) :\n", cnt->report, cnt->id, d->ok);
  printf("\taccepted = %f\n", d->accepted);
  printf("\tactive = %llu\n", (unsigned long long)d->active);
  printf("\tidle = %llu\n", (unsigned long long)d->idle);
  printf("\ttotal = %llu\n", (unsigned long long)d->total);
  printf("\tlqueue = %llu\n", (unsigned long long)d->lqueue);
  printf("\tmax_children = %llu\n", (unsigned long long)d->max_children);
  return 1;
}

int32_t fpm_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops fpm_ops = {fpm_init, nullptr, fpm_update, fpm_delta, fpm_tobson, fpm_dump, fpm_free};

static constexpr vorn_kind fpm_kind{.name = "fpm",
    .key = "fpm",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 5,
    .text_prefix = nullptr,
    .ops = &fpm_ops,
    .fields = nullptr,
    .form = "fpm <id> <host>:<port>|unix:<socket path> <status path>"};
VORN_REGISTER_KIND(fpm_kind);
