#pragma once
// The report document: identity, timing, the built-in counters, one array per
// configured group.

#include <cstdint>

struct bson;
struct vorn_mycustom_counter;

// What a report leaves out to fit one datagram: nothing, the custom
// counters' alerts, or the custom counters themselves (the "custom" array
// stays, empty).
enum class vorn_report_trim { none = 0, no_alerts = 1, no_custom = 2 };

// Builds the report into a new buffer (*res, released with free) of *len
// bytes. localAddress is the masked local address for "local_ip"; 0 leaves it
// out. Returns 0, or -1 when no document could be made (*res is then null).
int stats_to_bson(uint8_t **res, uint32_t *len, unsigned long localAddress,
                  vorn_report_trim trim = vorn_report_trim::none);
// The trimming of the report being built, for the counters' tobson.
vorn_report_trim vorn_report_trimming();
