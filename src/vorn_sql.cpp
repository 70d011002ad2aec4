/*
 * Splits and checks the SQL service line "<id> <user>:<password>@<host>:<port or socket>", picks
 * columns and integers out of result rows, opens a client library with dlopen and fills function
 * pointers from it, and turns printf-style text and waits into a poll's failure reason and a
 * library time-out in seconds. vorn_db_check explains in why what makes a line unusable, while
 * vorn_db_conf_split only cuts a line into views over the caller's text. vorn_dl_open yields the
 * handle and file name that vorn_dl_bind then needs.
 */
#include "vorn_sql.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "vorn_parse.h"
#include "vorn_probe.h"

// ---------------------------------------------------------------------------
// Service line

vorn_db_conf vorn_db_conf_split(std::string_view conf) {
  // Separators turn into blanks; "user:@host" has an empty password.
  bool empty_pass = conf.find(":@") != std::string_view::npos;
  std::string_view words[5];
  size_t count = 0;
  size_t i = 0;
  auto separator = [](char c) { return c == ':' || c == '@' || vorn_is_blank(c); };
  // The word cap keeps a trailing word from spilling past the last field; words past the cap are
  // ignored.
  while (count < (empty_pass ? 4u : 5u)) {
    while (i < conf.size() && separator(conf[i])) i++;
    size_t b = i;
    while (i < conf.size() && !separator(conf[i])) i++;
    // At the end of the text no word starts, so the remaining fields stay empty views.
    if (b == i) break;
    words[count++] = conf.substr(b, i - b);
  }
  vorn_db_conf c;
  if (empty_pass) {
    c.id = words[0], c.user = words[1], c.host = words[2], c.last = words[3];
  } else {
    c.id = words[0], c.user = words[1], c.pass = words[2], c.host = words[3], c.last = words[4];
  }
  return c;
}

bool vorn_db_is_int(std::string_view w) {
  // A lone "-" or an empty word is not an integer: after the sign is removed nothing is left.
  if (!w.empty() && w[0] == '-') w.remove_prefix(1);
  return !w.empty() && w.find_first_not_of("0123456789") == std::string_view::npos;
}

bool vorn_db_check(std::string_view text, vorn_db_forms forms, std::string &why) {
  std::string_view rest = text;
  std::string_view id = vorn_next_word(rest), target = vorn_next_word(rest);
  // Every ':' and '@' separates words: none may stand inside one.
  if (id.find_first_of(":@") != std::string_view::npos) {
    why = "no id before the credentials";
    return false;
  }
  if (target.find("://") != std::string_view::npos) {
    why = "a URL: the line takes no scheme";
    return false;
  }
  size_t at = target.find('@');
  // Without '@' the user part is empty, so the colon search below fails too and both cases share
  // one message.
  std::string_view user_pass = target.substr(0, at == std::string_view::npos ? 0 : at);
  size_t colon = user_pass.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) {
    why = "no <user>:<password>@ before the address (an empty password is \"<user>:@\")";
    return false;
  }
  if (colon == 0) {
    why = "no user name before the password";
    return false;
  }
  std::string_view address = target.substr(at + 1);
  // A second ':' before the '@', or any '@' after the first one, can only come from the password,
  // since the user may hold neither.
  if (user_pass.find(':', colon + 1) != std::string_view::npos || address.find('@') != std::string_view::npos) {
    why = "the password holds ':' or '@', which this line cannot carry";
    return false;
  }
  // The first ':' after the '@' ends the host, so a socket path may contain further colons.
  colon = address.find(':');
  if (colon == std::string_view::npos) {
    why = "no port after the address";
    return false;
  }
  std::string_view host = address.substr(0, colon), last = address.substr(colon + 1);
  // Any non-digit after the colon selects the socket form, as in "localhost:/run/x.sock"; an empty
  // last word goes on to the port check and fails there.
  if (forms.socket && !last.empty() && last.find_first_not_of("0123456789") != std::string_view::npos) {
    if (host.empty()) {
      why = "no host before the socket path (the form is <host>:<socket path>, as in localhost:/run/x.sock)";
      return false;
    }
    return vorn_probe_check_unix_path(last, why);
  }
  // Only the answer is used: the container name written into this buffer is never read.
  char name[2];
  if (!forms.container && vorn_probe_container(host, name, sizeof name)) {
    why = "a [container] host is not read by this kind of line";
    return false;
  }
  // Short-circuit order: a bad host sets why and the port is not checked.
  return vorn_probe_check_host(host, why) && vorn_probe_check_port(last, why);
}

