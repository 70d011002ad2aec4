// libFuzzer target for the collector's report decoder: any bytes as a
// packet, checked with no secret (unsigned reports are decoded) and with
// per-project secrets (the top level is read to find the project), then
// decoded, rendered as an exposition and as JSON.
//
//   scripts/fuzz.sh report      (FUZZ_SECONDS, or FUZZ_RUNS for a count)

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collector_metrics.h"
#include "collector_report.h"
#include "collector_store.h"

using namespace vorn_collector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const secret_book open_book;
  static const secret_book *by_project = [] {
    auto *b = new secret_book;
    b->set_project("shop", "Sh0p");
    b->set_default("s3cret");
    return b;
  }();
  check_packet(data, size, *by_project);
  packet_check c = check_packet(data, size, open_book);
  if (c.v != verdict::none) return 0;
  std::string json;
  append_report_json(json, data, c.doc_len, true);
  auto s = std::make_shared<report_snapshot>();
  if (decode_report(data, c.doc_len, metric_catalog::builtin(), *s) != decode_status::ok) return 0;
  s->received = 1;
  collector_counters counters;
  std::string text;
  render_exposition(text, {s}, metric_catalog::builtin(), counters, 1);
  render_status_page(text, {s}, counters, 1);
  return 0;
}
