// libFuzzer target for the Beanstalkd reply: the frame of "OK <bytes>" and
// its body in trickled bytes, then the stats parser.
// seeds: beanstalkd_stats_reply.txt

#include "fuzz_util.h"
#include "vorn_beanstalk.h"
#include "vorn_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes = fuzz_text(data, size);
  vorn_frame_counted frame;
  long n = fuzz_feed(frame, bytes);
  vorn_mycustom_data_beanstalk d{};
  beanstalk_parse_stats(n > 0 ? bytes.substr(0, (size_t)n) : bytes, d);
  return 0;
}
