/*
 * Builds a counter's display name from its kind (or report), id and configuration line, and keeps
 * each failure's state in a vorn_complaint record. The first failure is logged at once and sets a
 * pause of two intervals. Later failures are logged only once that pause has run out, and each
 * such telling doubles the pause up to the hour cap. A success logs the recovery and clears the
 * record. The printf-style entry points format the reason into a buffer sized like the record's
 * reason field, then hand it on with the current monotonic time.
 */
#include "vorn_complain.h"

#include <cstdarg>
#include <cstdio>

#include "vorn_clock.h"
#include "vorn_config.h"
#include "vorn_log.h"
#include "vorn_registry.h"
#include "vorn_text.h"

std::string vorn_counter_name(const vorn_mycustom_counter &c) {
  std::string out = "[";
  out += c.kind ? c.kind->name : c.report;
  out += "]";
  if (c.id[0]) {
    out += ' ';
    out += c.id;
  }
  if (c.conf_line > 0) {
    out += " (";
    out += vorn_config_file_name(c.conf_file);
    out += ':';
    out += std::to_string(c.conf_line);
    out += ')';
  }
  return out;
}

namespace {

void complain(vorn_complaint &s, const char *who, const char *reason) { vorn_complain_at(s, who, reason, vorn_now_ms()); }

}  // namespace

void vorn_complain_at(vorn_complaint &s, const char *who, const char *reason, long long now) {
  vorn_copy(s.reason, reason);
  s.polls++;
  // The count is tested before its increment, so only the first failure of a run lands here; with
  // an interval of 15 the first pause is 30000 ms.
  if (s.failures++ == 0) {
    s.since_ms = now;
    s.pause_ms = 2000LL * (config.interval ? config.interval : 1);
    s.next_ms = now + s.pause_ms;
    vorn_log(vorn_prio::error, "%s: %s", who, reason);
  } else if (now >= s.next_ms) {
    // Doubling example: 30000 becomes 60000, then 120000, and so on until it would pass 3600000,
    // where it stays.
    s.pause_ms = s.pause_ms * 2 > VORN_COMPLAIN_MAX_PAUSE_MS ? VORN_COMPLAIN_MAX_PAUSE_MS : s.pause_ms * 2;
    s.next_ms = now + s.pause_ms;
    vorn_log(vorn_prio::error, "%s: %s (still failing after %u polls)", who, reason, s.failures);
  } else if (config.debug) {
    vorn_log(vorn_prio::debug, "%s: %s (%u polls failed)", who, reason, s.failures);
  }
}

void vorn_complain(vorn_complaint &s, const char *who, const char *fmt, ...) {
  char reason[sizeof s.reason];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  complain(s, who, reason);
}

void vorn_release(vorn_complaint &s, const char *who) {
  s.polls++;
  if (s.failures != 0) vorn_log(vorn_prio::info, "%s: works again after %u failed polls", who, s.failures);
  // The poll count survives the reset; only the failure run's state is cleared.
  s.since_ms = s.next_ms = s.pause_ms = 0;
  s.failures = 0;
  s.reason[0] = '\0';
}

int32_t vorn_counter_failed(vorn_mycustom_counter *c, const char *fmt, ...) {
  char reason[sizeof c->complaint.reason];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  complain(c->complaint, vorn_counter_name(*c).c_str(), reason);
  return 0;
}

int32_t vorn_counter_worked(vorn_mycustom_counter *c) {
  // A failing counter goes through vorn_release, which logs the recovery and counts the poll
  // itself, so polls is incremented only once either way.
  if (c->complaint.failures != 0)
    vorn_release(c->complaint, vorn_counter_name(*c).c_str());
  else
    c->complaint.polls++;
  return 1;
}

void vorn_debug(const char *fmt, ...) {
  if (!config.debug) return;
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  vorn_log(vorn_prio::debug, "%s", line);
}

void vorn_debug_text(const char *text) {
  if (config.debug) fputs(text, stdout);
}
