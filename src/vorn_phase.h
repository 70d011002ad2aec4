#pragma once
// The time budget of the update phase: the phase ends by its deadline, and
// every probe's waits are cut to its fair share of the time left, so a
// silent peer can never hold a cycle past its interval nor starve the probes
// after it.

#include <cstdint>

// Opens the update phase: it must end by deadline_ms (monotonic, see
// vorn_now_ms) and will poll `probes` probes one after the other.
void vorn_probe_phase_begin(long long deadline_ms, unsigned probes);
// Called once before each probe's update: one probe fewer is left.
void vorn_probe_phase_next();
// Closes the phase: waits are bounded by counter_tcp_to alone again.
void vorn_probe_phase_end();
// The update phase's deadline for a cycle that started at start_ms: the
// interval less one second, but at least half the interval.
long long vorn_probe_phase_deadline(long long start_ms, uint32_t interval);

// How long the current probe may wait now: what is left of its share, fixed
// when its poll began (counter_tcp_to seconds, cut to the time left in the
// phase divided by the probes still to poll, this one included), and never
// below a few milliseconds so that a local peer still answers when the phase
// is late. Outside the phase: counter_tcp_to.
long long vorn_probe_wait_ms();
