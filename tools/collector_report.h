#pragma once
// One packet from an agent: its framing and signature checked, its report
// decoded into the samples the exposition shows. Pure functions over bytes:
// no sockets, no clocks, no locks (the fuzz target drives them directly).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector_metrics.h"

namespace vorn_collector {

// A signed packet larger than this (64 KiB) is not read: UDP cannot carry
// more anyway, and a TCP sender that goes on is cut off.
constexpr size_t max_packet_bytes = 64 * 1024;

// Reports whose nesting is deeper than this are refused whole; the agent's
// deepest is 4 (report, service array, service, alert list).
constexpr int max_report_depth = 8;

// ---------------------------------------------------------------------------
// Secrets

// The secret that signs the reports of each project, and the one for every
// other report (agents with a numeric id have no project).
class secret_book {
 public:
  void set_default(std::string secret) { default_ = std::move(secret), has_default_ = true; }
  void set_project(std::string project, std::string secret) { projects_[std::move(project)] = std::move(secret); }
  bool empty() const { return !has_default_ && projects_.empty(); }
  size_t projects() const { return projects_.size(); }
  // The project's secret, else the default one, else null.
  const std::string *for_project(std::string_view project) const;

 private:
  std::unordered_map<std::string, std::string> projects_;
  std::string default_;
  bool has_default_ = false;
};

// Reads a secret file: "SECRET" or "* SECRET" sets the secret of every
// project, "PROJECT SECRET" one project's; blank lines and lines starting
// with '#' are skipped. Returns false with a reason in `error`.
bool parse_secret_file(std::string_view text, secret_book &book, std::string &error);

// ---------------------------------------------------------------------------
// Framing and signature

enum class verdict : uint8_t {
  ok,         // signed with the project's secret
  none,       // no secret here and none sent
  missing,    // a secret here, none sent
  bad,        // signed with another secret
  unchecked,  // signed, but no secret here for its project
  malformed,  // not a report
  too_large,  // more than max_packet_bytes
};
const char *verdict_name(verdict v);

enum class drop_reason : uint8_t { bad_signature, not_decodable, too_large, unknown_project, too_many_agents };
constexpr int drop_reasons = 5;
const char *drop_reason_name(drop_reason r);

// The reason a packet with this verdict is dropped; false for ok and none.
bool dropped_for(verdict v, drop_reason &r);

struct packet_check {
  verdict v;
  size_t doc_len;  // the report document's length within the packet
};

// The packet is a BSON document, then (when signed) the 40 lowercase hex
// digits of SHA-1(document + secret); the secret is the one of the
// report's project (its "project_name").
packet_check check_packet(const uint8_t *p, size_t n, const secret_book &secrets);

// ---------------------------------------------------------------------------
// Decoding

struct sample {
  uint16_t family;  // index into the catalog's families
  uint16_t labels;  // the element's label set (0: none)
  uint32_t order;   // its place in the report (the first of a repeated series wins)
  double value;     // in the family's unit
};

// The latest report of one agent, as the exposition shows it. Immutable
// once decoded: the store swaps whole snapshots.
struct report_snapshot {
  std::string key;           // "id:42" or "uuid:...", the agent's identity
  std::string agent_labels;  // id="42",server="web1" (escaped, no braces)
  std::string server;        // as sent (for the status page)
  std::string project;
  uint32_t interval = 0;     // seconds between the agent's reports (1..86400)
  double received = 0;       // when the collector took it (Unix seconds)
  std::vector<sample> samples;    // ordered by family, then label set
  std::string label_text;         // the label sets, one after the other
  std::vector<uint32_t> label_ends;

  std::string_view labels(uint16_t i) const {
    uint32_t from = i == 0 ? 0 : label_ends[i - 1];
    return std::string_view(label_text).substr(from, label_ends[i] - from);
  }
  // Bytes this snapshot holds (for the memory figures).
  size_t footprint() const;
};

enum class decode_status : uint8_t { ok, not_decodable };

// Decodes a report document (signature already checked). The agent's
// identity fields must be valid UTF-8; element names that are not are kept
// with their bad bytes written as \xNN.
decode_status decode_report(const uint8_t *doc, size_t len, const metric_catalog &catalog, report_snapshot &out);

// ---------------------------------------------------------------------------
// Text

// Appends a label value escaped for the Prometheus text format: \ " and
// newline escaped, bytes that are not UTF-8 written as \xNN.
void append_label_value(std::string &out, std::string_view raw);

// Whether the document is well-formed BSON, no deeper than max_report_depth.
bool well_formed_report(const uint8_t *doc, size_t len);

// Appends the report as JSON (an array whose keys are not its indices is
// shown as an object); `doc` must have passed check_packet.
void append_report_json(std::string &out, const uint8_t *doc, size_t len, bool pretty);

// Whether text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

}  // namespace vorn_collector
