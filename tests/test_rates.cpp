// Every probe's rates follow one rule, read back from the report element it
// writes: the first cycle only primes, a counter that grew gives its growth
// over the cycle (per second or per minute), one that went down (a restart,
// a reset) gives 0 and never a wrapped figure, and a jump far beyond 32 bits
// stays exact.

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "probe_counter.h"
#include "test_util.h"
#include "vorn_apache.h"
#include "vorn_beanstalk.h"
#include "vorn_fpm.h"
#include "vorn_memcache.h"
#include "vorn_mongo.h"
#include "vorn_mysql.h"
#include "vorn_nginx.h"
#include "vorn_redis.h"
#include "vorn_sphinx.h"

namespace {

// The number under key anywhere in the counter's report (NAN when absent).
double reported(ProbeCounter &p, const char *key) {
  vorn_bson_doc d;
  p.c.tobson(&p.c, d.get());
  vorn_bson_finish(d.get());
  bson_t doc;
  if (!bson_init_static(&doc, reinterpret_cast<const uint8_t *>(vorn_bson_data(d.get())),
                        (size_t)vorn_bson_size(d.get())))
    return NAN;
  auto find = [&](auto &self, bson_iter_t &it) -> double {
    while (bson_iter_next(&it)) {
      bson_iter_t sub;
      if (BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &sub)) {
        double v = self(self, sub);
        if (!std::isnan(v)) return v;
      } else if (std::string(bson_iter_key(&it)) == key && BSON_ITER_HOLDS_NUMBER(&it)) {
        return bson_iter_as_double(&it);
      }
    }
    return NAN;
  };
  bson_iter_t it;
  return bson_iter_init(&it, &doc) ? find(find, it) : NAN;
}

template <typename R, auto M>
void set_count(void *rec, uint64_t v) {
  auto &r = *static_cast<R *>(rec);
  r.ok = 1;
  r.*M = static_cast<std::remove_reference_t<decltype(r.*M)>>(v);
}

class Rates : public AgentTest {};

TEST_F(Rates, EveryProbeOverItsCycleZeroAfterARestartExactFarPast32Bits) {
  struct Case {
    const char *name;
    const vorn_counter_ops &ops;
    const char *line;
    const char *key;
    void (*set)(void *, uint64_t);
    uint32_t interval;
    double per;  // seconds the rate is per: 1 or 60
  } cases[] = {
      {"redis", redis_ops, "r x:@127.0.0.1:1", "total_commands_processed",
       set_count<vorn_mycustom_data_redis, &vorn_mycustom_data_redis::total_commands_processed>, 15, 60},
      {"memcache", memcache_ops, "127.0.0.1:1", "get",
       set_count<vorn_mycustom_data_memcache, &vorn_mycustom_data_memcache::get>, 60, 60},
      {"beanstalk", beanstalk_ops, "127.0.0.1:1", "put",
       set_count<vorn_mycustom_data_beanstalk, &vorn_mycustom_data_beanstalk::put>, 15, 60},
      {"mongodb", mongo_ops, "main 127.0.0.1:27017", "OC_I",
       set_count<vorn_mycustom_data_mongo, &vorn_mycustom_data_mongo::OC_I>, 15, 60},
      {"mysql", mysql_ops, "db1 mon:pw@127.0.0.1:3306\n", "select",
       set_count<vorn_mycustom_data_mysql, &vorn_mycustom_data_mysql::select>, 2, 60},
      {"sphinx", sphinx_ops, "search x:@127.0.0.1:9306\n", "Q",
       set_count<vorn_mycustom_data_sphinx, &vorn_mycustom_data_sphinx::Q>, 30, 60},
      {"apache", apache_ops, "main 127.0.0.1:80\n", "tA",
       set_count<vorn_mycustom_data_apache, &vorn_mycustom_data_apache::totalAccesses>, 10, 1},
      {"nginx", nginx_ops, "main 127.0.0.1:80/st\n", "rps",
       set_count<vorn_mycustom_data_nginx, &vorn_mycustom_data_nginx::all>, 4, 1},
      {"fpm", fpm_ops, "main 127.0.0.1:9000 /status\n", "accepted",
       set_count<vorn_mycustom_data_fpm, &vorn_mycustom_data_fpm::accepted>, 2, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ProbeCounter p(k.ops, k.line, true);
    auto cycle = [&](uint64_t count) {
      k.set(p.c.data, count);
      p.step(k.interval);
    };
    cycle(1000);
    EXPECT_FALSE(p.reports()) << "the first cycle only primes";
    // A growth that divides evenly into the rate's unit.
    uint64_t grown = (uint64_t)(k.interval * 60);
    cycle(1000 + grown);
    EXPECT_DOUBLE_EQ(reported(p, k.key), (double)grown * k.per / k.interval);
    cycle(10);
    EXPECT_DOUBLE_EQ(reported(p, k.key), 0.0) << "went down: 0, not a wrapped figure";
    uint64_t far = 10 + (uint64_t(1) << 40) * k.interval;
    cycle(far);
    EXPECT_DOUBLE_EQ(reported(p, k.key), (double)(uint64_t(1) << 40) * k.per);
  }
}

}  // namespace
