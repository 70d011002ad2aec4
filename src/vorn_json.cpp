/*
 * Reads JSON in two ways. The first functions look values up in a tree parsed by nx_json, by
 * dotted path or by key, and turn its numbers into counts or column totals. vorn_json_walk instead
 * moves a cursor over the raw text without building a tree: enter_object or enter_array opens a
 * container, next_member or next_item steps to each value, which is then read, entered or skipped,
 * and leave or finish closes what is open. pending_ marks a value due at the cursor, depth_ with
 * the objects_ bits tracks what is open, and failed_ stops every later call.
 */
#include "vorn_json.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "vorn_complain.h"
#include "vorn_text.h"

// Empty segments are passed over, so "a..b" reads as "a.b", and a null or empty path gives json
// itself; the getters below read node->type straight from the result without a null check.
const nx_json *json_get_item_by_path(const nx_json *json, const char *path) {
  const nx_json *node = json;
  std::string_view rest(path ? path : "");
  while (!rest.empty()) {
    size_t dot = rest.find('.');
    std::string segment(rest.substr(0, dot));
    rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
    if (!segment.empty()) node = nx_json_get(node, segment.c_str());
  }
  return node ? node : nx_json_get(nullptr, nullptr);
}

int json_get_str_by_path(const nx_json *json, const char *path, char *result, size_t len) {
  const nx_json *node = json_get_item_by_path(json, path);
  // Anything but a string leaves an empty result (when len allows) and returns 0.
  if (node->type != NX_JSON_STRING || !node->text_value) {
    if (len) result[0] = '\0';
    return 0;
  }
  vorn_copy_n(result, len, node->text_value);
  return 1;
}

int json_get_bool_by_path(const nx_json *json, const char *path) {
  const nx_json *node = json_get_item_by_path(json, path);
  return node->type == NX_JSON_BOOL ? (node->int_value ? 1 : 0) : -1;
}

int64_t json_get_long_by_path(const nx_json *json, const char *path) {
  return json_get_item_by_path(json, path)->int_value;
}

namespace {

// The count a node holds: a whole number from 0 up (a double only when it
// is whole, as 1e3 is); false for anything else. A number past 2^63 - 1 was
// read as 2^63 - 1.
bool count_of(const nx_json *v, uint64_t *out) {
  *out = 0;
  // 1e3 held as a double gives 1000; 2.5 and -1 give false, and so does NaN, since every
  // comparison with it in the range test is false.
  if (v->type == NX_JSON_INTEGER) {
    if (v->int_value < 0) return false;
    *out = (uint64_t)v->int_value;
    return true;
  }
  // 1.8446744073709552e19 is 2^64: the first double past the range.
  if (v->type != NX_JSON_DOUBLE || !(v->dbl_value >= 0 && v->dbl_value < 1.8446744073709552e19) ||
      v->dbl_value != std::floor(v->dbl_value))
    return false;
  *out = (uint64_t)v->dbl_value;
  return true;
}

}  // namespace

int64_t json_column_sum(const nx_json *object, const char *column, int *error) {
  if (!object || object->type != NX_JSON_OBJECT) {
    *error = 1;
    return 0;
  }
  *error = 0;
  uint64_t total = 0;  // never past INT64_MAX
  for (const nx_json *c = object->child; c; c = c->next) {
    uint64_t n;
    // A child that is not an object or has no count sets *error, yet the other children are still
    // summed; an empty object gives 0 with no error.
    if (c->type != NX_JSON_OBJECT || !count_of(nx_json_get(c, column), &n)) {
      *error = 1;
      continue;
    }
    // Saturates instead of wrapping: with total at INT64_MAX - 5, an n of 5 makes it INT64_MAX,
    // and it stays there.
    total = n >= (uint64_t)INT64_MAX - total ? (uint64_t)INT64_MAX : total + n;
  }
  if (total == (uint64_t)INT64_MAX)
    vorn_debug("JSON: the total of '%s' reaches %lld, the most it can be: counted as that", column,
               (long long)INT64_MAX);
  return (int64_t)total;
}

bool json_get_count(const nx_json *object, const char *key, uint64_t *out) {
  const nx_json *v = nx_json_get(object, key);
  if (v->type == NX_JSON_NULL) {  // missing, or null: nothing counted yet
    *out = 0;
    return true;
  }
  return count_of(v, out);
}

// ---------------------------------------------------------------------------
// One walk over a JSON text

