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

int32_t vorn_counter_failed(vorn_mycustom_counter *c, const char *fmt, ...) {
  vorn_complaint &s = c->complaint;
  char reason[sizeof s.reason];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(reason, sizeof reason, fmt, ap);
  va_end(ap);
  vorn_copy(s.reason, reason);
  s.polls++;
  s.failures++;
  long long now = vorn_now_ms();
  long long first_pause = 2000LL * (config.interval ? config.interval : 1);
  if (s.since_ms == 0) {
    s.since_ms = now;
    s.pause_ms = first_pause;
    s.next_ms = now + s.pause_ms;
    vorn_log(vorn_prio::error, "%s: %s", vorn_counter_name(*c).c_str(), reason);
  } else if (now >= s.next_ms) {
    s.pause_ms = s.pause_ms * 2 > VORN_COMPLAIN_MAX_PAUSE_MS ? VORN_COMPLAIN_MAX_PAUSE_MS : s.pause_ms * 2;
    s.next_ms = now + s.pause_ms;
    vorn_log(vorn_prio::error, "%s: %s (still failing after %u polls)", vorn_counter_name(*c).c_str(), reason,
             s.failures);
  } else if (config.debug) {
    vorn_log(vorn_prio::debug, "%s: %s (%u polls failed)", vorn_counter_name(*c).c_str(), reason, s.failures);
  }
  return 0;
}

int32_t vorn_counter_worked(vorn_mycustom_counter *c) {
  vorn_complaint &s = c->complaint;
  s.polls++;
  if (s.since_ms != 0)
    vorn_log(vorn_prio::info, "%s: works again after %u failed polls", vorn_counter_name(*c).c_str(), s.failures);
  s.since_ms = s.next_ms = s.pause_ms = 0;
  s.failures = 0;
  s.reason[0] = '\0';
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
