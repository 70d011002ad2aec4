#include "vorn_mongo.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "mongo_collector.h"
#include "bson.h"
#include "vorn_fields.h"
#include "vorn_config.h"
#include "vorn_counter_data.h"
#include "vorn_parse.h"
#include "vorn_parse_url.h"
#include "vorn_probe.h"
#include "vorn_rate.h"
#include "vorn_text.h"
#include "vorn_registry.h"
#include "vorn_complain.h"

using mongo_data = vorn_mycustom_data_mongo;

int mongo_parse_conf(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mongo_data *>(cnt->data);
  if (!d) return 0;
  std::string_view rest = cnt->cfg_string;
  vorn_copy(cnt->id, vorn_next_word(rest));
  char url[100];
  vorn_copy(url, vorn_next_word(rest));
  vorn_url_parts parts;
  vorn_parse_url(url, &parts);
  vorn_copy(cnt->user, parts.user);
  vorn_copy(cnt->password, parts.pass);
  vorn_copy(d->host, parts.host);
  d->port = parts.port;
  if (vorn_probe_container(d->host, d->docker_container_name, sizeof d->docker_container_name)) d->in_docker = 1;
  return 1;
}

int32_t mongo_init(vorn_mycustom_counter *cnt) {
  vorn_alloc_records<mongo_data>(cnt, true);
  vorn_copy(cnt->report, "Mongo");
  mongo_parse_conf(cnt);
  return 1;
}

int32_t mongo_reinit(vorn_mycustom_counter *) { return 1; }

int32_t mongo_update(vorn_mycustom_counter *cnt) {
  auto *d = static_cast<mongo_data *>(cnt->data);
  if (!d) return 0;
  const char *address = vorn_probe_resolve(d->in_docker, d->docker_container_name, d->host);
  if (!address) {
    d->ok = 0;
    return vorn_counter_failed(cnt, "Cannot resolve IP for container '%s'", d->docker_container_name);
  }
  char addr[256];
  vorn_copy(addr, address);
  if (config.debug)
    printf("\n[mongo] [in_docker=%d] going to connect to mongo '%s:%d'\n", d->in_docker, addr, (int)d->port);
  return fill_mongo_struct(d, addr, (int)d->port, (int)vorn_probe_wait_ms(), cnt->user, cnt->password);
}

int32_t mongo_delta(vorn_mycustom_counter *cnt, uint32_t interval, uint64_t iteration) {
  return vorn_delta_step<mongo_data>(cnt, iteration, [&](const mongo_data &cur, const mongo_data &prev, mongo_data &d) {
    for (uint64_t mongo_data::*f :
         {&mongo_data::OC_I, &mongo_data::OC_Q, &mongo_data::OC_U, &mongo_data::OC_D, &mongo_data::OC_GM,
          &mongo_data::OC_C, &mongo_data::OCR_I, &mongo_data::OCR_Q, &mongo_data::OCR_U, &mongo_data::OCR_D,
          &mongo_data::OCR_GM, &mongo_data::OCR_C, &mongo_data::Ca_RI, &mongo_data::Ca_WF})
      d.*f = vorn_rate_per_minute(cur.*f, prev.*f, interval);
  });
}

int32_t mongo_tobson(vorn_mycustom_counter *cnt, bson *b) {
  const auto *d = static_cast<const mongo_data *>(cnt->data_delta);
  if (!d || !d->ok) return 1;
  auto l = [&](const char *key, uint64_t v) { vorn_bson_append_long(b, key, v > INT64_MAX ? INT64_MAX : (int64_t)v); };
  vorn_bson_open_service(b, cnt);
  l("EI_HUB", d->EI_HUB);
  l("C_C", d->C_C);
  vorn_bson_append_double(b, "BF_A", d->BF_A);
  l("AC_R", d->AC_R);
  l("AC_W", d->AC_W);
  l("OC_I", d->OC_I);
  l("OC_Q", d->OC_Q);
  l("OC_U", d->OC_U);
  l("OC_D", d->OC_D);
  l("OC_GM", d->OC_GM);
  l("OC_C", d->OC_C);
  l("OCR_I", d->OCR_I);
  l("OCR_Q", d->OCR_Q);
  l("OCR_U", d->OCR_U);
  l("OCR_D", d->OCR_D);
  l("OCR_GM", d->OCR_GM);
  l("OCR_C", d->OCR_C);
  l("REPL_R", d->repl_role);
  l("REPL_V", d->repl_version);
  if (d->repl_role == 2) l("REPL_BP", d->repl_behindPrimary);
  l("Ca_RI", d->Ca_RI);
  l("Ca_WF", d->Ca_WF);
  vorn_bson_append_finish_object(b);
  return 1;
}

int32_t mongo_dump(vorn_mycustom_counter *cnt) {
  const auto *d = static_cast<const mongo_data *>(cnt->data_delta);
  if (!d) return 1;
  auto u = [](uint64_t v) { return (unsigned long long)v; };
  printf("MyCustom %s report %s(%d) :\n", cnt->report, cnt->id, d->ok);
  printf("\textra_info.heap_usage_byte = %llu\n", u(d->EI_HUB));
  printf("\tconnections.current = %llu\n", u(d->C_C));
  printf("\tbackgroundFlushing.average_ms = %f\n", d->BF_A);
  printf("\tactiveClients\n");
  printf("\t\treaders = %llu\n", u(d->AC_R));
  printf("\t\twriters = %llu\n", u(d->AC_W));
  printf("\topcounters\n");
  printf("\t\tinsert = %llu\n", u(d->OC_I));
  printf("\t\tquery = %llu\n", u(d->OC_Q));
  printf("\t\tupdate= %llu\n", u(d->OC_U));
  printf("\t\tdelete = %llu\n", u(d->OC_D));
  printf("\t\tgetmore = %llu\n", u(d->OC_GM));
  printf("\t\tcommand = %llu\n", u(d->OC_C));
  return 1;
}

int32_t mongo_free(vorn_mycustom_counter *cnt) { return vorn_free_records(cnt); }

const vorn_counter_ops mongo_ops = {mongo_init,   mongo_reinit, mongo_update, mongo_delta,
                                    mongo_tobson, mongo_dump,   mongo_free};

static constexpr vorn_kind mongodb_kind{.name = "mongodb",
    .key = "mongodb",
    .key_is_prefix = true,
    .group = vorn_group::mycustoms,
    .text_from = 9,
    .text_prefix = nullptr,
    .ops = &mongo_ops,
    .fields = nullptr,
    .form = "mongodb <id> [<user>[:<password>]@]<host>[:<port>]"};
VORN_REGISTER_KIND(mongodb_kind);
