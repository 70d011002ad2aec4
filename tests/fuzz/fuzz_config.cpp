// libFuzzer target for the configuration line readers: the bytes as a
// configuration file (settings, service lines and the kinds' checks), then
// each service counter it made initialised (its own line reader) and freed.
// seeds: fuzz_config_seed.conf

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fuzz_util.h"
#include "vorn_config.h"
#include "vorn_registry.h"

namespace {

constexpr vorn_group service_groups[] = {vorn_group::mysql,    vorn_group::custom,    vorn_group::mycustoms,
                                         vorn_group::memcache, vorn_group::beanstalk, vorn_group::redis};

int file_of_bytes() {
  static int fd = memfd_create("fuzz.conf", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = file_of_bytes();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != (ssize_t)size) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  init_config();
  parse_config_file(path);
  for (vorn_group g : service_groups) {
    vorn_group_view v = vorn_stats_group(stats, g);
    for (unsigned i = 0; i < v.count; i++) {
      vorn_mycustom_counter &c = v.slots[i];
      if (c.init) c.init(&c);
      if (c.free) c.free(&c);
      memset(&c, 0, sizeof c);
    }
  }
  stats.nmysql_counters = 0, stats.ncustom_counters = 0, stats.nmycustoms = 0;
  stats.nmemcache_counters = 0, stats.nbeanstalk_counters = 0, stats.nredis_counters = 0;
  vorn_config_release();
  return 0;
}
