#pragma once
// What the SQL probes (MySQL, Sphinx, PostgreSQL) share: the service line
// "<id> <user>:<password>@<host>:<port or socket>", result rows as the
// parsers see them, the client libraries opened at run time, and the
// time-outs handed to those libraries.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// ---------------------------------------------------------------------------
// Service line

// The words of a service line: every ':' and '@' is a separator, and ":@"
// means an empty password. Missing words are empty. The views point into the
// text given.
struct vorn_db_conf {
  std::string_view id, user, pass, host, last;
};
vorn_db_conf vorn_db_conf_split(std::string_view conf);

// An integer as the service lines write a port: an optional '-' and one or
// more decimal digits, nothing else.
bool vorn_db_is_int(std::string_view w);

// The addresses a kind's service line may give after the '@' besides
// "<IPv4 address>:<port>".
struct vorn_db_forms {
  bool socket;     // "<host>:<absolute socket path>" (the host word is not used then)
  bool container;  // "[<container>]:<port>"
};
// Whether a service line's text ("<id> <user>:<password>@<host>:<port>") is
// one the probe can use: an id, a user, a password without ':' or '@'
// (empty: "<user>:@"), an IPv4 address and a port from 1 to 65535, or the
// forms allowed. False with what is wrong in why, which never holds the
// password.
bool vorn_db_check(std::string_view text, vorn_db_forms forms, std::string &why);

// ---------------------------------------------------------------------------
// Result rows

// One row of a result: its values (null for SQL NULL) and, when the library
// gave them, its column names.
struct vorn_sql_row {
  const char *const *values = nullptr;
  const char *const *names = nullptr;
  unsigned n = 0;

  const char *at(unsigned i) const { return i < n ? values[i] : nullptr; }
  std::string_view name(unsigned i) const {
    return names && i < n && names[i] ? std::string_view(names[i]) : std::string_view();
  }
  // Index of the first column with one of the names, or fallback when the
  // names are unknown; n (no column) when none matches.
  unsigned column(std::initializer_list<std::string_view> wanted, unsigned fallback) const;
};

// Leading decimal digits of a value as unsigned 64 bits; 0 for null or text
// that does not start with a digit.
uint64_t vorn_sql_u64(const char *v);
// A signed 64-bit decimal; 0 for null or text that is not one.
int64_t vorn_sql_i64(const char *v);

// ---------------------------------------------------------------------------
// Client libraries opened at run time

// A function looked up by name into a pointer of its own type.
struct vorn_dl_symbol {
  const char *name;
  void **slot;
};

// Opens the library lazily: the configured file, or, when that is the
// default name and cannot be opened, the first of the versioned names a
// stock machine has. Prints "<label>: opened <file>" when another file than
// the configured one was opened; "dlopen error: ..." on standard error when
// none could be. Null on failure.
void *vorn_dl_open(const char *label, const char *configured, const char *default_name,
                   std::initializer_list<const char *> versioned);

// Looks the symbols up in order; the first one missing prints
// "dlsym(<name>) error: <loader's text>" on standard error and returns false.
bool vorn_dl_bind(void *handle, const vorn_dl_symbol *symbols, size_t count);

// ---------------------------------------------------------------------------
// Polls

// A poll through a client library says why it failed in why: this sets it
// from fmt and returns false, the poll's result.
bool vorn_sql_fail(std::string &why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Time-outs of the client libraries

// The probe's wait in whole seconds (at least 1), capped by the configured
// seconds when those are above 0: a library's own time-out never runs past
// the probe's share of the update phase.
unsigned vorn_sql_timeout_s(int32_t configured);
