/*
 * Checks, decodes and renders the BSON reports that agents send. check_packet frames a packet as
 * one document, optionally followed by 40 hex characters of SHA-1 over the document and a secret;
 * the secret comes from a secret_book that parse_secret_file fills, chosen by the project named at
 * the document's top level. decode_report first checks the whole tree with well_formed, then walks
 * it again, turning fields the metric_catalog knows into samples whose label sets are stored once
 * each in label_text and label_ends, and derives the agent's key and labels. append_report_json
 * prints a well-formed document as JSON. Every read goes through doc_walk, which checks each
 * length against the bytes that are present.
 */
#include "collector_report.h"

// The plain SHA-1 functions, as the agent signs with them: no provider
// lookup on every packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vorn_collector {

// ---------------------------------------------------------------------------
// Secrets

const std::string *secret_book::for_project(std::string_view project) const {
  // An empty project name, or a book with no per-project secrets, goes straight to the default;
  // nullptr when neither matches, which check_packet reports as unchecked.
  if (!project.empty() && !projects_.empty()) {
    auto at = projects_.find(std::string(project));
    if (at != projects_.end()) return &at->second;
  }
  return has_default_ ? &default_ : nullptr;
}

namespace {

// Cuts the first run of characters other than space, tab and CR off the front of line. For example
// "  a b" gives "a" and leaves " b"; a line of blanks only gives an empty word and is emptied
// itself.
std::string_view next_word(std::string_view &line) {
  size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(b);
  size_t e = line.find_first_of(" \t\r");
  std::string_view w = line.substr(0, e);
  line.remove_prefix(e == std::string_view::npos ? line.size() : e);
  return w;
}

}  // namespace