// ---------------------------------------------------------------------------
// Result rows

unsigned vorn_sql_row::column(std::initializer_list<std::string_view> wanted, unsigned fallback) const {
  // Without names the fallback index is used, but never past n; with n 3 and fallback 5 the result
  // is 3, no column.
  if (!names) return fallback < n ? fallback : n;
  // Columns are the outer loop, so the earliest column matching any wanted name wins, whatever the
  // order of the names.
  for (unsigned i = 0; i < n; i++)
    for (std::string_view w : wanted)
      if (name(i) == w) return i;
  return n;
}

uint64_t vorn_sql_u64(const char *v) { return v ? vorn_to_u64(v) : 0; }

int64_t vorn_sql_i64(const char *v) {
  if (!v) return 0;
  std::string_view s(v);
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  uint64_t u = vorn_to_u64(s);
  // The sign is applied after the digits are read, so "-42" reads 42 and gives -42.
  return negative ? -(int64_t)u : (int64_t)u;
}

// ---------------------------------------------------------------------------
// Client libraries

void *vorn_dl_open(const vorn_dl_library &lib, std::string &opened, std::string &why) {
  std::string tried;
  std::string reason;
  // Each failed attempt adds its name to tried; only the first failure sets reason.
  auto attempt = [&](const char *name) {
    void *h = dlopen(name, RTLD_LAZY);
    if (h) {
      opened = name;
      return h;
    }
    // The loader's reason without the file name it starts with.
    const char *err = dlerror();
    std::string_view text = err ? err : "cannot be opened";
    // Keeps the text after the last ": ", so "x.so: cannot open shared object file: No such file
    // or directory" gives "No such file or directory".
    if (reason.empty()) reason = text.substr(text.rfind(": ") == std::string_view::npos ? 0 : text.rfind(": ") + 2);
    tried += (tried.empty() ? "" : ", ") + std::string(name);
    return h;
  };
  // An empty name would open the agent itself: it is the default name.
  const char *configured = lib.configured[0] ? lib.configured : lib.default_name;
  if (void *h = attempt(configured)) return h;
  // The versioned names are tried only when no other file was configured: a configured file that
  // fails to open is not replaced by a stock one.
  if (strcmp(configured, lib.default_name) == 0)
    for (const char *name : lib.versioned)
      if (void *h = attempt(name)) return h;
  why = std::string("no ") + lib.label + ": tried " + tried + " (" + reason + "); set " + lib.key + " to its file";
  return nullptr;
}

bool vorn_dl_bind(void *handle, const vorn_dl_library &lib, const std::string &file, const vorn_dl_symbol *symbols,
                  size_t count, std::string &why) {
  // Slots are filled in order; on a missing symbol the earlier slots stay set and the later ones
  // are untouched.
  for (size_t i = 0; i < count; i++) {
    *symbols[i].slot = dlsym(handle, symbols[i].name);
    if (!*symbols[i].slot) {
      why = file + " lacks " + symbols[i].name + "; set " + lib.key + " to a " + lib.label;
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Polls

bool vorn_sql_fail(std::string &why, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  // Text longer than the buffer is cut to 511 bytes and stays terminated.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  why = text;
  return false;
}

// For wait_ms 2500: 2 seconds, or 1 when configured is 1; for wait_ms 300 the floor gives 1;
// configured 0 or below leaves the wait's seconds.
unsigned vorn_sql_timeout_s(int32_t configured, long long wait_ms) {
  long long s = wait_ms / 1000;
  if (s < 1) s = 1;
  if (configured > 0 && configured < s) s = configured;
  return (unsigned)s;
}
