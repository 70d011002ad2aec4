// Figures at the edge of their range: a count is never reported negative,
// and a number read from text never wraps.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "bson.h"
#include "bson_check.h"
#include "vorn_fields.h"
#include "vorn_parse.h"
#include "vorn_text.h"

namespace {

// ok is the field the table's ok_offset points at; the other three cover unsigned, signed and real
// values.
struct sample {
  int ok;
  uint64_t count;
  int64_t change;
  double real;
};
using R = sample;
// All three rows are declared int64, whatever their C++ type. Only count has a dump format, so
// only count appears in the dump's field lines.
constexpr vorn_field sample_rows[] = {
    vorn_f<&R::count>("count", vorn_btype::int64, vorn_measure::level, vorn_unit::none, "a count", "count {}\n"),
    vorn_f<&R::change>("change", vorn_btype::int64, vorn_measure::level, vorn_unit::none, "a change"),
    vorn_f<&R::real>("real", vorn_btype::int64, vorn_measure::level, vorn_unit::none, "a real figure"),
};
// A table for this record alone, with report_sample and dump_sample set so one sample is enough to
// report and dump.
constexpr vorn_field_table sample_fields{.kind = "sample",
                                         .report = "Sample",
                                         .element = vorn_element::top,
                                         .object = nullptr,
                                         .failed = vorn_failed::skip,
                                         .report_sample = true,
                                         .dump_sample = true,
                                         .dump_header = "{report}:\n",
                                         .record_size = sizeof(R),
                                         .ok_offset = offsetof(R, ok),
                                         .fields = sample_rows,
                                         .list = nullptr};

// The report element of one sample, as JSON, and the counter's dump.
std::string report_of(sample s, std::string *dump) {
  // c.data points at the by-value copy s, and is cleared before returning because s does not
  // outlive this call.
  vorn_mycustom_counter c{};
  vorn_copy(c.report, "Sample");
  c.data = &s;
  bson *b = vorn_bson_create();
  vorn_bson_init(b);
  vorn_fields_tobson(sample_fields, &c, b);
  vorn_bson_finish(b);
  std::string json = bson_json(b);
  vorn_bson_destroy(b);
  vorn_bson_free(b);
  testing::internal::CaptureStdout();
  // The dump is taken after the BSON has been built, from the same sample.
  vorn_fields_dump(sample_fields, &c);
  *dump = testing::internal::GetCapturedStdout();
  c.data = nullptr;
  return json;
}

// An unsigned figure past 2^63 - 1 (a broken or hostile server, a counter
// near its end) is written as 2^63 - 1, never as a negative number, and the
// debug dump says so; signed figures stay as they are, and a real figure
// written whole is held within the range.
TEST(Figures, ACountIsNeverReportedNegative) {
  struct Case {
    uint64_t count;
    double real;
    const char *json;
    bool noted;
  };
  // 2^63 - 1 is written as it is; 2^63 and 2^64 - 1 are written as 2^63 - 1 and noted. The real
  // figure is held within range: 1e300 becomes 2^63 - 1, -1e300 becomes -2^63, and 2.5 becomes 2.
  // The change stays -5 throughout.
  const Case cases[] = {
      {0, 0, R"("count" : { "$numberLong" : "0" }, "change" : { "$numberLong" : "-5" }, "real" : { "$numberLong" : "0" })", false},
      {9223372036854775807ULL, 1e300,
       R"("count" : { "$numberLong" : "9223372036854775807" }, "change" : { "$numberLong" : "-5" }, "real" : { "$numberLong" : "9223372036854775807" })",
       false},
      {9223372036854775808ULL, -1e300,
       R"("count" : { "$numberLong" : "9223372036854775807" }, "change" : { "$numberLong" : "-5" }, "real" : { "$numberLong" : "-9223372036854775808" })",
       true},
      {18446744073709551615ULL, 2.5,
       R"("count" : { "$numberLong" : "9223372036854775807" }, "change" : { "$numberLong" : "-5" }, "real" : { "$numberLong" : "2" })",
       true},
  };
  for (const Case &c : cases) {
    std::string dump;
    std::string json = report_of({1, c.count, -5, c.real}, &dump);
    EXPECT_EQ(json, std::string("{ ") + c.json + " }") << c.count;
    // The dump's own line shows the raw unsigned value, even when the report holds it at 2^63 - 1.
    EXPECT_NE(dump.find("count " + std::to_string(c.count) + "\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("count is " + std::to_string(c.count) +
                        ", past the largest figure the report holds: reported as 9223372036854775807") !=
                  std::string::npos,
              c.noted)
        << dump;
  }
}

TEST(Figures, TextToNumberHoldsAtTheLargestInsteadOfWrapping) {
  struct Case {
    const char *text;
    uint64_t value;
    bool ok;
  };
  // Reading stops at the first non-digit ("42 rest" gives 42). Any value past 2^64 - 1, however
  // many digits, gives 2^64 - 1 and counts as success. Text with no leading digit gives 0 and
  // false.
  const Case cases[] = {
      {"0", 0, true},
      {"42 rest", 42, true},
      {"18446744073709551615", 18446744073709551615ULL, true},
      {"18446744073709551616", 18446744073709551615ULL, true},
      {"99999999999999999999", 18446744073709551615ULL, true},
      {"184467440737095516150", 18446744073709551615ULL, true},
      {"123456789012345678901234567890", 18446744073709551615ULL, true},
      {"x1", 0, false},
      {"", 0, false},
  };
  for (const Case &c : cases) {
    // ok is seeded with the opposite of the expected flag, so each case proves vorn_to_u64 writes
    // it.
    bool ok = !c.ok;
    EXPECT_EQ(vorn_to_u64(c.text, &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

}  // namespace
