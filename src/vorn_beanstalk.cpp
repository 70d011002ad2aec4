#include "vorn_beanstalk.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bson.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_parse.h"
#include "vorn_probe.h"
#include "vorn_rate.h"
#include "vorn_text.h"
#include "vorn_registry.h"

using beanstalk_data = vorn_mycustom_data_beanstalk;

// ---------------------------------------------------------------------------
// Parsing

void beanstalk_parse_conf(char *conf, char *id, char *ip, int *port) {
  vorn_copy_n(id, 256, conf);
  for (char *p = conf; *p; p++)
    if (*p == ':') *p = ' ';
  std::string_view rest(conf);
  vorn_copy_n(ip, 256, vorn_next_word(rest));
  std::string port_word(vorn_next_word(rest));
  *port = (int)strtol(port_word.c_str(), nullptr, 10);
}

namespace {

struct stat_row {
  std::string_view key;
  uint64_t beanstalk_data::*field;
};
constexpr stat_row stat_rows[] = {
    {"uptime:", &beanstalk_data::uptime}, {"current-connections:", &beanstalk_data::connections},
    {"cmd-put:", &beanstalk_data::put},   {"cmd-delete:", &beanstalk_data::cdelete},
    {"job-timeouts:", &beanstalk_data::timeout}, {"total-jobs:", &beanstalk_data::jobs},
};

}  // namespace

void beanstalk_parse_stats(std::string_view text, beanstalk_data &d) {
  vorn_for_lines(text, [&](std::string_view line) {
    std::string_view key = vorn_next_word(line);
    for (const stat_row &r : stat_rows)
      if (key == r.key) {
        d.*r.field = vorn_to_u64(vorn_next_word(line));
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
  char conf[sizeof c->cfg_string];
  vorn_copy(conf, c->cfg_string);
  beanstalk_parse_conf(conf, c->id, d->ip, &d->port);
  printf("Beanstalk %s init with ip = %s  port = %d \n", c->id, d->ip, d->port);
  return 1;
}

int32_t beanstalk_update(vorn_mycustom_counter *c) {
  auto *d = static_cast<beanstalk_data *>(c->data);
  if (!d) return 0;
  d->ok = 0;
  vorn_probe_conn conn;
  vorn_probe_status s = conn.connect_tcp(d->ip, d->port);
  static std::string reply;
  vorn_frame_counted frame;
  if (s == vorn_probe_status::ok) s = conn.request("stats\r\n", reply, frame);
  conn.close();
  if (s != vorn_probe_status::ok) {
    if (config.debug) printf("[beanstalk] %s: %s\n", c->id, vorn_probe_strerror(s));
    return 0;
  }
  if (!reply.starts_with("OK ")) {
    if (config.debug) printf("[beanstalk] %s: stats refused: %s\n", c->id, vorn_probe_first_line(reply, {}).c_str());
    return 0;
  }
  beanstalk_parse_stats(reply, *d);
  vorn_probe_shrink(reply);
  d->ok = 1;
  return 1;
}

int32_t beanstalk_delta(vorn_mycustom_counter *c, uint32_t interval, uint64_t iteration) {
  return vorn_delta_step<beanstalk_data>(
      c, iteration, [&](const beanstalk_data &cur, const beanstalk_data &prev, beanstalk_data &d) {
        for (auto field : {&beanstalk_data::put, &beanstalk_data::cdelete, &beanstalk_data::timeout})
          d.*field = vorn_rate_per_minute(cur.*field, prev.*field, interval);
      });
}

int32_t beanstalk_tobson(vorn_mycustom_counter *c, bson *b) {
  const auto *d = static_cast<const beanstalk_data *>(c->data_delta);
  if (!d || !d->ok) return 1;
  auto put = [&](const char *key, uint64_t v) { vorn_bson_append_long(b, key, (int64_t)v); };
  vorn_bson_append_start_object(b, c->id);
  put("ok", (uint64_t)d->ok);
  put("put", d->put);
  put("cdelete", d->cdelete);
  put("uptime", d->uptime);
  put("timeout", d->timeout);
  put("connections", d->connections);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t beanstalk_dump(vorn_mycustom_counter *c) {
  const auto *d = static_cast<const beanstalk_data *>(c->data_delta);
  if (!d) return 1;
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  printf("MyCustom %s report %s :\n", c->report, c->id);
  printf("  put/delete/jobs: %llu %llu %llu\n", u(d->put), u(d->cdelete), u(d->jobs));
  printf("  connections: %llu\n", u(d->connections));
  printf("  uptime/timeout: %llu %llu\n", u(d->uptime), u(d->timeout));
  return 1;
}

int32_t beanstalk_free(vorn_mycustom_counter *c) { return vorn_free_records(c); }

const vorn_counter_ops beanstalk_ops = {beanstalk_init1, nullptr,         beanstalk_update, beanstalk_delta,
                                        beanstalk_tobson, beanstalk_dump, beanstalk_free};

static constexpr vorn_kind beanstalk_kind{.name = "beanstalk",
    .key = "beanstalk",
    .key_is_prefix = false,
    .group = vorn_group::beanstalk,
    .text_from = 0,
    .text_prefix = nullptr,
    .ops = &beanstalk_ops,
    .fields = nullptr,
    .form = "beanstalk <ip>:<port>"};
VORN_REGISTER_KIND(beanstalk_kind);
