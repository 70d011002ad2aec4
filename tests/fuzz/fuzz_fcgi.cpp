// libFuzzer target for the FastCGI record reader: a PHP-FPM answer fed in
// pieces to the reader and to the frame, then its page parsed.
// seeds: fpm_status_*.bin

#include "fuzz_util.h"
#include "vorn_fpm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view bytes = fuzz_text(data, size);
  fcgi_frame frame;
  fuzz_feed(frame, bytes);

  fcgi_response_reader reader;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t step = 1 + (unsigned char)bytes[at] % 16 * bytes.size() / 128;
    if (step > bytes.size() - at) step = bytes.size() - at;
    fcgi_response_reader::result r = reader.feed(bytes.substr(at, step));
    at += step;
    if (r == fcgi_response_reader::result::bad) return 0;
    if (r == fcgi_response_reader::result::ended) {
      FUZZ_CHECK(reader.end_offset() <= at);
      if (reader.has_stdout()) {
        vorn_mycustom_data_fpm d{};
        fpm_parse_res(reader.stdout_text(), d);
      }
      return 0;
    }
  }
  return 0;
}