namespace {

// What each byte is to the walk, as bits: one table lookup per byte.
enum : uint8_t { blank = 1, scalar_end = 2, scan_stop = 4, name_stop = 8 };
constexpr auto byte_class = [] {
  std::array<uint8_t, 256> t{};
  // Commas count as blanks, so the walk steps over them without checking where they stand.
  for (unsigned char c : {' ', '\t', '\n', '\r', ','}) t[c] = blank | scalar_end;
  for (unsigned char c : {'}', ']', ':'}) t[c] = scalar_end;
  for (unsigned char c : {'"', '{', '['}) t[c] = scan_stop | scalar_end;  // a scalar ends before a value starts
  for (unsigned char c : {'}', ']'}) t[c] |= scan_stop;
  t['"'] |= name_stop;
  t['\\'] |= name_stop;
  return t;
}();
bool is(char c, uint8_t what) { return byte_class[(unsigned char)c] & what; }

// A member name's escapes undone as the tree reader undoes them (\u
// escapes stay as written).
void unescape(std::string_view raw, std::string &out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    switch (char e = raw[i + 1]) {
      case '"': case '/': case '\\': out += e; i++; break;
      case 'b': out += '\b'; i++; break;
      case 'f': out += '\f'; i++; break;
      case 'n': out += '\n'; i++; break;
      case 'r': out += '\r'; i++; break;
      case 't': out += '\t'; i++; break;
      default: out += c; break;
    }
  }
}

// The closing quote of the string whose text starts at p, or null: the
// first quote after an even number of backslashes.
const char *string_end(const char *p, const char *end) {
  for (const char *q = p; q < end; q++) {
    q = static_cast<const char *>(memchr(q, '"', (size_t)(end - q)));
    if (!q) return nullptr;
    const char *b = q;
    while (b > p && b[-1] == '\\') b--;
    // An odd run of backslashes escapes the quote: in ab\\" the quote is the close, in ab\" it is
    // not and the search goes on. b stops at p, so bytes before the string never count.
    if ((q - b) % 2 == 0) return q;
  }
  return nullptr;
}

}  // namespace

bool vorn_json_walk::fail() {
  // Clearing pending_ makes peek answer none and take_value refuse, so a failed walk stays failed.
  failed_ = true;
  pending_ = false;
  return false;
}

void vorn_json_walk::blanks() {
  const char *p = p_;
  while (p < end_ && is(*p, blank)) p++;
  p_ = p;
}

bool vorn_json_walk::take_value() {
  if (failed_ || !pending_) return fail();
  blanks();
  if (p_ == end_) return fail();
  pending_ = false;
  return true;
}

bool vorn_json_walk::push(bool object) {
  // One bit per open level, 1 for an object, so in_object and pop need no stack.
  if (depth_ >= NX_JSON_MAX_DEPTH) return fail();
  uint64_t bit = 1ull << (depth_ % 64);
  if (object)
    objects_[depth_ / 64] |= bit;
  else
    objects_[depth_ / 64] &= ~bit;
  depth_++;
  p_++;
  return true;
}

