// libFuzzer target for the PHP-FPM status page parser (the text the
// FastCGI records carry).
// seeds: fpm_status_*.bin

#include "fuzz_util.h"
#include "vorn_fpm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vorn_mycustom_data_fpm d{};
  fpm_parse_res(fuzz_text(data, size), d);
  return 0;
}
