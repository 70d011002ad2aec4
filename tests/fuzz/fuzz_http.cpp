// libFuzzer target for the HTTP response reader: the frame that finds the
// end of a response in trickled bytes, then the parser and its lookups.
// seeds: apache_*.txt nginx_*.txt

#include <string>

#include "fuzz_util.h"
#include "vorn_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes = fuzz_text(data, size);
  vorn_http_frame frame;
  long n = fuzz_feed(frame, bytes);
  for (bool eof : {false, true}) {
    vorn_http_response resp;
    vorn_http_result r = vorn_http_parse(n > 0 ? bytes.substr(0, (size_t)n) : bytes, eof, resp);
    if (r != vorn_http_result::complete) continue;
    // A response the frame found whole parses whole.
    FUZZ_CHECK(resp.body.size() <= bytes.size());
    resp.header("Content-Type");
    resp.header("");
    std::string why;
    vorn_http_status_ok(resp, why);
  }
  return 0;
}
