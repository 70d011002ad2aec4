#pragma once
// Custom results record: the data records of every custom counter, and the
// slot layout of the shared-memory segment the custom worker publishes.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

struct vorn_mycustom_agent_alert {
  int32_t index;
  char text[256];
};

struct vorn_mycustom_data_custom {
  int32_t ok;
  int32_t let;
  int32_t get;
  int32_t interval;
  int32_t updated;
  int32_t mustBeUpdated;
  double value;
  int32_t errors;
  int32_t agent_alerts_count;
  vorn_mycustom_agent_alert agent_alerts[10];
};

static_assert(sizeof(vorn_mycustom_agent_alert) == 260);
static_assert(sizeof(vorn_mycustom_data_custom) == 2640);
static_assert(offsetof(vorn_mycustom_data_custom, value) == 24);
static_assert(offsetof(vorn_mycustom_data_custom, errors) == 32);
static_assert(offsetof(vorn_mycustom_data_custom, agent_alerts) == 40);
static_assert(std::is_trivially_copyable_v<vorn_mycustom_data_custom>);

constexpr size_t VORN_CUSTOM_SLOT_SIZE = sizeof(vorn_mycustom_data_custom);

// The custom worker's whole life, and its phase walks over the custom group.
void childThread();
int customs_loop();
void initCustomsCounters(time_t ts);
int updateCustomsCounters(uint64_t iteration);
void deltaCustomsCounters(uint64_t iteration);
void dumpCustomsCounters();
void freeCustomsCounters();
// The custom results segment (one slot per custom counter, mode 0600, all
// zero: nothing published), attached by the parent before the fork so the
// worker shares the attachment; a leftover or foreign segment at the key is
// replaced. 0 on success (or without custom counters), -1 when there is none.
int vorn_customs_attach();
// Once both processes hold the attachment: marks the segment for removal, so
// the kernel frees it when the last of them ends, however it ends.
void vorn_customs_seal();
// Forgets what the worker published (a worker that ended): nothing is
// imported as fresh until a new worker publishes.
void vorn_customs_forget();
// Worker side: writes every custom counter's delta record into its slot.
int vorn_customs_publish();
// Parent side: copies the published slots over the custom counters' delta
// records; nothing when there is no segment.
void vorn_customs_import();
// Removes the segment and detaches it.
void clear_shm();
