/*
 * Runs the custom-counter worker and hands its results to the agent through a System V
 * shared-memory segment. The parent creates and attaches the segment before the fork; the worker
 * then loops through init, update and delta at each cycle time, publishing the previous cycle's
 * delta records, and the parent copies them back with vorn_customs_import. The segment holds one
 * fixed-size slot per custom counter, at the counter's index in stats.custom_counters, so both
 * processes must hold the same counter list in the same order.
 */
#include "vorn_customs_core.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "vorn_config.h"
#include "vorn_clock.h"
#include "vorn_complain.h"
#include "vorn_registry.h"
#include "vorn_process.h"
#include "vorn_shm.h"

namespace {

// One slot per counter: three counters need 3 × 2640 = 7920 bytes.
size_t segment_size() { return (size_t)stats.ncustom_counters * VORN_CUSTOM_SLOT_SIZE; }

// The custom results segment: attached by the parent before the fork, so
// both processes share the one attachment.
int seg_id = -1;
char *seg = nullptr;

}  // namespace

void initCustomsCounters(time_t ts) {
  if (config.debug) printf("Init counters CHILD at %ld: customs... ", (long)ts);
  vorn_visit_group(vorn_group::custom, &vorn_mycustom_counter::init);
  vorn_debug_text("done\n");
}

// Runs only the counters whose period divides the iteration and returns the sum of their update
// results, which the loop uses to decide whether the next cycle publishes. Counters without an
// update function or data record are skipped.
int updateCustomsCounters(uint64_t iteration) {
  if (config.debug) printf("Update counters CHILD: customs iteration=%lu...\n", (unsigned long)iteration);
  int sum = 0;
  for (unsigned i = 0; i < stats.ncustom_counters; i++) {
    vorn_mycustom_counter &c = stats.custom_counters[i];
    auto *d = static_cast<vorn_mycustom_data_custom *>(c.data);
    if (!c.update || !d) continue;
    d->updated = 0;
    // A zero or negative interval counts as 1, so such a counter runs every iteration; interval 5
    // runs at iterations 0, 5, 10 and so on.
    uint64_t period = c.interval > 0 ? (uint64_t)c.interval : 1;
    if (iteration % period == 0) {
      d->mustBeUpdated = 1;
      sum += c.update(&c);
    } else {
      d->mustBeUpdated = 0;
    }
  }
  if (config.debug) printf("done(isUpdated = %d)\n", sum);
  return sum;
}

void deltaCustomsCounters(uint64_t iteration) {
  vorn_debug_text("Calc delta CHILD: customs... ");
  vorn_visit_group(vorn_group::custom, &vorn_mycustom_counter::delta, (uint32_t)config.interval, iteration);
  vorn_debug_text("done\n");
}

void dumpCustomsCounters() {
  vorn_debug_text("Dump delta CHILD: customs...\n");
  vorn_visit_group(vorn_group::custom, &vorn_mycustom_counter::dump);
  vorn_debug_text("done");
}

void freeCustomsCounters() {
  vorn_debug_text("Freeing counters: CHILD customs... ");
  vorn_visit_group(vorn_group::custom, &vorn_mycustom_counter::free);
  vorn_debug_text("done");
}

int vorn_customs_attach() {
  if (stats.ncustom_counters == 0) return 0;
  bool replaced;
  int id = vorn_shm_get(vorn_shm_key(0), segment_size(), &replaced);
  if (replaced || id < 0) perror("shmget");
  if (id < 0) return -1;
  // When attaching fails, the new segment is removed at once so it does not stay in the system.
  void *p = shmat(id, nullptr, 0);
  if (p == (void *)-1) {
    perror("shmat");
    shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  // Nothing is published yet: a leftover's records are never reported.
  memset(p, 0, segment_size());
  seg_id = id;
  seg = static_cast<char *>(p);
  return 0;
}

void vorn_customs_forget() {
  if (seg) memset(seg, 0, segment_size());
}

void vorn_customs_seal() {
  if (seg_id >= 0) shmctl(seg_id, IPC_RMID, nullptr);
}

// Slot i starts at i × 2640; a counter without a delta record leaves its slot as it was, zero
// unless published earlier.
int vorn_customs_publish() {
  if (!seg) return -1;
  for (unsigned i = 0; i < stats.ncustom_counters; i++) {
    const void *d = stats.custom_counters[i].data_delta;
    if (d) memcpy(seg + i * VORN_CUSTOM_SLOT_SIZE, d, VORN_CUSTOM_SLOT_SIZE);
  }
  return 0;
}

void vorn_customs_import() {
  if (!seg) return;
  for (unsigned i = 0; i < stats.ncustom_counters; i++) {
    void *d = stats.custom_counters[i].data_delta;
    if (d) memcpy(d, seg + i * VORN_CUSTOM_SLOT_SIZE, VORN_CUSTOM_SLOT_SIZE);
  }
}

// Marks for removal before detaching, then resets both handles so later publish and import calls
// do nothing.
void clear_shm() {
  if (seg_id >= 0) shmctl(seg_id, IPC_RMID, nullptr);
  if (seg) shmdt(seg);
  seg_id = -1;
  seg = nullptr;
}

int customs_loop() {
  vorn_debug_text("Starting customs loop\n");
  uint64_t iteration = 0;
  int is_updated = 0;
  while (!stop) {
    time_t t = time(nullptr);
    if (!vorn_is_cycle_time(t, config.interval, config.randomsecond)) {
      sleep(1);
      continue;
    }
    if (config.debug) printf("Customs loop iteration at %ld\n", (long)t);
    // Publishes the deltas of the previous cycle before this cycle's update changes the records;
    // skipped when that update reported nothing, and on the first pass.
    if (is_updated > 0 && iteration != 0) {
      if (config.debug) dumpCustomsCounters();
      vorn_customs_publish();
    }
    is_updated = updateCustomsCounters(iteration);
    deltaCustomsCounters(iteration);
    if (config.debug) printf("Customs loop iteration done at %ld\n", (long)time(nullptr));
    iteration = vorn_next_iteration(iteration);
    // Sleeping after each cycle means the next check sees a later time.
    sleep(1);
  }
  vorn_debug_text("Exiting customs loop\n");
  vorn_debug_text("clear shm\n");
  clear_shm();
  return 0;
}

void childThread() {
  config.child = 1;
  // The worker never outlives the agent, however the agent ends.
  if (!vorn_worker_watch_parent(vorn_agent_pid())) return;
  initCustomsCounters(time(nullptr));
  sleep(1);
  customs_loop();
  freeCustomsCounters();
}
