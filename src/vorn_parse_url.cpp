/*
 * Splits a service line's "[user[:password]@]host[:port]" with vorn_split_str: first at '@', then
 * at ':' for the credentials and again for the address.
 */
#include "vorn_parse_url.h"

#include <cstring>

#include "vorn_parse.h"

int vorn_split_str(const char *str, char delimiter, const vorn_split_part *parts, int limit) {
  if (limit < 1) return 1;
  for (int i = 0; i < limit; i++)
    if (parts[i].cap) parts[i].buf[0] = '\0';
  int part = 0;
  size_t len = 0;
  auto put = [&](char c) {
    const vorn_split_part &p = parts[part];
    // Characters past a part's capacity are dropped, which keeps room for the terminator; a part
    // of capacity 0 takes nothing.
    if (len + 1 < p.cap) p.buf[len++] = c;
  };
  auto end_part = [&] {
    if (parts[part].cap) parts[part].buf[len] = '\0';
  };
  // In the last part, delimiters are copied as text.
  for (const char *s = str ? str : ""; *s; s++) {
    if (*s == '\\' && (s[1] == delimiter || s[1] == '\\')) {
      put(*++s);
    } else if (*s == delimiter && part + 1 < limit) {
      end_part();
      part++;
      len = 0;
    } else {
      put(*s);
    }
  }
  end_part();
  return 1;
}

int vorn_parse_url(const char *url, vorn_url_parts *parts) {
  memset(parts, 0, sizeof *parts);
  char first[100], second[100];
  vorn_split_part at[2] = {{first, sizeof first}, {second, sizeof second}};
  vorn_split_str(url, '@', at, 2);
  const char *address = first;
  // Without '@', the whole url lands in first and second stays empty, so first is the address. For
  // example, "bob:pw@db:5432" gives user bob, password pw, host db and port 5432.
  if (second[0]) {
    address = second;
    if (first[0]) {
      vorn_split_part colon[2] = {{parts->user, sizeof parts->user}, {parts->pass, sizeof parts->pass}};
      vorn_split_str(first, ':', colon, 2);
    }
  }
  if (!address[0]) return 1;
  char port[10];
  vorn_split_part hp[2] = {{parts->host, sizeof parts->host}, {port, sizeof port}};
  vorn_split_str(address, ':', hp, 2);
  // A port is a whole number up to 65535; anything else reads as no port.
  bool ok = false;
  // An empty port buffer gives ok false and port 0; text cut to nine characters that reads above
  // 65535 also gives 0.
  uint64_t p = vorn_to_u64(port, &ok);
  parts->port = ok && p <= 65535 ? (uint32_t)p : 0;
  return 1;
}
