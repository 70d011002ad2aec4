// libFuzzer target for the Nginx stub_status page parser.
// seeds: nginx_*.txt

#include "fuzz_util.h"
#include "vorn_nginx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vorn_mycustom_data_nginx d{};
  nginx_parse_res(fuzz_text(data, size), d);
  return 0;
}
