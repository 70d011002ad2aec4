/*
 * Runs the configuration once as a test. It sets up a container table private to this process,
 * then the core counters and all counters, and takes two samples config.test_interval seconds
 * apart. It then prints one line per filled counter slot and one per configuration line that was
 * left out, each with its failure reason. Last it prints the report as JSON without sending it and
 * tears everything down. Every failed line, or a report that cannot be built, adds to the count
 * that decides the exit status.
 */
#include "vorn_dryrun.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "bson.h"
#include "vorn_bson.h"
#include "vorn_complain.h"
#include "vorn_config.h"
#include "vorn_core.h"
#include "vorn_customs_core.h"
#include "vorn_docker_core.h"
#include "vorn_fields.h"
#include "vorn_helper.h"
#include "vorn_registry.h"

namespace {

// One sample of every counter; custom commands run here, not in a worker.
void sample(uint64_t iteration) {
  // Raw figures are read before the deltas are taken, and each delta step is given the sample's
  // iteration number.
  updateCounters();
  updateCustomsCounters(0);  // every command runs, whatever its period
  deltaCustomsCounters(iteration);
  deltaCounters(iteration);
}

// Why a counter gave no figures, or empty when it works.
std::string failure_of(const vorn_mycustom_counter &c) {
  // Checked in this order: a counter's own complaint comes first, then a slot with no record, then
  // a record whose fields hold no figures.
  if (vorn_counter_failing(c)) return c.complaint.reason;
  if (!c.data) return "not set up";
  const vorn_field_table *t = c.kind ? c.kind->fields : nullptr;
  if (t && !vorn_record_ok(*t, c.data)) return "no figures";
  return "";
}

}  // namespace

int vorn_dry_run() {
  // [container] addresses come from a table of this process's own.
  vorn_docker_setup_private(&config.docker, config.docker_sock_path);
  setCoreCounters();
  initCounters(time(nullptr));
  // Two samples separated by the test interval, so that rates are derived over a real span of
  // time.
  sample(0);
  sleep((unsigned)config.test_interval);
  sample(1);

  int failed = 0;
  printf("Lines:\n");
  for (vorn_group g : {vorn_group::core, vorn_group::custom, vorn_group::mysql, vorn_group::memcache,
                       vorn_group::beanstalk, vorn_group::redis, vorn_group::mycustoms}) {
    vorn_group_view v = vorn_stats_group(stats, g);
    for (unsigned i = 0; i < v.count; i++) {
      const vorn_mycustom_counter &c = v.slots[i];
      if (!c.init && !c.update) continue;  // a core slot no kind fills
      std::string why = failure_of(c);
      if (why.empty()) {
        printf("  %s: ok\n", vorn_counter_name(c).c_str());
      } else {
        printf("  %s: failed: %s\n", vorn_counter_name(c).c_str(), why.c_str());
        failed++;
      }
    }
  }
  // Configuration lines that were left out count as failures too, printed with the file and line
  // they came from.
  for (const vorn_left_out &l : vorn_config_left_out()) {
    printf("  [%s] %s (%s:%d): failed: %s\n", l.kind->name, l.key.c_str(), vorn_config_file_name(l.file), (int)l.line,
           l.why.c_str());
    failed++;
  }

  uint8_t *doc = nullptr;
  uint32_t len = 0;
  // A zero result means doc was built; it is held by a vorn_buffer while it is printed.
  if (stats_to_bson(&doc, &len, 0) == 0) {
    vorn_buffer owner(doc);
    printf("Report (not sent):\n%s\n", vorn_bson_to_json(reinterpret_cast<const char *>(doc)).c_str());
  } else {
    printf("Report: none could be made\n");
    failed++;
  }
  // Teardown ends by removing the private table's segment, so no segment of the test outlives it.
  freeCounters();
  vorn_helpers_stop();
  vorn_docker_remove(&config.docker);
  printf("%s\n", failed ? "Some lines do not work: see above." : "Every line works.");
  return failed ? 1 : 0;
}
