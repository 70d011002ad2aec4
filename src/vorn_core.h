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

// One counter's sample as the update phase takes it: its figures emptied
// first (a figure the reply lacks reads 0, not the last one), its update,
// then the time of the sample (each counter's rates divide by the time
// between its own two samples). The update's result.
int32_t vorn_counter_update(vorn_mycustom_counter &c);

// The parent's worker ended: its figures are no longer imported.
void vorn_worker_ended();
