#pragma once
// Whole writes and reads on a connection, for the test peers.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string_view>

// Sends all of data (never SIGPIPE); false once the connection failed.
inline bool send_all(int c, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = send(c, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data.remove_prefix((size_t)w);
  }
  return true;
}

// Reads exactly n bytes into p; false when the connection ends first.
inline bool read_all(int c, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = read(c, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}