bool parse_secret_file(std::string_view text, secret_book &book, std::string &error) {
  int number = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Skips the newline itself; a last line without one takes the rest of the text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    number++;
    std::string_view first = next_word(line);
    // Blank lines and lines whose first word starts with '#' hold nothing.
    if (first.empty() || first[0] == '#') continue;
    std::string_view second = next_word(line);
    // A third word on a line is an error naming the line, counted from 1.
    if (!next_word(line).empty()) {
      error = "line " + std::to_string(number) + ": more than a project and its secret";
      return false;
    }
    // A lone word is the default secret itself; "*" followed by a secret also sets the default.
    if (second.empty() || first == "*")
      book.set_default(std::string(second.empty() ? first : second));
    else
      book.set_project(std::string(first), std::string(second));
  }
  // A file of comments and blank lines only is refused.
  if (book.empty()) {
    error = "no secret in the file";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// BSON, read with every length checked against what is there

namespace {

// BSON stores integers little-endian; the caller must make sure four bytes are there.
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32; }

// The element types the walker can size; any other type byte fails the walk.
enum : uint8_t {
  t_double = 0x01,
  t_string = 0x02,
  t_document = 0x03,
  t_array = 0x04,
  t_binary = 0x05,
  t_undefined = 0x06,
  t_oid = 0x07,
  t_bool = 0x08,
  t_datetime = 0x09,
  t_null = 0x0A,
  t_int32 = 0x10,
  t_timestamp = 0x11,
  t_int64 = 0x12,
  t_decimal128 = 0x13,
  t_maxkey = 0x7F,
  t_minkey = 0xFF,
};

// One element as doc_walk finds it: key and value point into the walked buffer and stay valid only
// while it lives; size counts the whole value, with any length prefix and trailing 0.
struct element {
  uint8_t type;
  std::string_view key;
  const uint8_t *value;
  size_t size;
};

// Walks the elements of one document. A document is its int32 length, its
// elements, and a 0 byte; a walk that meets anything else stops with
// failed() set.
class doc_walk {
 public:
  // The declared length must cover at least its own 4 bytes and the closing 0, fit in avail and
  // end on a 0 byte; for example avail 10 with a declared 12 fails. On failure at_ and end_ stay
  // null, so next returns false at once.
  doc_walk(const uint8_t *p, size_t avail) {
    uint32_t len = avail < 5 ? 0 : le32(p);
    if (len < 5 || len > avail || p[len - 1] != 0) {
      fail();
      return;
    }
    at_ = p + 4;
    end_ = p + len - 1;  // the closing 0
  }
  explicit doc_walk(const element &e) : doc_walk(e.value, e.size) {}

  bool failed() const { return failed_; }

  // Returns false both at the closing 0 and on a bad element; only failed() tells the two apart.
  bool next(element &e) {
    if (failed_ || at_ >= end_) return false;
    e.type = *at_++;
    // Keys are short: a plain scan beats a memchr call over the rest.
    const uint8_t *key_end = at_;
    while (key_end < end_ && *key_end) key_end++;
    // A key must end with its 0 before the document's closing 0.
    if (key_end == end_) return fail(), false;
    e.key = std::string_view((const char *)at_, (size_t)(key_end - at_));
    at_ = key_end + 1;
    // left counts the bytes up to this document's closing 0, so no value may reach into it.
    size_t left = (size_t)(end_ - at_), size;
    switch (e.type) {
      case t_undefined:
      case t_null:
      case t_maxkey:
      case t_minkey: size = 0; break;
      case t_bool:
        size = 1;
        // Only 0 and 1 are booleans; with no byte left the size check below fails it instead.
        if (left >= 1 && at_[0] > 1) return fail(), false;
        break;
      case t_int32: size = 4; break;
      case t_double:
      case t_datetime:
      case t_timestamp:
      case t_int64: size = 8; break;
      case t_oid: size = 12; break;
      case t_decimal128: size = 16; break;
      case t_string:
        if (left < 4) return fail(), false;
        // A string's length counts its text and trailing 0 but not itself: "hi" is 03 00 00 00 'h'
        // 'i' 00, so size 7.
        size = 4 + (size_t)le32(at_);
        // At least the terminating 0, and the 0 where the length says.
        if (size < 5 || size > left || at_[size - 1] != 0) return fail(), false;
        break;
      case t_document:
      case t_array:
        if (left < 4) return fail(), false;
        // An embedded document's length, unlike a string's, includes its own 4-byte prefix.
        size = le32(at_);
        if (size < 5 || size > left || at_[size - 1] != 0) return fail(), false;
        break;
      case t_binary:
        if (left < 5) return fail(), false;
        // Binary is a 4-byte length, a subtype byte, then that many bytes.
        size = 5 + (size_t)le32(at_);
        break;
      default: return fail(), false;
    }
    // Catches the fixed sizes and binary, whose sizes were not checked against left above.
    if (size > left) return fail(), false;
    e.value = at_;
    e.size = size;
    at_ += size;
    return true;
  }

 private:
  void fail() { failed_ = true; }
  const uint8_t *at_ = nullptr;
  const uint8_t *end_ = nullptr;
  bool failed_ = false;
};

// The whole tree is well-formed and no deeper than max_report_depth.
bool well_formed(const uint8_t *p, size_t n, int depth) {
  // The top document is depth 0, so nesting past max_report_depth refuses the whole tree.
  if (depth > max_report_depth) return false;
  doc_walk w(p, n);
  element e;
  while (w.next(e))
    if ((e.type == t_document || e.type == t_array) && !well_formed(e.value, e.size, depth + 1)) return false;
  return !w.failed();
}

// Drops the length prefix and the trailing 0; any other type reads as empty, like an absent field.
std::string_view as_string(const element &e) {
  if (e.type != t_string) return {};
  return std::string_view((const char *)e.value + 4, e.size - 5);
}

// The double's bits are copied rather than cast so the IEEE value is kept; a bool counts as 0 or
// 1. Sizes were already checked by doc_walk.
bool as_number(const element &e, double &v) {
  switch (e.type) {
    case t_double: {
      uint64_t bits = le64(e.value);
      memcpy(&v, &bits, sizeof v);
      return true;
    }
    case t_int32: v = (double)(int32_t)le32(e.value); return true;
    case t_int64: v = (double)(int64_t)le64(e.value); return true;
    case t_bool: v = e.value[0] ? 1 : 0; return true;
    default: return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8 and escaping

namespace {

// Length of the well-formed UTF-8 character at s[i], or 0.
size_t utf8_char(std::string_view s, size_t i) {
  // A continuation byte must exist and have the form 10xxxxxx.
  auto cont = [&](size_t k) { return i + k < s.size() && ((unsigned char)s[i + k] & 0xC0) == 0x80; };
  unsigned char c = (unsigned char)s[i];
  if (c < 0x80) return 1;
  // C0 and C1 would only start overlong two-byte forms, so they are refused.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = (unsigned char)s[i + 1];
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = (unsigned char)s[i + 1];
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return 0;  // overlong, beyond U+10FFFF
    return 4;
  }
  return 0;
}

constexpr char hex_digits[] = "0123456789abcdef";

}  // namespace

// An empty text is valid.
bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_char(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Escapes a label value for the text exposition: backslash, quote and newline get backslash
// escapes, and each byte that does not start a well-formed character is written as two
// backslashes, x and two hex digits (0xFF becomes \\xff), so the output stays valid UTF-8.
void append_label_value(std::string &out, std::string_view raw) {
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    size_t n = utf8_char(raw, i);
    if (n == 0) {
      out += "\\\\x";
      out += hex_digits[(unsigned char)c >> 4];
      out += hex_digits[(unsigned char)c & 15];
      // Only one byte is skipped, so the bytes after it get their own try.
      i++;
      continue;
    }
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out.append(raw.data() + i, n);
    i += n;
  }
}

// ---------------------------------------------------------------------------
// Framing and signature

const char *verdict_name(verdict v) {
  switch (v) {
    case verdict::ok: return "ok";
    case verdict::none: return "none";
    case verdict::missing: return "missing";
    case verdict::bad: return "bad";
    case verdict::unchecked: return "unchecked";
    case verdict::malformed: return "malformed";
    case verdict::too_large: return "too_large";
  }
  // A value outside the enumerators reads as malformed.
  return "malformed";
}

const char *drop_reason_name(drop_reason r) {
  switch (r) {
    case drop_reason::bad_signature: return "bad_signature";
    case drop_reason::not_decodable: return "not_decodable";
    case drop_reason::too_large: return "too_large";
    case drop_reason::unknown_project: return "unknown_project";
    case drop_reason::too_many_agents: return "too_many_agents";
  }
  return "not_decodable";
}

// False for ok and none, which keep the packet; every other verdict sets the reason it is dropped
// for.
bool dropped_for(verdict v, drop_reason &r) {
  switch (v) {
    case verdict::ok:
    case verdict::none: return false;
    case verdict::missing:
    case verdict::bad: r = drop_reason::bad_signature; return true;
    case verdict::unchecked: r = drop_reason::unknown_project; return true;
    case verdict::too_large: r = drop_reason::too_large; return true;
    case verdict::malformed: r = drop_reason::not_decodable; return true;
  }
  r = drop_reason::not_decodable;
  return true;
}

packet_check check_packet(const uint8_t *p, size_t n, const secret_book &secrets) {
  // The size cap comes before any byte is read.
  if (n > max_packet_bytes) return {verdict::too_large, 0};
  // Fewer than 5 bytes cannot hold even an empty document.
  if (n < 5) return {verdict::malformed, 0};
  size_t doc_len = le32(p);
  if (doc_len < 5 || doc_len > n || p[doc_len - 1] != 0) return {verdict::malformed, 0};
  // Signed means the document plus exactly 40 bytes: for a 100-byte document, 100 bytes is
  // unsigned, 140 signed, anything else malformed.
  bool is_signed = n == doc_len + 40;
  if (n != doc_len && !is_signed) return {verdict::malformed, 0};
  // With no secrets at all nothing is verified: signed packets come back unchecked and unsigned
  // ones none.
  if (secrets.empty()) return {is_signed ? verdict::unchecked : verdict::none, doc_len};
  // The project names the secret (when secrets differ by project); the
  // document is not trusted yet, so only its top level is read, and every
  // length checked.
  std::string_view project;
  if (secrets.projects() > 0) {
    doc_walk top(p, doc_len);
    for (element e; top.next(e);)
      if (e.type == t_string && e.key == "project_name") {
        project = as_string(e);
        break;
      }
    // Only a walk that fails before project_name is found refuses the packet here.
    if (top.failed()) return {verdict::malformed, 0};
  }
  const std::string *secret = secrets.for_project(project);
  // No secret for this project and no default: the signature cannot be checked.
  if (!secret) return {verdict::unchecked, doc_len};
  // A secret applies but the packet carries no signature.
  if (!is_signed) return {verdict::missing, doc_len};
  // The signature is SHA-1 over the document bytes followed by the secret, as 40 lowercase hex
  // digits; uppercase digits from a sender would compare as bad.
  SHA_CTX ctx;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1_Init(&ctx);
  SHA1_Update(&ctx, p, doc_len);
  SHA1_Update(&ctx, secret->data(), secret->size());
  SHA1_Final(digest, &ctx);
  char hex[40];
  for (int i = 0; i < SHA_DIGEST_LENGTH; i++) {
    hex[2 * i] = hex_digits[digest[i] >> 4];
    hex[2 * i + 1] = hex_digits[digest[i] & 15];
  }
  // CRYPTO_memcmp takes the same time wherever the first difference is.
  bool same = CRYPTO_memcmp(hex, p + doc_len, 40) == 0;
  return {same ? verdict::ok : verdict::bad, doc_len};
}

// ---------------------------------------------------------------------------
// Decoding

size_t report_snapshot::footprint() const {
  // Counts capacities, not sizes, so reserved but unused room is included; allocator overhead is
  // not.
  return sizeof *this + key.capacity() + agent_labels.capacity() + server.capacity() + project.capacity() +
         samples.capacity() * sizeof(sample) + label_text.capacity() + label_ends.capacity() * sizeof(uint32_t);
}

namespace {

constexpr size_t max_identity_bytes = 256;

// Fills one report_snapshot. Label set 0 is the empty set; set i is label_text from
// label_ends[i-1] to label_ends[i], so ends {0,10,25} hold set 1 at [0,10) and set 2 at [10,25).
struct decoder {
  const metric_catalog &catalog;
  report_snapshot &out;
  // Label sets of this report by their text, so that two elements with the
  // same labels share one set (and their samples can be told apart): a
  // scan while there are few, a map past that.
  std::unordered_map<std::string, uint16_t> many_sets;
  std::string scratch;
  bool overflow = false;

  // Returns the index of the set with the same text, appending a new one when there is none. Up to
  // 64 ends the sets are scanned; the first time a new set goes past that, every earlier set is
  // copied into many_sets, which is used from then on.
  uint16_t label_set(const std::string &text) {
    size_t n = out.label_ends.size();
    if (n <= 64) {
      for (size_t i = 1; i < n; i++) {
        uint32_t from = out.label_ends[i - 1], len = out.label_ends[i] - from;
        if (len == text.size() && out.label_text.compare(from, len, text) == 0) return (uint16_t)i;
      }
    } else {
      auto at = many_sets.find(text);
      if (at != many_sets.end()) return at->second;
    }
    // Keeps every index within uint16_t; past that overflow is set and decode_report refuses the
    // report.
    if (n >= UINT16_MAX) {
      overflow = true;
      return 0;
    }
    out.label_text += text;
    out.label_ends.push_back((uint32_t)out.label_text.size());
    if (n + 1 > 64) {
      if (many_sets.empty())
        for (size_t i = 1; i < n; i++)
          many_sets.emplace(std::string(out.labels((uint16_t)i)), (uint16_t)i);
      many_sets.emplace(text, (uint16_t)n);
    }
    return (uint16_t)n;
  }

  // The figures of one element: numbers become samples of their families,
  // texts the labels of their info families.
  // An element whose "ok" is 0 failed its query: it gives no samples (its
  // figures are zeros, not measurements).
  void element_figures(const section_def &section, const uint8_t *p, size_t n, const std::string &labels,
                       bool top_level = false) {
    doc_walk w(p, n);
    uint16_t set = labels.empty() ? 0 : label_set(labels);
    // Where this element's samples start, so that a failed element can remove them all.
    size_t first = out.samples.size();
    struct info {
      uint16_t family;
      std::string labels;
    };
    std::vector<info> infos;
    for (element e; w.next(e);) {
      const metric_def *m = catalog.metric_for(section, e.key);
      if (!m) {
        double v;
        // Only nested elements can fail this way: a top-level "ok" of 0 removes nothing.
        if (!top_level && e.key == "ok" && as_number(e, v) && v == 0) {
          out.samples.resize(first);
          return;
        }
        continue;
      }
      if (!m->label.empty()) {
        if (e.type != t_string) continue;
        // Every text field of one info family adds to the same label set, starting from the
        // element's own labels; its sample has the value 1.
        auto at = std::find_if(infos.begin(), infos.end(), [&](const info &i) { return i.family == m->family; });
        if (at == infos.end()) at = infos.insert(infos.end(), info{m->family, labels});
        if (!at->labels.empty()) at->labels += ',';
        at->labels += m->label;
        at->labels += "=\"";
        append_label_value(at->labels, as_string(e));
        at->labels += '"';
        continue;
      }
      double v;
      // Non-numbers, NaN, infinities and, where the metric says so, negatives give no sample; the
      // rest are scaled, e.g. 2048 with multiply 1 and divide 1024 gives 2.
      if (!as_number(e, v) || !std::isfinite(v) || (m->skip_negative && v < 0)) continue;
      // order is the position of arrival, which decode_report uses to keep the first of duplicate
      // series.
      out.samples.push_back({m->family, set, (uint32_t)out.samples.size(), v * m->multiply / m->divide});
    }
    for (const info &i : infos) out.samples.push_back({i.family, label_set(i.labels), (uint32_t)out.samples.size(), 1});
  }

  // An element's own label, "name" ("mountpoint") = value.
  static void add_label(std::string &labels, std::string_view name, std::string_view value) {
    // Labels are joined as name="value" with commas between them.
    if (!labels.empty()) labels += ',';
    labels += name;
    labels += "=\"";
    append_label_value(labels, value);
    labels += '"';
  }

  // The texts that say what an element is, read before its figures.
  struct element_head {
    std::string_view report, id, name;
  };
  // A later field of the same key overwrites an earlier one; a non-string reads as empty.
  static element_head head_of(const element &e) {
    element_head h;
    doc_walk w(e);
    for (element f; w.next(f);) {
      if (f.key == "report") h.report = as_string(f);
      else if (f.key == "id") h.id = as_string(f);
      else if (f.key == "name") h.name = as_string(f);
    }
    return h;
  }

  // scratch is rebuilt for each element, so its labels are only service and service_id.
  void service_element(const section_def &s, std::string_view id, const element &e) {
    scratch.clear();
    add_label(scratch, "service", s.service);
    add_label(scratch, "service_id", id);
    element_figures(s, e.value, e.size, scratch);
  }

  // Plain sections give one set of figures without labels of their own. Otherwise each document
  // item is one element: named takes its key as the section's label, service its key as the id,
  // custom its report and name texts; mixed items go to the service section their report names and
  // are skipped without an id.
  void section(const section_def &s, const element &e) {
    if (e.type != t_document && e.type != t_array) return;
    if (s.shape == element_shape::plain) {
      element_figures(s, e.value, e.size, {});
      return;
    }
    doc_walk w(e);
    for (element item; w.next(item);) {
      if (item.type != t_document) continue;
      // Only mixed and custom elements say in their own texts what they are.
      element_head h;
      if (s.shape == element_shape::mixed || s.shape == element_shape::custom) h = head_of(item);
      switch (s.shape) {
        case element_shape::named:
          scratch.clear();
          add_label(scratch, s.label, item.key);
          element_figures(s, item.value, item.size, scratch);
          break;
        case element_shape::service: service_element(s, item.key, item); break;
        case element_shape::mixed: {
          const section_def *kind = catalog.section_for(h.report);
          if (kind && kind->shape == element_shape::service && !h.id.empty()) service_element(*kind, h.id, item);
          break;
        }
        case element_shape::custom:
          scratch.clear();
          add_label(scratch, "report", h.report);
          add_label(scratch, "name", h.name);
          element_figures(s, item.value, item.size, scratch);
          break;
        case element_shape::plain: break;
      }
    }
  }
};

// Refuses non-strings, texts over 256 bytes, ill-formed UTF-8 and embedded 0 bytes; the caller
// then refuses the whole report.
bool identity_text(const element &e, std::string_view &v) {
  if (e.type != t_string) return false;
  v = as_string(e);
  return v.size() <= max_identity_bytes && valid_utf8(v) && v.find('\0') == std::string_view::npos;
}

}  // namespace

// On any status but ok, out may hold part of a report and must not be used.
decode_status decode_report(const uint8_t *doc, size_t len, const metric_catalog &catalog, report_snapshot &out) {
  out = report_snapshot{};
  out.label_ends.push_back(0);  // set 0: no labels of the element's own
  // The tree is checked whole first, so the walks below only ever meet well-formed documents.
  if (!well_formed(doc, len, 0)) return decode_status::not_decodable;
  double id = 0, interval = 0;
  std::string_view uuid, server, project, name;
  decoder d{catalog, out, {}, {}};
  out.samples.reserve(128);
  // The catalog section "" holds figures read from the top level itself.
  if (const section_def *top_level = catalog.section_for("")) d.element_figures(*top_level, doc, len, {}, true);
  doc_walk top(doc, len);
  for (element e; top.next(e);) {
    std::string_view text;
    if (e.key == "id") {
      // An id that is not a number refuses the report.
      if (!as_number(e, id)) return decode_status::not_decodable;
    } else if (e.key == "uuid" || e.key == "server_name" || e.key == "project_name" || e.key == "name") {
      if (!identity_text(e, text)) return decode_status::not_decodable;
      (e.key == "uuid" ? uuid : e.key == "server_name" ? server : e.key == "project_name" ? project : name) = text;
    } else if (e.key == "project_secret") {
      continue;  // never shown anywhere
    } else if (const section_def *s = e.key.empty() ? nullptr : catalog.section_for(e.key)) {
      // A plain section is read only from a document; the other shapes take arrays too.
      if (s->shape != element_shape::plain || e.type == t_document) d.section(*s, e);
    }
    // Read after the chain above, so an "interval" that is also a section still sets it; a
    // non-number leaves 0.
    if (e.key == "interval") as_number(e, interval);
  }
  if (d.overflow) return decode_status::not_decodable;

  // Who sent it: a numeric id, or a UUID with its server and project.
  std::string &labels = out.agent_labels;
  // A whole id from 1 to 4294967295 names the agent before any UUID: 42 gives the key "id:42" and
  // the label id="42"; 0, negatives and fractions fall through to the UUID.
  if (id >= 1 && id <= 4294967295.0 && id == std::floor(id)) {
    char digits[16];
    auto r = std::to_chars(digits, digits + sizeof digits, (uint64_t)id);
    std::string_view text(digits, (size_t)(r.ptr - digits));
    out.key = "id:";
    out.key += text;
    out.server = name;
    decoder::add_label(labels, "id", text);
  } else if (!uuid.empty()) {
    out.key = "uuid:";
    out.key += uuid;
    // UUID agents prefer server_name to name and also carry their project; id agents only take
    // name.
    out.server = server.empty() ? name : server;
    out.project = project;
    decoder::add_label(labels, "uuid", uuid);
  } else {
    return decode_status::not_decodable;
  }
  if (!out.server.empty()) decoder::add_label(labels, "server", out.server);
  if (!out.project.empty()) decoder::add_label(labels, "project", out.project);
  // NaN and values below 1 become 1, values above 86400 become 86400, others are truncated: 0.5
  // gives 1, 30.7 gives 30.
  out.interval = !(interval >= 1) ? 1 : interval > 86400 ? 86400 : (uint32_t)interval;

  // One series per family and label set: the first one of a repeated name
  // wins.
  auto before = [](const sample &a, const sample &b) {
    if (a.family != b.family) return a.family < b.family;
    return a.labels != b.labels ? a.labels < b.labels : a.order < b.order;
  };
  if (!std::is_sorted(out.samples.begin(), out.samples.end(), before))
    std::sort(out.samples.begin(), out.samples.end(), before);
  out.samples.erase(std::unique(out.samples.begin(), out.samples.end(),
                                [](const sample &a, const sample &b) {
                                  return a.family == b.family && a.labels == b.labels;
                                }),
                    out.samples.end());
  // footprint counts capacity, so the room reserved for decoding is given back.
  out.samples.shrink_to_fit();
  out.label_ends.shrink_to_fit();
  out.label_text.shrink_to_fit();
  return decode_status::ok;
}

// ---------------------------------------------------------------------------
// JSON

namespace {

void json_string(std::string &out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    size_t n = utf8_char(s, i);
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex_digits[c >> 4];
      out += hex_digits[c & 15];
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

// Only pretty output gets line breaks, with two spaces per level.
void newline(std::string &out, bool pretty, int depth) {
  if (!pretty) return;
  out += '\n';
  out.append((size_t)depth * 2, ' ');
}

// Whether an array's keys are its indices "0", "1", ...: vorn's group arrays
// carry their counters' own keys instead, which only an object can show.
bool indexed(const element &arr) {
  doc_walk w(arr);
  size_t i = 0;
  // Keys must be "0", "1", ... in this order; an empty array counts as indexed.
  for (element e; w.next(e); i++)
    if (std::to_string(i) != e.key) return false;
  return true;
}

// Numbers, booleans, strings and documents are printed; every other type becomes null. A BSON
// array whose keys are not its indices is printed as an object so its keys survive.
void json_document(std::string &out, const uint8_t *p, size_t n, bool array, bool pretty, int depth) {
  out += array ? '[' : '{';
  bool first = true;
  doc_walk w(p, n);
  for (element e; w.next(e);) {
    if (!first) out += ',';
    first = false;
    newline(out, pretty, depth + 1);
    if (!array) {
      json_string(out, e.key);
      out += pretty ? ": " : ":";
    }
    double v;
    switch (e.type) {
      case t_double:
        as_number(e, v);
        if (std::isfinite(v)) {
          char num[64];
          // 17 significant digits are enough for any double to read back as the same value.
          snprintf(num, sizeof num, "%.17g", v);
          out += num;
        } else {
          out += "null";  // JSON has no nan or infinity
        }
        break;
      case t_int32: out += std::to_string((int32_t)le32(e.value)); break;
      case t_int64: out += std::to_string((int64_t)le64(e.value)); break;
      case t_bool: out += e.value[0] ? "true" : "false"; break;
      case t_string: json_string(out, as_string(e)); break;
      case t_document:
      case t_array: {
        bool as_array = e.type == t_array && indexed(e);
        json_document(out, e.value, e.size, as_array, pretty, depth + 1);
        break;
      }
      default: out += "null";
    }
  }
  // An empty document prints as {} or [] with no line break inside.
  if (!first) newline(out, pretty, depth);
  out += array ? ']' : '}';
}

}  // namespace

bool well_formed_report(const uint8_t *doc, size_t len) { return well_formed(doc, len, 0); }

void append_report_json(std::string &out, const uint8_t *doc, size_t len, bool pretty) {
  // An ill-formed report still leaves valid JSON in out.
  if (!well_formed(doc, len, 0)) {
    out += "null";
    return;
  }
  json_document(out, doc, len, false, pretty, 0);
}

}  // namespace vorn_collector
