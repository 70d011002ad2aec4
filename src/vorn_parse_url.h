#pragma once
// The small URL of a service line, "[user[:password]@]host[:port]", with
// backslash escapes for '@' and ':' in the user name and password.

#include <cstddef>
#include <cstdint>

struct vorn_url_parts {
  char user[100];
  char pass[100];
  char host[100];
  uint32_t port;
};

// One output buffer of vorn_split_str and its capacity in bytes.
struct vorn_split_part {
  char *buf;
  size_t cap;
};

// Copies str into parts[0], parts[1], ..., starting a new part at each
// delimiter while fewer than `limit` parts have been started (the last part
// keeps any further delimiters). A backslash before the delimiter copies the
// delimiter, two backslashes copy one, any other backslash is copied as it
// is. Each part is cut to its capacity and terminated. Returns 1.
int vorn_split_str(const char *str, char delimiter, const vorn_split_part *parts, int limit);

// Splits url into user, password, host and port (0 when missing or not a
// port number). Returns 1.
int vorn_parse_url(const char *url, vorn_url_parts *parts);