bool vorn_json_walk::in_object() const { return depth_ > 0 && (objects_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }

bool vorn_json_walk::pop(char close) {
  // A closing bracket must match the innermost open one: '}' only inside an object, ']' only
  // inside an array.
  if (depth_ == 0 || in_object() != (close == '}')) return fail();
  depth_--;
  p_++;
  return true;
}

bool vorn_json_walk::skip_string() {
  const char *q = string_end(p_ + 1, end_);
  if (!q) return fail();
  p_ = q + 1;
  return true;
}

bool vorn_json_walk::skip_scalar() {
  const char *start = p_, *p = start;
  while (p < end_ && !is(*p, scalar_end)) p++;
  p_ = p;
  return p > start ? true : fail();
}

bool vorn_json_walk::literal(std::string_view word) {
  if ((size_t)(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return fail();
  p_ += word.size();
  // The word must end at a scalar boundary, so "nullx" fails.
  return p_ == end_ || is(*p_, scalar_end) ? true : fail();
}

bool vorn_json_walk::scan_to(int depth) {
  while (depth_ > depth) {
    const char *p = p_;
    while (p < end_ && !is(*p, scan_stop)) p++;
    p_ = p;
    if (p == end_) return fail();
    bool ok = *p == '"' ? skip_string() : *p == '{' || *p == '[' ? push(*p == '{') : pop(*p);
    if (!ok) return false;
  }
  return true;
}

vorn_json_walk::kind vorn_json_walk::peek() {
  if (failed_ || !pending_) return kind::none;
  blanks();
  if (p_ == end_) return kind::none;
  switch (*p_) {
    case '{': return kind::object;
    case '[': return kind::array;
    case '"': return kind::string;
    case 't': case 'f': return kind::boolean;
    case 'n': return kind::null;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return kind::number;
    default: return kind::none;
  }
}

bool vorn_json_walk::enter_object() {
  // On another kind nothing is consumed and the walk does not fail; the value is still due, to be
  // read or skipped.
  if (peek() != kind::object) return false;
  pending_ = false;
  return push(true);
}

bool vorn_json_walk::enter_array() {
  if (peek() != kind::array) return false;
  pending_ = false;
  return push(false);
}

bool vorn_json_walk::next_member(std::string_view &name) {
  // A value left unread after the previous name is skipped first.
  if (pending_ && !skip()) return false;
  if (failed_ || !in_object()) return fail();
  blanks();
  if (p_ == end_) return fail();
  // The object's end pops its level and answers false with failed_ unset, which tells the end
  // apart from a failure.
  if (*p_ == '}') return pop('}') && false;
  if (*p_ != '"') return fail();
  // Names are short and mostly plain: read to the quote, and undo escapes
  // only where there are some.
  const char *start = p_ + 1, *q = start;
  while (q < end_ && !is(*q, name_stop)) q++;
  // The fast path views the name in the text itself; a name with a backslash is unescaped into
  // name_, valid until the next such name.
  if (q < end_ && *q == '"') {
    name = std::string_view(start, (size_t)(q - start));
    p_ = q + 1;
  } else {
    if (!skip_string()) return false;
    unescape(std::string_view(start, (size_t)(p_ - 1 - start)), name_);
    name = name_;
  }
  while (p_ < end_ && (unsigned char)*p_ <= ' ') p_++;
  if (p_ == end_ || *p_ != ':') return fail();
  p_++;
  pending_ = true;
  return true;
}

bool vorn_json_walk::next_item() {
  if (pending_ && !skip()) return false;
  if (failed_ || depth_ == 0 || in_object()) return fail();
  blanks();
  if (p_ == end_) return fail();
  if (*p_ == ']') return pop(']') && false;
  pending_ = true;
  return true;
}

bool vorn_json_walk::skip() {
  if (!take_value()) return false;
  switch (*p_) {
    case '"': return skip_string();
    case '{':
    case '[': {
      int depth = depth_;
      return push(*p_ == '{') && scan_to(depth);
    }
    case '}':
    case ']':
    case ':': return fail();
    default: return skip_scalar();
  }
}

bool vorn_json_walk::read_count(uint64_t &out) {
  out = 0;
  kind k = peek();
  if (k == kind::null) return take_value() && literal("null");
  // A negative or non-number value is skipped and answers false without failing the walk, as long
  // as it can be skipped.
  if (k != kind::number || *p_ == '-') return skip() && false;
  take_value();
  const char *start = p_;
  uint64_t v = 0;
  bool saturated = false;
  for (; p_ < end_ && *p_ >= '0' && *p_ <= '9'; p_++) {
    unsigned d = (unsigned)(*p_ - '0');
    // Too many digits saturate, so "18446744073709551616" (2^64) reads as UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) saturated = true;
    v = saturated ? UINT64_MAX : v * 10 + d;
  }
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
    // The number's text, copied to be read by strtod (libc's; the agent runs
    // in the C locale): std::from_chars for a double would link libm into
    // the agent for this one use.
    const char *stop = p_;
    while (stop < end_ && ((*stop >= '0' && *stop <= '9') || (*stop && strchr(".eE+-", *stop)))) stop++;
    char text[64];
    if ((size_t)(stop - start) >= sizeof text) {  // no count's text is this long
      p_ = stop;
      return p_ == end_ || is(*p_, scalar_end) ? false : fail();
    }
    memcpy(text, start, (size_t)(stop - start));
    text[stop - start] = '\0';
    char *parsed = nullptr;
    errno = 0;
    double f = strtod(text, &parsed);
    if (parsed == text) return fail();
    p_ = start + (parsed - text);
    // Overflow and underflow are both refused by the range test below; "1e3" reads as 1000.
    if (errno == ERANGE) f = -1;  // no count either way
    // 1.8446744073709552e19 is 2^64: the first double past the range.
    if (!(f >= 0 && f < 1.8446744073709552e19)) return p_ == end_ || is(*p_, scalar_end) ? false : fail();
    v = (uint64_t)f;
  }
  // Junk glued to the number, as in "12x", fails the walk.
  if (p_ < end_ && !is(*p_, scalar_end)) return fail();
  out = v;
  return true;
}

int vorn_json_walk::read_bool() {
  if (peek() != kind::boolean) {
    // A non-boolean is skipped and answers -1; a value starting with t or f that does not spell
    // true or false fails the walk.
    skip();
    return -1;
  }
  take_value();
  if (*p_ == 't') return literal("true") ? 1 : -1;
  return literal("false") ? 0 : -1;
}

bool vorn_json_walk::read_string(std::string_view &out) {
  if (peek() != kind::string) return skip() && false;
  take_value();
  const char *start = p_ + 1;
  if (!skip_string()) return false;
  // The view covers the raw text between the quotes, and escapes are not undone, unlike in member
  // names.
  out = std::string_view(start, (size_t)(p_ - 1 - start));
  return true;
}

bool vorn_json_walk::leave() {
  if (pending_ && !skip()) return false;
  // Skips the rest of the innermost container unread and closes it; at depth 0 there is nothing to
  // leave, and the walk fails.
  return !failed_ && depth_ > 0 ? scan_to(depth_ - 1) : fail();
}

bool vorn_json_walk::finish() {
  if (pending_ && !skip()) return false;
  // Closes every open level by bulk skipping; text after the last close is not looked at.
  return !failed_ && scan_to(0);
}
