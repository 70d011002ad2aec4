#pragma once
// The phase walks of the parent process over the statistics registry.

#include <cstdint>
#include <ctime>

#include "mycustom.h"
#include "vorn_registry.h"


void setCoreCounters();
void initCounters(time_t ts);
void reinitCounters(time_t ts);
void updateCounters();
void deltaCounters(uint64_t iteration);
void dumpCounters();
void freeCounters();
int countCustomErrors(const vorn_stats &s);

void remove_newline_ch(char *line);

// The update phase marks when its sample is taken (monotonic ms); the delta
// phase divides every rate by the whole seconds measured between this sample
// and the previous one (rounded, at least 1; the interval before the second
// sample). A late cycle never inflates a rate.
void vorn_mark_sample(long long now_ms);
uint32_t vorn_sample_seconds();

// The parent's worker ended: its figures are no longer imported.
void vorn_worker_ended();
