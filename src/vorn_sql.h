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
// Client libraries, opened at run time in their library helper (never in
// the agent, never linked)

// A function looked up by name into a pointer of its own type.
struct vorn_dl_symbol {
  const char *name;
  void **slot;
};

// Where a library comes from: what the probes call it, the configuration
// key that names its file, the configured file, the default name, and the
// versioned names a stock machine has, tried when the default name cannot
// be opened.
struct vorn_dl_library {
  const char *label;  // "MySQL client library"
  const char *key;    // "mysql_lib"
  const char *configured;
  const char *default_name;
  std::initializer_list<const char *> versioned;
};

// Opens the library lazily; opened names the file that opened. Null when
// none could be, with why naming every file tried, the loader's reason for
// the first, and the key to set (one short line: it is a poll's reason).
void *vorn_dl_open(const vorn_dl_library &lib, std::string &opened, std::string &why);

// Looks the symbols up in order; the first one missing makes it false, with
// why naming the file, the function and the key to set.
bool vorn_dl_bind(void *handle, const vorn_dl_library &lib, const std::string &file, const vorn_dl_symbol *symbols,
                  size_t count, std::string &why);

// ---------------------------------------------------------------------------
// Polls

// A poll through a client library says why it failed in why: this sets it
// from fmt and returns false, the poll's result.
bool vorn_sql_fail(std::string &why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A library's own time-out in whole seconds for a poll that may take
// wait_ms: the whole seconds of the wait (at least 1), capped by the
// configured seconds when those are above 0. A wait under a second is ended
// by the helper's deadline, not by the library.
unsigned vorn_sql_timeout_s(int32_t configured, long long wait_ms);
