// libFuzzer target for the URL splitter of the service lines and the
// delimited-text splitter under it.
// seeds: none

#include <string>

#include "fuzz_util.h"
#include "vorn_parse_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the delimiter (a character of the text: never its
  // end) and the number of parts; the rest is a C string (cut at its first
  // NUL).
  char delimiter = data[0] ? (char)data[0] : ':';
  int limit = 1 + data[0] % 4;
  std::string text(fuzz_text(data + 1, size - 1));
  vorn_url_parts parts{};
  vorn_parse_url(text.c_str(), &parts);
  char a[1], b[7], c[64], d[2];
  const vorn_split_part split[] = {{a, sizeof a}, {b, sizeof b}, {c, sizeof c}, {d, sizeof d}};
  vorn_split_str(text.c_str(), delimiter, split, limit);
  return 0;
}
