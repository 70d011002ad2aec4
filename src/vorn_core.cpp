/*
 * Drives the parent's counter phases (core slot set-up, init, reinit, update, delta, dump and
 * free) by walking the statistics registry one group at a time and calling one counter operation
 * on every slot of it. Each phase keeps its own table that pairs a group with the debug label
 * printed before it, and run_steps visits the table in order; phases differ in which groups they
 * include. The update phase records the sample time that the delta phase later turns into whole
 * seconds, and it spreads a deadline over the non-core probes before importing the custom results.
 * vorn_worker_ended clears the updated flag of the custom results so that they stop being
 * reported.
 */
#include "vorn_core.h"

#include <cstdio>
#include <cstring>

#include "vorn_clock.h"
#include "vorn_complain.h"
#include "vorn_config.h"
#include "vorn_customs_core.h"
#include "vorn_docker_core.h"
#include "vorn_probe.h"
#include "vorn_shm.h"
#include "vorn_text.h"


// One entry of a phase table.
struct phase_step {
  const char *label;  // printed in debug mode just before the group is visited
  vorn_group group;
};

// Calls the member operation op on every slot of each group, in table order. The extra arguments
// are evaluated once by the caller and passed unchanged to every call.
template <size_t N, typename Fn, typename... Args>
static void run_steps(const phase_step (&steps)[N], Fn vorn_mycustom_counter::*op, Args... args) {
  for (const phase_step &s : steps) {
    vorn_debug_text(s.label);
    vorn_visit_group(s.group, op, args...);
  }
}

void setCoreCounters() {
  vorn_debug_text("set core counters... ");
  // The count and the loop bound must stay equal. Each slot takes its kind and operations from
  // vorn_core_kind and vorn_core_ops by slot number.
  stats.ncore_counters = 7;
  for (int slot = 0; slot < 7; slot++) {
    vorn_mycustom_counter &c = stats.core_counters[slot];
    c.kind = vorn_core_kind(slot);
    vorn_counter_set(&c, nullptr, vorn_core_ops(slot));
  }
  vorn_debug_text("done\n");
}

void initCounters(time_t ts) {
  using enum vorn_group;
  // Custom and core counters are prepared before MySQL, which is the only group gated on a handle.
  if (config.debug) printf("Init counters parent at %ld: customs... ", (long)ts);
  vorn_visit_group(custom, &vorn_mycustom_counter::init);
  vorn_debug_text("done, core... ");
  vorn_visit_group(core, &vorn_mycustom_counter::init);
  vorn_debug_text("done, mysqls... ");
  // Without the client library the MySQL probes are never prepared.
  if (config.mysql_handle)
    vorn_visit_group(mysql, &vorn_mycustom_counter::init);
  else
    vorn_debug_text("none(no mysql_handle)... ");
  static constexpr phase_step rest[] = {{"done, mycustoms... ", mycustoms},
                                        {"done, memcaches... ", memcache},
                                        {"done, beanstalks... ", beanstalk},
                                        {"done, redises... ", redis}};
  run_steps(rest, &vorn_mycustom_counter::init);
  vorn_debug_text("done\n");
}

void reinitCounters(time_t ts) {
  using enum vorn_group;
  if (config.debug) printf("Reinit counters at %ld: ", (long)ts);
  // Unlike initCounters, reinit has no custom step and visits the mysql group whether or not
  // mysql_handle is set.
  static constexpr phase_step steps[] = {{"core... ", core},
                                         {"done, mysqls... ", mysql},
                                         {"done, mycustoms... ", mycustoms},
                                         {"done, memcaches... ", memcache},
                                         {"done, beanstalkss... ", beanstalk},
                                         {"done, redises... ", redis}};
  run_steps(steps, &vorn_mycustom_counter::reinit);
  vorn_debug_text("done\n");
}

namespace {
// A value of 0 means no sample has been marked yet, so vorn_sample_seconds treats a previous value
// of 0 as "fewer than two samples".
long long sample_ms = 0, prev_sample_ms = 0;  // monotonic start of this and the previous sample
}  // namespace

void vorn_mark_sample(long long now_ms) {
  prev_sample_ms = sample_ms;
  sample_ms = now_ms;
}

uint32_t vorn_sample_seconds() {
  // This branch covers the time before the second sample and a clock that did not advance; an
  // interval of 0 still yields 1.
  if (prev_sample_ms == 0 || sample_ms <= prev_sample_ms) return config.interval ? config.interval : 1;
  // The result is rounded to the nearest second, so 59 600 ms gives (59600+500)/1000 = 60. A gap
  // of 400 ms gives 0, which is raised to 1.
  long long s = (sample_ms - prev_sample_ms + 500) / 1000;
  return s < 1 ? 1 : (uint32_t)s;
}

