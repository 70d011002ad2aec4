// libFuzzer target for the Redis reply: the frame of a bulk or one-line
// reply in trickled bytes, then the INFO text parser.
// seeds: redis7_info_reply.txt

#include "fuzz_util.h"
#include "vorn_probe.h"
#include "vorn_redis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes = fuzz_text(data, size);
  vorn_frame_redis frame;
  long n = fuzz_feed(frame, bytes);
  std::string_view reply = n > 0 ? bytes.substr(0, (size_t)n) : bytes;
  reply.remove_prefix(reply.find('\n') + 1);
  vorn_mycustom_data_redis d{};
  redis_parse_info(reply, d);
  return 0;
}
