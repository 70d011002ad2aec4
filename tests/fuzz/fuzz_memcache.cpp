// libFuzzer target for the Memcached reply: the frames of a stats reply
// (ended by "END\r\n") and of a one-line error, then the stats parser.
// seeds: memcached_stats_reply.txt

#include "fuzz_util.h"
#include "vorn_memcache.h"
#include "vorn_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes = fuzz_text(data, size);
  vorn_frame_terminator end{"END\r\n"};
  long n = fuzz_feed(end, bytes);
  vorn_frame_line line;
  fuzz_feed(line, bytes);
  vorn_mycustom_data_memcache d{};
  memcache_parse_stats(n > 0 ? bytes.substr(0, (size_t)n) : bytes, d);
  return 0;
}
