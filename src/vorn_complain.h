#pragma once
// The failure reporter. A counter's failure is told once when it starts,
// naming the configuration line it comes from and the reason:
//
//   [redis] cache (/etc/vorn.d/app.conf:3): connect: connect failed
//
// told again while it lasts only after a pause that doubles, from two
// intervals up to an hour; and once when the counter works again. With
// --debug every failed poll is told. A counter's state (working, or failing
// and why) stays in its record for whoever asks (the test mode).

#include <cstdint>
#include <string>

#include "mycustom.h"

// Records that c's poll failed, for the reason fmt gives (no line feed);
// returns 0, the update's result.
int32_t vorn_counter_failed(vorn_mycustom_counter *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Records that c's poll worked; returns 1, the update's result.
int32_t vorn_counter_worked(vorn_mycustom_counter *c);
// Whether c's last poll failed.
inline bool vorn_counter_failing(const vorn_mycustom_counter &c) { return c.complaint.failures != 0; }

// The same for anything else that can fail again and again (the container
// engine, the collector): who names it in the lines.
void vorn_complain(vorn_complaint &s, const char *who, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void vorn_release(vorn_complaint &s, const char *who);
// vorn_complain with the reason made and the time (monotonic ms) given.
void vorn_complain_at(vorn_complaint &s, const char *who, const char *reason, long long now_ms);

// The line a counter comes from: "[redis] cache (/etc/vorn.d/app.conf:3)";
// "[cpu]" for a built-in counter.
std::string vorn_counter_name(const vorn_mycustom_counter &c);

// Text printed as it is, only with --debug.
void vorn_debug_text(const char *text);
// A line printed only with --debug (no line feed).
void vorn_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The longest pause between two tellings of one failure.
constexpr long long VORN_COMPLAIN_MAX_PAUSE_MS = 3600 * 1000LL;