void updateCounters() {
  using enum vorn_group;
  static constexpr phase_step steps[] = {{"update: core... ", core},
                                         {"done, mysqls... ", mysql},
                                         {"done, memcaches... ", memcache},
                                         {"done, beanstalks... ", beanstalk},
                                         {"done, redises... ", redis},
                                         {"done, mycustoms... ", mycustoms}};
  // Every probe is polled every cycle within the phase's deadline: each
  // probe's waits are cut to its share of the time left.
  long long start = vorn_now_ms();
  // The sample is marked before any probe runs, so the measured gap is the one between the starts
  // of two cycles.
  vorn_mark_sample(start);
  long long deadline = vorn_probe_phase_deadline(start, config.interval);
  // Only non-core slots take a share of the deadline. This count must match the
  // vorn_probe_phase_next calls in the loop below.
  unsigned probes = 0;
  for (const phase_step &s : steps)
    if (s.group != core) probes += vorn_stats_group(stats, s.group).count;
  vorn_probe_phase_begin(deadline, probes);
  // The Docker state is refreshed before any group is polled.
  vorn_docker_update(config.docker);
  for (const phase_step &s : steps) {
    vorn_debug_text(s.label);
    vorn_group_view v = vorn_stats_group(stats, s.group);
    for (unsigned i = 0; i < v.count; i++) {
      vorn_mycustom_counter &c = v.slots[i];
      if (s.group != core) vorn_probe_phase_next();
      // Slots without an update operation still consume their probe share above.
      if (c.update) c.update(&c);
    }
  }
  vorn_probe_phase_end();
  if (config.debug) printf("done, customs PARENT... %ld", (long)time(nullptr));
  // Custom results are imported only after the probe phase has closed.
  vorn_customs_import();
  vorn_debug_text("done\n");
}

void deltaCounters(uint64_t iteration) {
  using enum vorn_group;
  static constexpr phase_step steps[] = {{"Calc delta: core... ", core},
                                         {"done, mysqls... ", mysql},
                                         {"done, mycustoms... ", mycustoms},
                                         {"done, memcaches... ", memcache},
                                         {"done, beanstalkss... ", beanstalk},
                                         {"done, redises... ", redis}};
  // Every counter receives the same seconds value, computed once for this walk.
  run_steps(steps, &vorn_mycustom_counter::delta, vorn_sample_seconds(), iteration);
  vorn_debug_text("done\n");
}

void dumpCounters() {
  using enum vorn_group;
  static constexpr phase_step steps[] = {{"Dump delta: core...\n", core},
                                         {"done, mysqls... ", mysql},
                                         {"done, customs...\n", custom},
                                         {"done, mycustoms...\n", mycustoms},
                                         {"done, memcaches... ", memcache},
                                         {"done, beanstalks... ", beanstalk},
                                         {"done, redises... ", redis}};
  run_steps(steps, &vorn_mycustom_counter::dump);
  vorn_debug_text("done\n");
}

void freeCounters() {
  using enum vorn_group;
  static constexpr phase_step steps[] = {{"Freeing counters: core... ", core},
                                         {"done, mysqls... ", mysql},
                                         {"done, PARENT customs... ", custom},
                                         {"done, mycustoms... ", mycustoms},
                                         {"done, memcaches... ", memcache},
                                         {"done, beanstalks... ", beanstalk},
                                         {"done, redises... ", redis}};
  run_steps(steps, &vorn_mycustom_counter::free);
  vorn_debug_text("done\n");
}

// Counters without a delta record add nothing to the sum.
int countCustomErrors(const vorn_stats &s) {
  int sum = 0;
  for (unsigned i = 0; i < s.ncustom_counters; i++) {
    const auto *d = static_cast<const vorn_mycustom_data_custom *>(s.custom_counters[i].data_delta);
    if (d) sum += d->errors;
  }
  return sum;
}

void remove_newline_ch(char *line) {
  size_t n = strlen(line);
  // Only one trailing line feed is removed, and an empty string is left as it is.
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}



void vorn_worker_ended() {
  // The custom results of a worker that ended are never imported again:
  // until a new worker publishes, no custom counter is reported.
  if (stats.ncustom_counters == 0) return;
  vorn_customs_forget();
  for (unsigned i = 0; i < stats.ncustom_counters; i++) {
    auto *d = static_cast<vorn_mycustom_data_custom *>(stats.custom_counters[i].data_delta);
    // custom_tobson skips any record whose updated flag is 0, so these results disappear from the
    // report.
    if (d) d->updated = 0;
  }
}

