// libFuzzer target for the Apache status page parser (mod_status "?auto").
// seeds: apache_*.txt

#include <string>

#include "fuzz_util.h"
#include "vorn_apache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vorn_mycustom_data_apache d{};
  apache_parse_res(fuzz_text(data, size), d);
  return 0;
}
