#include "vorn_phase.h"

#include "vorn_clock.h"
#include "vorn_config.h"

namespace {

// Shortest wait a probe gets even when the phase is late: enough for a peer
// on this machine to answer.
constexpr long long kMinWaitMs = 20;

struct phase_state {
  long long deadline = 0;  // 0: no phase open
  unsigned left = 0;       // probes not yet polled, the current one included
  long long probe_end = 0;  // the current probe's share ends here
};

long long tcp_to_ms() { return (config.counter_tcp_to > 0 ? config.counter_tcp_to : 1) * 1000LL; }
phase_state phase;

}  // namespace

void vorn_probe_phase_begin(long long deadline_ms, unsigned probes) {
  phase.deadline = deadline_ms;
  phase.left = probes + 1;  // the first vorn_probe_phase_next brings it to probes
}

void vorn_probe_phase_next() {
  if (phase.left > 1) phase.left--;
  if (!phase.deadline) return;
  // The probe's share is fixed as it starts: every wait of its poll (its
  // connects, its requests, its helper) comes out of the one budget.
  long long now = vorn_now_ms();
  long long share = (phase.deadline - now) / (phase.left ? phase.left : 1);
  phase.probe_end = now + (share < tcp_to_ms() ? share : tcp_to_ms());
}

void vorn_probe_phase_end() { phase = {}; }

long long vorn_probe_phase_deadline(long long start_ms, uint32_t interval) {
  long long whole = interval * 1000LL;
  long long less_one = whole - 1000;
  long long half = whole / 2;
  return start_ms + (less_one > half ? less_one : half);
}

long long vorn_probe_wait_ms() {
  long long wait = phase.deadline && phase.probe_end ? phase.probe_end - vorn_now_ms() : tcp_to_ms();
  return wait > kMinWaitMs ? wait : kMinWaitMs;
}
