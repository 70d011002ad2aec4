#pragma once
// Helpers of the fuzz targets: hostile bytes as a peer would send them.

#include <cstddef>
#include <cstdint>
#include <string_view>

// Fails the run (a finding) when a parser breaks one of its promises.
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// Feeds a reply to a frame as a socket would hand it over: growing prefixes
// (about a dozen steps, of sizes the bytes themselves choose), then the
// whole with the peer closed. Returns the frame's last answer; checks that a
// complete reply is never longer than what was received.
template <typename Frame>
long fuzz_feed(Frame &frame, std::string_view bytes) {
  size_t have = 0;
  while (have < bytes.size()) {
    have += 1 + (size_t)((unsigned char)bytes[have] % 16) * bytes.size() / 128;
    if (have > bytes.size()) have = bytes.size();
    long n = frame(bytes.substr(0, have), false);
    FUZZ_CHECK(n >= -1 && n <= (long)have);
    if (n != 0) return n;
  }
  long n = frame(bytes, true);
  FUZZ_CHECK(n >= -1 && n <= (long)bytes.size());
  return n;
}

inline std::string_view fuzz_text(const uint8_t *data, size_t size) {
  return std::string_view(reinterpret_cast<const char *>(data), size);
}
